// The FSK side as the chip does it: RegIrqFlags1 set and cleared by the chip (and the DIO
// lines that follow them), the frequency error indicator and automatic frequency
// correction, a packet longer than the FIFO on the air from its first bit, and half duplex
// whatever state a reception had reached.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/peer.h"
#include "tests/sx1276/sx1276_rig.h"

namespace sim::test {
namespace {

constexpr std::uint8_t RegRssiThresh = 0x10, RegAfcBw = 0x13, RegAfcMsb = 0x1B, RegAfcLsb = 0x1C,
                       RegFeiMsb = 0x1D, RegFeiLsb = 0x1E, RegPreambleDetect = 0x1F,
                       RegRxTimeout3 = 0x22;
// RegIrqFlags1 bits.
constexpr std::uint8_t kRssi = 0x08, kTimeout = 0x04, kPreambleDetect = 0x02, kSyncAddress = 0x01;
// RegDioMapping1 with DIO0 PayloadReady, DIO1 FifoLevel, DIO2 SyncAddress.
constexpr std::uint8_t kDio2SyncAddress = 0x0C;
constexpr std::uint32_t kFrequency = 434'000'000;
// Synthesizer start-up TS_FS (datasheet).
constexpr Nanos kTsFs = 60 * kNsPerUs;
// Fstep = 32 MHz / 2^19.
constexpr double kFstepHz = 32e6 / 524288.0;

// Bit time at the reset bit rate (0x1A0B = 6667): 6667 / 32 MHz.
Nanos bit_time(std::uint64_t bits) {
    return bits * 6667 * 16 * 125 / 64;
}

// A packet sent at `now` that a receiver at its reset settings takes: 4.8 kb/s, its reset
// sync word.
Transmission packet(Nanos now, std::vector<std::uint8_t> payload) {
    Transmission tx;
    tx.modulation = Modulation::Fsk;
    tx.frequency_hz = kFrequency;
    tx.power_dbm = 14;
    tx.fsk.bitrate = 4800;
    tx.fsk.sync_word = {0x55, 0x55, 0x55, 0x55};
    tx.fsk.preamble_bytes = 5;
    tx.payload = std::move(payload);
    tx.end = now + fsk_time_on_air(tx.fsk, tx.payload.size());
    return tx;
}

Transmission packet(Rig& r, std::vector<std::uint8_t> payload) {
    return packet(r.now(), std::move(payload));
}

// A radio that listens for FSK at the reset settings and records what it was told.
class Listener : public AirPort {
  public:
    Listener(Air& air, ListenSettings settings) : air_(air), port_(air.attach(this, 80.0)) {
        air_.listen(port_, settings);
    }
    static ListenSettings fsk() {
        ListenSettings l;
        l.modulation = Modulation::Fsk;
        l.frequency_hz = kFrequency;
        l.fsk.bitrate = 4800;
        l.fsk.fdev_hz = 5005;
        l.fsk.sync_word = {0x55, 0x55, 0x55, 0x55};
        return l;
    }
    void on_air_start(const Transmission&, double) override {}
    void on_air_end(const Reception& rx, bool received) override {
        ends.push_back({*rx.tx, received, rx.loss, rx.crc_ok});
    }
    std::uint64_t send(Transmission tx) { return air_.transmit(port_, std::move(tx)); }
    int port() const { return port_; }

    struct End {
        Transmission tx;
        bool received;
        LossReason loss;
        bool crc_ok;
    };
    std::vector<End> ends;

  private:
    Air& air_;
    int port_;
};

// ---------------------------------------------------------------- RegIrqFlags1

// A receiver at the reset settings with the preamble detector on (2 bytes), an RSSI
// threshold of -114 dBm, and DIO2 on SyncAddress, that has just received one packet.
struct Received {
    Rig r{true};
    TestTransmitter sender{*r.air()};
    Received() {
        r.boot();
        r.wr(RegPreambleDetect, 0xAA);
        r.wr(RegRssiThresh, 228);
        r.wr(reg::DioMapping1, kDio2SyncAddress);
        r.wr(reg::OpMode, 0x0D);
        r.run_for(kNsPerMs);
        sender.send(packet(r, {1, 2, 3}));
        r.run_for(200 * kNsPerMs);
    }
};

struct FlagRow {
    std::string name;
    std::uint8_t flag;
    std::function<void(Rig&)> act;
    bool cleared;
};

void to_standby(Rig& r) {
    r.wr(reg::OpMode, 0x09);
}
void read_out(Rig& r) {
    r.rd_burst(reg::Fifo, r.chip.fsk_fifo().size());
}

class FskIrqFlags1 : public ::testing::TestWithParam<FlagRow> {};

// chip-facts 16.8: SyncAddressMatch clears on leaving Rx or when the FIFO is emptied, Rssi
// on leaving Rx (or writing 1), PreambleDetect only by writing 1.
TEST_P(FskIrqFlags1, SetByAReceptionAndClearedAsTheChipDoes_16_8) {
    const FlagRow& row = GetParam();
    Received rx;
    ASSERT_EQ(rx.r.rising(0).size(), 1u);  // PayloadReady
    ASSERT_EQ(rx.r.rd(reg::IrqFlags1) & row.flag, row.flag);
    row.act(rx.r);
    EXPECT_EQ(rx.r.rd(reg::IrqFlags1) & row.flag, row.cleared ? 0 : row.flag);
    if (row.flag == kSyncAddress) {
        EXPECT_EQ(rx.r.chip.dio(2), !row.cleared);  // DIO2 follows the flag
    }
    rx.r.wr(reg::IrqFlags1, row.flag);  // writing 1 clears any of the three
    EXPECT_EQ(rx.r.rd(reg::IrqFlags1) & row.flag, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FskIrqFlags1,
    ::testing::Values(FlagRow{"SyncAddressMatchLeavingRx", kSyncAddress, to_standby, true},
                      FlagRow{"SyncAddressMatchFifoReadOut", kSyncAddress, read_out, true},
                      FlagRow{"RssiLeavingRx", kRssi, to_standby, true},
                      FlagRow{"RssiFifoReadOut", kRssi, read_out, false},
                      FlagRow{"PreambleDetectLeavingRx", kPreambleDetect, to_standby, false},
                      FlagRow{"PreambleDetectFifoReadOut", kPreambleDetect, read_out, false}),
    [](const auto& info) { return info.param.name; });

// The driver's sync time-out and RSSI reading hang on DIO2's rising edge: the second
// packet of a continuous reception raises it again, and RegRssiValue then reads the
// packet's level (14 dBm - 80 dB), not the noise floor.
TEST(FskIrqFlags1Dio, EveryPacketRaisesSyncAddressWithItsRssi_16_8_6_8) {
    Received rx;
    Rig& r = rx.r;
    ASSERT_EQ(r.rising(2).size(), 1u);
    read_out(r);
    EXPECT_FALSE(r.chip.dio(2));
    r.wr(reg::RxConfig, 0x48);  // RestartRxWithoutPllLock
    r.run_for(kNsPerMs);
    std::optional<std::uint8_t> rssi_at_sync;
    const Nanos start = r.now();
    rx.sender.send(packet(r, {4, 5}));
    while (!rssi_at_sync && r.now() < start + 200 * kNsPerMs) {
        r.run_for(100 * kNsPerUs);
        if (r.chip.dio(2)) {
            rssi_at_sync = r.rd(reg::RssiValueFsk);
        }
    }
    ASSERT_EQ(r.rising(2).size(), 2u);
    // The signal's level at the sync word (-66 dBm, 132), less what the receiver's filter
    // cuts off its band (under 2 dB here): far from the noise floor's 255.
    ASSERT_TRUE(rssi_at_sync.has_value());
    EXPECT_GE(*rssi_at_sync, 132);
    EXPECT_LE(*rssi_at_sync, 136);
    r.run_for(200 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::RssiValueFsk), 255);  // noise below -127.5 dBm reads the floor
}

// Timeout clears on leaving Rx (chip-facts 16.8).
TEST(FskIrqFlags1Timeout, ClearsOnLeavingRx_16_8) {
    Rig r(true);
    r.boot();
    r.wr(RegRxTimeout3, 1);  // 16 bit times without a sync word
    r.wr(reg::OpMode, 0x0D);
    r.run_for(20 * kNsPerMs);
    ASSERT_EQ(r.rd(reg::IrqFlags1) & kTimeout, kTimeout);
    to_standby(r);
    EXPECT_EQ(r.rd(reg::IrqFlags1) & kTimeout, 0);
}

// ---------------------------------------------------------------- AFC and FEI

struct AfcRow {
    std::string name;
    bool afc;
    double ppm;           // the sender's crystal error
    std::uint8_t afc_bw;  // RegAfcBw
    bool received;
};

class FskAfc : public ::testing::TestWithParam<AfcRow> {};

// chip-facts 16.7: with AfcAutoOn an offset within about RxBwAfc/2 is corrected; without,
// it eats into the filter's margin (here a quarter of 2 x 5 kHz + 4.8 kb/s: 3.7 kHz).
// RegFei (and RegAfc with AFC on) read the offset in Fstep units.
TEST_P(FskAfc, OffsetWithinTheAfcRangeIsCorrectedAndRead_16_7) {
    const AfcRow& row = GetParam();
    Rig r(true);
    TestTransmitter sender(*r.air());
    r.air()->set_crystal_ppm(sender.port(), row.ppm);
    r.boot();
    r.wr(RegPreambleDetect, 0xAA);
    r.wr(RegAfcBw, row.afc_bw);
    r.wr(reg::RxConfig, row.afc ? 0x1E : 0x0E);
    r.wr(reg::DioMapping1, 0x00);
    r.wr(reg::OpMode, 0x0D);
    r.run_for(5 * kNsPerMs);
    sender.send(packet(r, {7, 8, 9}));
    r.run_for(200 * kNsPerMs);
    EXPECT_EQ(r.rising(0).size(), row.received ? 1u : 0u);
    if (!row.received) {
        return;
    }
    EXPECT_EQ(r.chip.fsk_fifo(), (std::vector<std::uint8_t>{3, 7, 8, 9}));
    const auto steps =
        static_cast<std::int16_t>(std::lround(kFrequency * row.ppm * 1e-6 / kFstepHz));
    const auto fei = static_cast<std::int16_t>((r.rd(RegFeiMsb) << 8) | r.rd(RegFeiLsb));
    const auto afc = static_cast<std::int16_t>((r.rd(RegAfcMsb) << 8) | r.rd(RegAfcLsb));
    EXPECT_EQ(fei, steps);
    EXPECT_EQ(afc, row.afc ? steps : 0);
    r.wr(0x1A, 0x02);  // AfcClear
    EXPECT_EQ(r.rd(RegAfcMsb) | r.rd(RegAfcLsb), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FskAfc,
    ::testing::Values(AfcRow{"NoAfcSmallOffset", false, 5.0, 0x0B, true},
                      AfcRow{"NoAfcOffsetBeyondTheFilter", false, 20.0, 0x0B, false},
                      AfcRow{"AfcCorrectsTheSameOffset", true, 20.0, 0x0B, true},
                      AfcRow{"AfcCorrectsANegativeOffset", true, -10.0, 0x0B, true},
                      AfcRow{"AfcRangeIsHalfItsBandwidth", true, 30.0, 0x15, false},
                      AfcRow{"AfcWideBandwidthReachesFurther", true, 30.0, 0x0B, true}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- long packets

// A sender rig refilling its FIFO as the driver does (below the threshold) and a receiver
// rig on the same air draining it.
struct LongPacket {
    Rig tx{true};
    Rig rx{tx, {}};
    std::vector<std::uint8_t> stream;  // the length byte, then the payload
    std::size_t sent = 0;
    std::vector<std::uint8_t> got;

    explicit LongPacket(std::size_t length) {
        tx.boot();
        for (Rig* r : {&tx, &rx}) {
            r->wr(reg::FifoThresh, 0x9F);        // start on the first byte, level at 32
            r->wr(reg::PayloadLengthFsk, 0xFF);  // maximum accepted length
            r->wr(reg::DioMapping1, 0x00);       // DIO0 PayloadReady/PacketSent, DIO1 FifoLevel
        }
        stream.push_back(static_cast<std::uint8_t>(length));
        for (std::size_t i = 0; i < length; ++i) {
            stream.push_back(static_cast<std::uint8_t>(i * 13 + 7));
        }
        rx.wr(reg::OpMode, 0x0D);
        tx.run_for(kNsPerMs);
        load(64);
    }
    void load(std::size_t n) {
        n = std::min(n, stream.size() - sent);
        tx.wr_burst(reg::Fifo, std::vector<std::uint8_t>(stream.begin() + long(sent),
                                                         stream.begin() + long(sent + n)));
        sent += n;
    }
    // One millisecond of both: refill below the threshold, drain above it.
    void step(bool refill) {
        tx.run_for(kNsPerMs);
        if (refill && !tx.chip.dio(1) && sent < stream.size()) {
            load(64 - tx.chip.fsk_fifo().size());
        }
        if (rx.chip.dio(1) || rx.chip.dio(0)) {
            const auto b = rx.rd_burst(reg::Fifo, rx.chip.fsk_fifo().size());
            got.insert(got.end(), b.begin(), b.end());
        }
    }
};

// chip-facts 16.9, 15.11: the packet is on the air from its first preamble bit for its
// true length (preamble 3 + sync 4 + length 1 + payload + CRC 2 bytes at the bit rate),
// whatever the refills; a radio that was transmitting when it started does not hear it,
// one that listened does, and so does the receiving chip, byte for byte.
TEST(FskLongPacket, OnTheAirFromItsFirstBitForItsTrueLength_16_9) {
    const std::size_t length = 200;
    LongPacket p(length);
    Listener idle(*p.tx.air(), Listener::fsk());
    Listener busy(*p.tx.air(), Listener::fsk());
    Transmission other = packet(p.tx, {1});
    other.frequency_hz = kFrequency + 1'000'000;  // elsewhere: only half duplex matters
    other.end = p.tx.now() + 2 * kNsPerMs;
    busy.send(other);
    const Nanos t0 = p.tx.now();
    p.tx.wr(reg::OpMode, 0x0B);
    // TS_FS + TS_TR (5 us + 1.25 x 40 us + Tbit/2).
    const Nanos start = t0 + kTsFs + 5 * kNsPerUs + 50 * kNsPerUs + bit_time(1) / 2;
    while (p.tx.rising(0).empty() && p.tx.now() < t0 + 2 * kNsPerS) {
        p.step(true);
    }
    p.tx.run_for(50 * kNsPerMs);
    p.step(false);
    const auto& log = p.tx.air()->log();
    ASSERT_EQ(log.size(), 2u);
    const Transmission& sent = log[1];
    EXPECT_EQ(sent.start, start);
    EXPECT_EQ(sent.end, start + bit_time(8 * (3 + 4 + 1 + length + 2)));
    EXPECT_EQ(sent.payload, std::vector<std::uint8_t>(p.stream.begin() + 1, p.stream.end()));
    EXPECT_EQ(sent.payload_pending, 0u);
    ASSERT_EQ(p.tx.rising(0).size(), 1u);
    EXPECT_EQ(p.tx.rising(0)[0].time, sent.end);  // PacketSent
    EXPECT_EQ(p.got, p.stream);
    EXPECT_EQ(p.rx.rd(reg::IrqFlags2) & 0x02, 0x00);  // read out: CrcOk went with PayloadReady
    ASSERT_EQ(p.rx.rising(0).size(), 1u);
    ASSERT_EQ(idle.ends.size(), 1u);
    EXPECT_TRUE(idle.ends[0].received);
    EXPECT_EQ(idle.ends[0].tx.payload, sent.payload);
    for (const auto& e : busy.ends) {
        EXPECT_NE(e.tx.id, sent.id);  // never announced: it was transmitting
    }
    EXPECT_TRUE(p.tx.chip.warnings().empty());
    EXPECT_TRUE(p.rx.chip.warnings().empty());
}

// chip-facts 15.11, 16.9: a refill that comes too late ends the packet on the air where the
// FIFO ran dry; the receiving chip shifts in noise until the length it expects and fails
// the CRC (auto clear: no PayloadReady); the sender reports PacketSent at the cut.
TEST(FskLongPacket, UnderrunEndsThePacketOnTheAir_15_11_16_9) {
    const std::size_t length = 100;
    LongPacket p(length);
    const Nanos t0 = p.tx.now();
    p.tx.wr(reg::OpMode, 0x0B);
    const Nanos start = t0 + kTsFs + 5 * kNsPerUs + 50 * kNsPerUs + bit_time(1) / 2;
    p.tx.run_for(2 * kNsPerS);  // never refilled: the 65th byte is missing
    const auto& log = p.tx.air()->log();
    ASSERT_EQ(log.size(), 1u);
    // Bytes 0..63 (the length byte and 63 of the payload) went out; byte 64 was due at
    // preamble + sync + 64 bytes.
    EXPECT_EQ(log[0].start, start);
    EXPECT_EQ(log[0].end, start + bit_time(8 * (3 + 4 + 64)));
    EXPECT_EQ(log[0].payload,
              std::vector<std::uint8_t>(p.stream.begin() + 1, p.stream.begin() + 64));
    ASSERT_EQ(p.tx.rising(0).size(), 1u);
    EXPECT_EQ(p.tx.rising(0)[0].time, log[0].end);
    EXPECT_TRUE(p.rx.rising(0).empty());
}

// ---------------------------------------------------------------- half duplex

struct DuplexRow {
    std::string name;
    Modulation modulation;
    double into;     // when the listener starts sending, as a fraction of the packet
    bool collision;  // an equal packet hits it after its header first
};

class HalfDuplex : public ::testing::TestWithParam<DuplexRow> {};

// A radio that starts transmitting loses the reception it was in, however far it had got:
// before the sync word or header, after it, or already damaged by a collision after its
// header (which would otherwise end as a received packet with a bad CRC).
TEST_P(HalfDuplex, TransmittingLosesTheReceptionInAnyState) {
    const DuplexRow& row = GetParam();
    Scheduler sched;
    Air air(sched);
    TestTransmitter sender(air);
    TestTransmitter interferer(air);
    ListenSettings l = Listener::fsk();
    Transmission tx = packet(0, std::vector<std::uint8_t>(40, 0x5A));
    if (row.modulation == Modulation::LoRa) {
        l = {};
        l.modulation = Modulation::LoRa;
        l.frequency_hz = kFrequency;
        tx.modulation = Modulation::LoRa;
        tx.end = Air::lora_symbol_time(tx.lora) * 80;
    }
    Listener listener(air, l);
    sender.send(tx);
    const Nanos length = tx.end;
    if (row.collision) {
        sched.advance_to(Air::lora_header_end(air.log()[0]) + kNsPerMs);
        Transmission hit = tx;
        hit.end = sched.now() + length;
        interferer.send(hit);
    }
    sched.advance_to(std::max(sched.now(), Nanos(double(length) * row.into)));
    Transmission own = tx;
    own.frequency_hz = kFrequency + 1'000'000;
    own.end = sched.now() + kNsPerMs;
    listener.send(own);
    sched.advance_to(3 * length);
    ASSERT_FALSE(listener.ends.empty());
    EXPECT_EQ(listener.ends[0].tx.id, air.log()[0].id);
    EXPECT_FALSE(listener.ends[0].received);
    EXPECT_EQ(listener.ends[0].loss, LossReason::Transmitting);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HalfDuplex,
    ::testing::Values(DuplexRow{"FskBeforeTheSyncWord", Modulation::Fsk, 0.02, false},
                      DuplexRow{"FskInThePayload", Modulation::Fsk, 0.6, false},
                      DuplexRow{"LoRaInThePreamble", Modulation::LoRa, 0.05, false},
                      DuplexRow{"LoRaAfterTheHeader", Modulation::LoRa, 0.6, false},
                      DuplexRow{"LoRaDamagedAfterTheHeader", Modulation::LoRa, 0.7, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sim::test
