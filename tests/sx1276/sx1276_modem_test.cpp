// SX1276 model: LoRa and FSK modem behaviour, timing and the air. Vectors from
// chip-facts.md; each test names its section.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "sim/air/peer.h"
#include "tests/sx1276/sx1276_rig.h"

namespace sim::test {
namespace {

constexpr Nanos kTsFs = 60 * kNsPerUs;
constexpr Nanos kRamp40us = 40 * kNsPerUs;  // RegPaRamp reset value 1001

// ---------------------------------------------------------------- time on air (7.3)

struct ToaRow {
    const char* name;
    int sf, bw_code, cr;
    bool implicit, crc, ldro;
    int preamble, payload;
    Nanos expected;
};

const ToaRow kToaRows[] = {
    // chip-facts 7.3 worked examples.
    {"SF7_BW125_CR45_explicit_crc_PL20", 7, 7, 1, false, true, false, 8, 20, 56'576'000},
    {"SF9_BW125_CR45_explicit_crc_PL13", 9, 7, 1, false, true, false, 8, 13, 164'864'000},
    // Ts = 4.096 ms, 12.25 + 33 symbols (the receiver's hop row below).
    {"SF9_BW125_CR45_explicit_crc_PL20", 9, 7, 1, false, true, false, 8, 20, 185'344'000},
    // Derived from the same formula: Ts = 32.768 ms, 12.25 + 18 symbols.
    {"SF12_BW125_LDRO_PL10", 12, 7, 1, false, true, true, 8, 10, 991'232'000},
    // SF6 implicit at 500 kHz: Ts = 128 us, 12.25 + 16 symbols.
    {"SF6_BW500_CR48_implicit_PL5", 6, 9, 4, true, false, false, 8, 5, 3'616'000},
};

void PrintTo(const ToaRow& row, std::ostream* os) {
    *os << row.name;
}

class Sx1276TimeOnAir : public ::testing::TestWithParam<ToaRow> {};

TEST_P(Sx1276TimeOnAir, MatchesTheDatasheetFormula_7_3) {
    const ToaRow& r = GetParam();
    EXPECT_EQ(Sx1276::lora_time_on_air(r.sf, r.bw_code, r.cr, r.implicit, r.crc, r.ldro, r.preamble,
                                       r.payload),
              r.expected)
        << r.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Sx1276TimeOnAir, ::testing::ValuesIn(kToaRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sx1276LoRaTiming, SymbolTimes_7_3) {
    EXPECT_EQ(Sx1276::lora_symbol_time(7, 7), 1'024'000u);
    EXPECT_EQ(Sx1276::lora_symbol_time(9, 7), 4'096'000u);
    EXPECT_EQ(Sx1276::lora_symbol_time(12, 7), 32'768'000u);
    EXPECT_EQ(Sx1276::lora_bandwidth_hz(0), 7813u);
    EXPECT_EQ(Sx1276::lora_bandwidth_hz(9), 500'000u);
}

// Configures the first worked example (SF7, 125 kHz, 4/5, explicit, CRC, preamble 8).
void configure_sf7_example(Rig& r, const std::vector<std::uint8_t>& payload) {
    r.to_lora_standby();
    r.wr(reg::ModemConfig1, 0x72);
    r.wr(reg::ModemConfig2, 0x74);
    r.wr(reg::FifoAddrPtr, 0x80);
    r.wr_burst(reg::Fifo, payload);
    r.wr(reg::PayloadLengthLora, static_cast<std::uint8_t>(payload.size()));
    r.wr(reg::DioMapping1, 0x40);  // DIO0 = TxDone
}

// chip-facts 3.3, 3.5, 7.3, decision 14.5: TX lasts TS_FS + PA ramp + time on air, then
// TxDone and standby.
TEST(Sx1276LoRaTx, TxDoneAfterTimeOnAirThenStandby_7_3_14_5) {
    Rig r(true);
    r.boot();
    const std::vector<std::uint8_t> payload(20, 0x5A);
    configure_sf7_example(r, payload);
    const Nanos t0 = r.now();
    r.wr(reg::OpMode, 0x8B);
    r.run_for(200 * kNsPerMs);
    const auto rises = r.rising(0);
    ASSERT_EQ(rises.size(), 1u);
    EXPECT_EQ(rises[0].time, t0 + kTsFs + kRamp40us + 56'576'000);
    EXPECT_EQ(r.rd(reg::OpMode), 0x89);
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x08);
    const auto& log = r.air()->log();
    ASSERT_EQ(log.size(), 1u);
    const Transmission& tx = log[0];
    EXPECT_EQ(tx.modulation, Modulation::LoRa);
    EXPECT_EQ(tx.frequency_hz, 434'000'000u);
    EXPECT_EQ(tx.power_dbm, 13);  // RFO: 10.8 + 0.6*4 - (15 - 15) = 13.2 dBm
    EXPECT_EQ(tx.lora.spreading_factor, 7);
    EXPECT_EQ(tx.lora.bandwidth_hz, 125'000u);
    EXPECT_TRUE(tx.lora.crc_on);
    EXPECT_FALSE(tx.lora.iq_inverted);
    EXPECT_EQ(tx.lora.sync_word, 0x12);
    EXPECT_EQ(tx.payload, payload);
    EXPECT_EQ(tx.start, t0 + kTsFs + kRamp40us);
    EXPECT_EQ(tx.end, tx.start + 56'576'000);
    EXPECT_TRUE(r.chip.warnings().empty());
}

TEST(Sx1276LoRaTx, WorksWithoutAnAir) {
    Rig r;
    r.boot();
    configure_sf7_example(r, std::vector<std::uint8_t>(20, 1));
    const Nanos t0 = r.now();
    r.wr(reg::OpMode, 0x8B);
    r.run_for(200 * kNsPerMs);
    ASSERT_EQ(r.rising(0).size(), 1u);
    EXPECT_EQ(r.rising(0)[0].time, t0 + kTsFs + kRamp40us + 56'576'000);
}

// chip-facts 7.6 power and 2.5 RegInvertIQ bit 0 (0 = inverted transmission).
TEST(Sx1276LoRaTx, PowerFromPaBoostAndPaDacAndInvertedIq_7_6) {
    Rig r(true);
    r.boot();
    configure_sf7_example(r, {1, 2, 3});
    r.wr(reg::PaConfig, 0xFF);
    r.wr(reg::PaDac, 0x87);
    r.wr(reg::Ocp, 0x3B);  // 240 mA: +20 dBm is not current-limited (15.5)
    r.wr(reg::InvertIQ, 0x26);
    r.set_frequency(470'000'000);
    r.wr(reg::OpMode, 0x8B);
    r.run_for(100 * kNsPerMs);
    r.wr(reg::PaDac, 0x84);
    r.wr(reg::PaConfig, 0x8A);
    r.wr(reg::OpMode, 0x8B);
    r.run_for(100 * kNsPerMs);
    const auto& log = r.air()->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].power_dbm, 20);
    EXPECT_EQ(log[0].frequency_hz, 470'000'000u);
    EXPECT_TRUE(log[0].lora.iq_inverted);
    EXPECT_EQ(log[1].power_dbm, 12);  // PA_BOOST: 17 - (15 - 10)
}

// chip-facts 4.7: hops every RegHopPeriod symbols, FhssPresentChannel counts them.
TEST(Sx1276LoRaTx, FrequencyHoppingRaisesChangeChannel_4_7) {
    Rig r;
    r.boot();
    configure_sf7_example(r, std::vector<std::uint8_t>(20, 1));
    r.wr(reg::HopPeriod, 4);
    r.wr(reg::DioMapping1, 0x40);  // DIO2 code 00 = FhssChangeChannel
    const Nanos start = r.now() + kTsFs + kRamp40us;
    r.wr(reg::OpMode, 0x8B);
    r.run_for(200 * kNsPerMs);
    // Preamble (12.25 symbols) and header (8) on channel 0, then a hop every 4 symbols
    // until the end at 55.25 symbols: 9 hops.
    EXPECT_EQ(r.rd(reg::HopChannel) & 0x3F, 9);
    ASSERT_FALSE(r.rising(2).empty());
    EXPECT_EQ(r.rising(2)[0].time, start + 20'736'000);
    EXPECT_EQ(r.rd(reg::IrqFlags) & 0x02, 0x02);
}

// ---------------------------------------------------------------- LoRa reception (4.5, 7.4)

void configure_sf9_receiver(Rig& r, std::uint32_t hz) {
    r.to_lora_standby();
    r.set_frequency(hz);
    r.wr(reg::ModemConfig1, 0x72);
    r.wr(reg::ModemConfig2, 0x94);
    r.wr(reg::FifoRxBaseAddr, 0x00);
    r.wr(reg::FifoAddrPtr, 0x00);
    r.wr(reg::DioMapping1, 0x00);  // DIO0 = RxDone, DIO1 = RxTimeout, DIO3 = CadDone
}

// A packet from the test transmitter in the receiver's settings (SF9, 125 kHz, 4/5, explicit
// header, CRC, preamble 8, sync word 0x12) at 14 dBm, starting now.
Transmission lora_packet(Rig& r, std::vector<std::uint8_t> payload,
                         std::uint32_t frequency_hz = 470'000'000) {
    Transmission tx;
    tx.frequency_hz = frequency_hz;
    tx.power_dbm = 14;
    tx.lora = {9, 125'000, 1, false, true, 8, 0x12, false, false};
    tx.payload = std::move(payload);
    tx.end = r.now() + lora_time_on_air(tx.lora, tx.payload.size());
    return tx;
}

void send_from_chip(Rig& tx, const std::string& text) {
    std::vector<std::uint8_t> p(text.begin(), text.end());
    tx.wr(reg::FifoTxBaseAddr, 0x00);
    tx.wr(reg::FifoAddrPtr, 0x00);
    tx.wr_burst(reg::Fifo, p);
    tx.wr(reg::PayloadLengthLora, static_cast<std::uint8_t>(p.size()));
    tx.wr(reg::OpMode, 0x8B);
    tx.run_for(400 * kNsPerMs);
}

// chip-facts 4.5, 7.4, decisions 14.4 and 14.10: two chips on the air.
TEST(Sx1276LoRaRx, ContinuousReceptionFillsFifoAndEncodesRssiSnr_4_5_7_4) {
    Rig a(true);
    Rig b(a, {});
    a.boot();
    configure_sf9_receiver(a, 470'000'000);
    configure_sf9_receiver(b, 470'000'000);
    a.wr(reg::PaConfig, 0xFF);
    a.wr(reg::PaDac, 0x87);  // +20 dBm; 80 dB path loss: -60 dBm at b
    a.wr(reg::Ocp, 0x3B);    // 240 mA: the over-current limit allows +20 dBm (15.5)
    b.wr(reg::OpMode, 0x8D);
    a.run_for(1 * kNsPerMs);
    send_from_chip(a, "hello");
    const auto& log = a.air()->log();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(b.rising(0).size(), 1u);
    EXPECT_EQ(b.rising(0)[0].time, log[0].end);
    EXPECT_EQ(b.rd(reg::IrqFlags), 0x50);  // RxDone + ValidHeader
    EXPECT_EQ(b.rd(reg::RxNbBytes), 5);
    EXPECT_EQ(b.rd(reg::FifoRxCurrentAddr), 0);
    // +57 dB true SNR: the estimate saturates between +10 and +13 dB (15.1).
    EXPECT_GE(b.rd(reg::PktSnrValue), 40);
    EXPECT_LE(b.rd(reg::PktSnrValue), 52);
    // -60 dBm reads 0.64 dB low (compressed above -100 dBm): (-60.64 + 164) x 15/16 (15.2).
    EXPECT_EQ(b.rd(reg::PktRssiValue), 97);
    EXPECT_EQ(b.rd(reg::HopChannel) & 0x40, 0x40);  // CrcOnPayload from the header
    b.wr(reg::FifoAddrPtr, b.rd(reg::FifoRxCurrentAddr));
    EXPECT_EQ(b.rd_burst(reg::Fifo, 5), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    b.wr(reg::IrqFlags, 0xFF);
    EXPECT_FALSE(b.chip.dio(0));

    send_from_chip(a, "world!");
    EXPECT_EQ(b.rd(reg::OpMode), 0x8D);          // continuous reception stays in Rx
    EXPECT_EQ(b.rd(reg::FifoRxCurrentAddr), 5);  // where the previous packet ended
    EXPECT_EQ(b.rd(reg::RxNbBytes), 6);
    EXPECT_EQ(b.rd(reg::FifoRxByteAddr), 11);
    EXPECT_EQ(b.rd(reg::RxHeaderCntLsb), 2);
    EXPECT_EQ(b.rd(reg::RxPacketCntLsb), 2);
    b.wr(reg::FifoAddrPtr, 5);
    EXPECT_EQ(b.rd_burst(reg::Fifo, 6), (std::vector<std::uint8_t>{'w', 'o', 'r', 'l', 'd', '!'}));
    EXPECT_TRUE(a.chip.warnings().empty());
    EXPECT_TRUE(b.chip.warnings().empty());
}

// Packet RSSI and SNR across -128 .. 0 dBm (chip-facts 15.1, 15.2, 7.4), read back with
// the datasheet's formulas: SNR = PacketSnr / 4; strength = offset + 16/15 x PacketRssi
// for SNR >= 0, offset + PacketRssi + PacketSnr / 4 below; offset -164 at or below
// 525 MHz, -157 above. Noise at 125 kHz: -117.03 dBm.
struct PacketReading {
    double snr_db;
    double rssi_dbm;
};

PacketReading receive_at(std::uint32_t frequency_hz, int level_dbm) {
    Rig r(true);
    TestTransmitter transmitter(*r.air(), 0.0);
    r.air()->set_link_loss(transmitter.port(), r.chip.air_port(), 100.0);
    r.boot();
    configure_sf9_receiver(r, frequency_hz);
    r.wr(reg::OpMode, 0x8D);
    r.run_for(1 * kNsPerMs);
    Transmission tx = lora_packet(r, {1, 2, 3}, frequency_hz);
    tx.power_dbm = level_dbm + 100;
    transmitter.send(tx);
    r.run_for(500 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::IrqFlags) & 0x40, 0x40) << level_dbm << " dBm";
    const double offset = frequency_hz <= 525'000'000 ? -164.0 : -157.0;
    const auto snr_reg = static_cast<std::int8_t>(r.rd(reg::PktSnrValue));
    const double rssi_reg = r.rd(reg::PktRssiValue);
    const double snr = snr_reg / 4.0;
    return {snr, snr >= 0 ? offset + rssi_reg * 16.0 / 15.0 : offset + rssi_reg + snr};
}

TEST(Sx1276PacketReading, RssiAndSnrAcrossTheRange_15_1_15_2) {
    for (std::uint32_t freq : {470'000'000u, 868'000'000u}) {
        double previous_rssi = -200;
        for (int level = -128; level <= 0; level += 4) {
            if (freq > 525'000'000 && level < -127) {
                continue;  // the HF band's sensitivity for SF9 is -129 dBm: keep a margin
            }
            const PacketReading p = receive_at(freq, level);
            const double true_snr = level + 117.03;
            const std::string row = std::to_string(freq) + " Hz, " + std::to_string(level) + " dBm";
            if (true_snr < 10) {
                EXPECT_NEAR(p.snr_db, true_snr, 0.25) << row;
            } else {
                EXPECT_GE(p.snr_db, 9.5) << row;
                EXPECT_LE(p.snr_db, 13.0) << row << ": saturates, never the register's +31.75";
            }
            if (level <= -100) {
                EXPECT_NEAR(p.rssi_dbm, level, 1.0) << row;
            } else {
                // Compressed above -100 dBm: never better than the level, a few dB low at most.
                EXPECT_LE(p.rssi_dbm, level + 1.0) << row;
                EXPECT_GE(p.rssi_dbm, level - 5.0) << row;
            }
            EXPECT_GE(p.rssi_dbm, previous_rssi - 0.5) << row << ": the reading is monotonic";
            previous_rssi = p.rssi_dbm;
        }
    }
}

// One packet from the test transmitter to a chip set up as configure_sf9_receiver leaves
// it plus the row's registers: the IRQ flags it ends with and what it reads back.
struct RegValue {
    std::uint8_t reg;
    std::uint8_t value;
    std::uint8_t mask = 0xFF;  // the bits compared on read-back
};

struct ReceptionRow {
    const char* name;  // with the chip-facts section
    std::vector<RegValue> setup = {};
    std::uint8_t op_mode = 0x8D;  // 0x8D continuous reception, 0x8E single
    std::size_t payload_bytes = 3;
    std::uint8_t sync_word = 0x12;
    bool iq_inverted = false;
    bool corrupt_crc = false;
    std::uint8_t irq_flags = 0;  // RegIrqFlags after the packet
    std::vector<RegValue> after = {};
};

void PrintTo(const ReceptionRow& row, std::ostream* os) {
    *os << row.name;
}

constexpr std::uint8_t kRxDone = 0x40, kCrcError = 0x20, kValidHeader = 0x10;
constexpr std::uint8_t kFhssChange = 0x02;

const ReceptionRow kReceptionRows[] = {
    // 4.5: RxDone with ValidHeader; the packet counter counts it.
    {.name = "ValidPacket_4_5",
     .irq_flags = kRxDone | kValidHeader,
     .after = {{reg::RxNbBytes, 3}, {reg::RxPacketCntLsb, 1}}},
    // 4.5: a failing payload CRC still ends in RxDone, with PayloadCrcError; not counted.
    {.name = "CorruptCrcRaisesPayloadCrcErrorWithRxDone_4_5",
     .setup = {{reg::DioMapping1, 0x03}},  // DIO3 code 11 unused; DIO0 RxDone
     .payload_bytes = 2,
     .corrupt_crc = true,
     .irq_flags = kRxDone | kCrcError | kValidHeader,
     .after = {{reg::RxPacketCntLsb, 0}}},
    // 4.8: another sync word or inverted I/Q is not received.
    {.name = "OtherSyncWordIsNotReceived_4_8", .payload_bytes = 1, .sync_word = 0x34},
    {.name = "InvertedIqIsNotReceived_4_8", .payload_bytes = 1, .iq_inverted = true},
    // 4.8: with RegInvertIQ bit 6 the receiver takes the inverted packet.
    {.name = "InvertedIqIsReceivedWithInvertIqRx_4_8",
     .setup = {{reg::InvertIQ, 0x67}},
     .payload_bytes = 1,
     .iq_inverted = true,
     .irq_flags = kRxDone | kValidHeader},
    // 4.7: the receiver hops too, from channel 0 after the header: first hop 20.25 symbols
    // in, then every 4 symbols before 45.25: 7 hops.
    {.name = "ReceiverCountsHops_4_7",
     .setup = {{reg::HopPeriod, 4}},
     .payload_bytes = 20,
     .irq_flags = kRxDone | kValidHeader | kFhssChange,
     .after = {{reg::HopChannel, 7, 0x3F}}},
    // 3.3: in RXSINGLE a packet whose preamble came in time wins over the 20.5 ms window;
    // the chip goes to standby after it.
    {.name = "RxSingleReceptionWinsOverTheTimeout_3_3",
     .setup = {{reg::SymbTimeoutLsb, 5}, {reg::FifoRxBaseAddr, 0x40}},
     .op_mode = 0x8E,
     .irq_flags = kRxDone | kValidHeader,
     .after = {{reg::FifoRxCurrentAddr, 0x40}, {reg::OpMode, 0x89}}},
};

class Sx1276LoRaReception : public ::testing::TestWithParam<ReceptionRow> {};

TEST_P(Sx1276LoRaReception, OnePacketEndsAsTheRowSays) {
    const ReceptionRow& row = GetParam();
    Rig r(true);
    TestTransmitter transmitter(*r.air());
    r.boot();
    configure_sf9_receiver(r, 470'000'000);
    for (const RegValue& w : row.setup) {
        r.wr(w.reg, w.value);
    }
    r.wr(reg::OpMode, row.op_mode);
    r.run_for(1 * kNsPerMs);
    Transmission tx = lora_packet(r, std::vector<std::uint8_t>(row.payload_bytes, 7));
    tx.lora.sync_word = row.sync_word;
    tx.lora.iq_inverted = row.iq_inverted;
    tx.corrupt_crc = row.corrupt_crc;
    transmitter.send(tx);
    r.run_for(500 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::IrqFlags), row.irq_flags);
    for (const RegValue& expected : row.after) {
        EXPECT_EQ(r.rd(expected.reg) & expected.mask, expected.value)
            << "register 0x" << std::hex << int(expected.reg);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Sx1276LoRaReception, ::testing::ValuesIn(kReceptionRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Decision 14.4: continuous reception wraps the write position at 256.
TEST(Sx1276LoRaRx, ContinuousReceptionWrapsAt256_14_4) {
    Rig r(true);
    TestTransmitter transmitter(*r.air());
    r.boot();
    configure_sf9_receiver(r, 470'000'000);
    r.wr(reg::FifoRxBaseAddr, 0xFE);
    r.wr(reg::OpMode, 0x8D);
    r.run_for(1 * kNsPerMs);
    for (std::uint8_t first : {10, 20}) {
        transmitter.send(lora_packet(r, {first, std::uint8_t(first + 1), std::uint8_t(first + 2),
                                         std::uint8_t(first + 3), std::uint8_t(first + 4)}));
        r.run_for(300 * kNsPerMs);
    }
    const auto& f = r.chip.lora_fifo();
    EXPECT_EQ(f[0xFE], 10);
    EXPECT_EQ(f[0x02], 14);
    EXPECT_EQ(r.rd(reg::FifoRxCurrentAddr), 0x03);
    EXPECT_EQ(f[0x03], 20);
}

// chip-facts 3.3, 4.5: RXSINGLE times out after SymbTimeout x Ts and returns to standby.
TEST(Sx1276LoRaRx, RxSingleTimesOutAfterSymbTimeoutSymbols_4_5) {
    Rig r;
    r.boot();
    configure_sf9_receiver(r, 470'000'000);
    r.wr(reg::SymbTimeoutLsb, 5);
    const Nanos t0 = r.now();
    r.wr(reg::OpMode, 0x8E);
    r.run_for(100 * kNsPerMs);
    ASSERT_EQ(r.rising(1).size(), 1u);
    EXPECT_EQ(r.rising(1)[0].time, t0 + kTsFs + 5 * 4'096'000);
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x80);
    EXPECT_EQ(r.rd(reg::OpMode), 0x89);
}

// chip-facts 4.6: CAD lasts (2^SF + 32)/BW plus the correlation, then standby.
TEST(Sx1276Cad, CadDoneWithoutActivity_4_6) {
    Rig r(true);
    r.boot();
    r.to_lora_standby();
    r.wr(reg::ModemConfig2, 0x74);  // SF7
    r.wr(reg::DioMapping1, 0x80);   // DIO0 = CadDone
    const Nanos t0 = r.now();
    r.wr(reg::OpMode, 0x8F);
    r.run_for(10 * kNsPerMs);
    ASSERT_EQ(r.rising(0).size(), 1u);
    // (128 + 32) chips / 125 kHz = 1.28 ms, correlation one symbol (1.024 ms).
    EXPECT_EQ(r.rising(0)[0].time, t0 + kTsFs + 1'280'000 + 1'024'000);
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x04);
    EXPECT_EQ(r.rd(reg::OpMode), 0x89);
}

TEST(Sx1276Cad, CadDetectedWhileAPacketIsOnTheChannel_4_6) {
    Rig r(true);
    TestTransmitter transmitter(*r.air());
    r.boot();
    r.to_lora_standby();
    r.wr(reg::ModemConfig2, 0x74);
    r.wr(reg::DioMapping1, 0x20);  // DIO1 = CadDetected
    Transmission tx;
    tx.frequency_hz = 434'000'000;
    tx.power_dbm = 14;
    tx.lora = {7, 125'000, 1, false, true, 8, 0x12, false, false};
    tx.payload = std::vector<std::uint8_t>(50, 0);
    tx.end = r.now() + lora_time_on_air(tx.lora, 50);
    transmitter.send(tx);
    r.wr(reg::OpMode, 0x8F);
    r.run_for(10 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x05);
    EXPECT_EQ(r.rising(1).size(), 1u);
}

// chip-facts 7.4, 10, decision 14.12: current RSSI and wideband random bits.
TEST(Sx1276LoRaRx, CurrentRssiReadsNoiseFloorOrSignal_7_4) {
    Rig r(true);
    TestTransmitter transmitter(*r.air(), 80.0);
    r.boot();
    configure_sf9_receiver(r, 470'000'000);
    r.wr(reg::OpMode, 0x8D);
    r.run_for(1 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::RssiValueLora), 47);  // -117.03 dBm + 164
    Transmission cw;
    cw.modulation = Modulation::ContinuousWave;
    cw.frequency_hz = 470'000'000;
    cw.power_dbm = 0;
    transmitter.send(cw);
    EXPECT_EQ(r.rd(reg::RssiValueLora), 84);  // -80 dBm + 164
}

TEST(Sx1276LoRaRx, WidebandRssiIsSeededAndStaleOutsideRx_10_14_12) {
    auto sample = [](std::uint64_t seed, bool rx) {
        Sx1276::Options o;
        o.seed = seed;
        Rig r(false, o);
        r.boot();
        r.to_lora_standby();
        if (rx) {
            r.wr(reg::OpMode, 0x8D);
            r.run_for(1 * kNsPerMs);
        }
        std::vector<std::uint8_t> v;
        for (int i = 0; i < 32; ++i) {
            v.push_back(r.rd(reg::RssiWideband));
        }
        return v;
    };
    const auto a = sample(7, true);
    EXPECT_EQ(a, sample(7, true));
    EXPECT_NE(a, sample(8, true));
    int ones = 0;
    for (auto b : a) {
        ones += b & 1;
    }
    EXPECT_GT(ones, 4);
    EXPECT_LT(ones, 28);
    const auto idle = sample(7, false);
    EXPECT_EQ(idle, std::vector<std::uint8_t>(32, idle[0]));
}

// ---------------------------------------------------------------- FSK (6.1 .. 6.10)

// chip-facts 6.1: FifoLevel when bytes >= FifoThreshold + 1, refreshed on FIFO traffic only.
TEST(Sx1276Fsk, FifoLevelFollowsTheThreshold_6_1) {
    Rig r;
    r.boot();
    r.wr(reg::DioMapping1, 0x00);  // DIO1 = FifoLevel, DIO2 = FifoFull, DIO3 = FifoEmpty
    r.wr_burst(reg::Fifo, std::vector<std::uint8_t>(15, 0));
    EXPECT_FALSE(r.chip.dio(1));
    EXPECT_FALSE(r.chip.dio(3));
    r.wr(reg::Fifo, 0);
    EXPECT_TRUE(r.chip.dio(1));  // 16 >= 15 + 1
    EXPECT_EQ(r.rd(reg::IrqFlags2), 0x20);
    r.wr(reg::FifoThresh, 0x3F);
    EXPECT_TRUE(r.chip.dio(1));  // not refreshed by the threshold write alone
    r.rd(reg::Fifo);
    EXPECT_FALSE(r.chip.dio(1));
    r.wr_burst(reg::Fifo, std::vector<std::uint8_t>(48, 0));
    EXPECT_FALSE(r.chip.dio(1));  // 63 bytes: below 63 + 1
    EXPECT_FALSE(r.chip.dio(2));
    r.wr(reg::Fifo, 0);
    EXPECT_TRUE(r.chip.dio(1));  // 64 >= 63 + 1
    EXPECT_TRUE(r.chip.dio(2));  // FifoFull
}

// Bit time at the reset bit rate (0x1A0B = 6667): 6667 / 32 MHz.
Nanos fsk_bits(std::uint64_t bits) {
    return bits * 6667 * 16 * 125 / 64;
}

// chip-facts 6.1, 6.2, 6.3: a 100-byte variable-length packet refilled through the FIFO.
TEST(Sx1276Fsk, LongPacketLeavesTheFifoAtTheBitRate_6_1_6_3) {
    Rig r(true);
    r.boot();
    r.wr(reg::FifoThresh, 0x9F);   // start on first byte, level at 32 bytes
    r.wr(reg::DioMapping1, 0x00);  // DIO0 = PacketSent in Tx, DIO1 = FifoLevel
    std::vector<std::uint8_t> payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::vector<std::uint8_t> stream{100};
    stream.insert(stream.end(), payload.begin(), payload.end());
    r.wr_burst(reg::Fifo, std::vector<std::uint8_t>(stream.begin(), stream.begin() + 64));
    std::size_t sent = 64;
    const Nanos t0 = r.now();
    r.wr(reg::OpMode, 0x0B);
    // TS_FS + TS_TR (5 us + 1.25 x 40 us + Tbit/2).
    const Nanos start = t0 + kTsFs + 5 * kNsPerUs + 50 * kNsPerUs + fsk_bits(1) / 2;
    r.run_until(start + fsk_bits(8 * (3 + 4)) + 1);
    EXPECT_EQ(r.chip.fsk_fifo().size(), 63u);  // the length byte went into the shift register
    while (sent < stream.size()) {
        r.run_for(kNsPerMs);
        if (!r.chip.dio(1)) {  // refill below the threshold
            const std::size_t room = 64 - r.chip.fsk_fifo().size();
            const std::size_t n = std::min(room, stream.size() - sent);
            r.wr_burst(reg::Fifo, std::vector<std::uint8_t>(stream.begin() + long(sent),
                                                            stream.begin() + long(sent + n)));
            sent += n;
        }
    }
    r.run_for(300 * kNsPerMs);
    ASSERT_EQ(r.rising(0).size(), 1u);
    // preamble 3 + sync 4 + length 1 + payload 100 + CRC 2 bytes.
    EXPECT_EQ(r.rising(0)[0].time, start + fsk_bits(8 * 110));
    EXPECT_EQ(r.rd(reg::IrqFlags2) & 0x08, 0x08);  // PacketSent; the chip stays in Tx
    EXPECT_EQ(r.rd(reg::OpMode), 0x0B);
    const auto& log = r.air()->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].modulation, Modulation::Fsk);
    EXPECT_EQ(log[0].payload, payload);
    EXPECT_FALSE(log[0].corrupt_crc);
    r.wr(reg::OpMode, 0x09);
    EXPECT_EQ(r.rd(reg::IrqFlags2) & 0x08, 0x00);  // PacketSent clears on leaving Tx
    EXPECT_TRUE(r.chip.warnings().empty());
}

// chip-facts 15.11: an underrun ends the packet early; on the air it is cut where the FIFO
// ran dry, with the bytes that went out.
TEST(Sx1276Fsk, UnderrunEndsThePacketWhereTheFifoRanDry_6_1_15_11) {
    Rig r(true);
    r.boot();
    r.wr(reg::FifoThresh, 0x9F);
    r.wr_burst(reg::Fifo, {10, 1, 2, 3});  // announces 10 bytes, gives 3
    const Nanos t0 = r.now();
    r.wr(reg::OpMode, 0x0B);
    r.run_for(100 * kNsPerMs);
    const auto& log = r.air()->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
    // Preamble 3 + sync 4 + the 4 bytes that were there.
    const Nanos start = t0 + kTsFs + 5 * kNsPerUs + 50 * kNsPerUs + fsk_bits(1) / 2;
    EXPECT_EQ(log[0].start, start);
    EXPECT_EQ(log[0].end, start + fsk_bits(8 * (3 + 4 + 4)));
}

// chip-facts 6.1, 6.3: a 100-byte packet drained through the 64-byte FIFO during reception.
TEST(Sx1276Fsk, LongPacketArrivesAtTheBitRate_6_1_6_3) {
    Rig r(true);
    TestTransmitter transmitter(*r.air());
    r.boot();
    r.wr(reg::PayloadLengthFsk, 0xFF);  // maximum accepted length
    r.wr(reg::DioMapping1, 0x00);       // DIO0 = PayloadReady in Rx, DIO1 = FifoLevel
    r.wr(reg::OpMode, 0x0D);
    r.run_for(1 * kNsPerMs);
    Transmission tx;
    tx.modulation = Modulation::Fsk;
    tx.frequency_hz = 434'000'000;
    tx.power_dbm = 14;
    tx.fsk.bitrate = 4800;
    tx.fsk.sync_word = {0x55, 0x55, 0x55, 0x55};  // the receiver's reset sync word
    tx.fsk.preamble_bytes = 5;
    std::vector<std::uint8_t> payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(255 - i);
    }
    tx.payload = payload;
    tx.end = r.now() + fsk_time_on_air(tx.fsk, payload.size());
    transmitter.send(tx);
    std::vector<std::uint8_t> got;
    std::size_t max_fill = 0;
    while (!r.chip.dio(0) && r.now() < 2 * kNsPerS) {
        r.run_for(kNsPerMs);
        max_fill = std::max(max_fill, r.chip.fsk_fifo().size());
        if (r.chip.dio(1)) {
            const auto b = r.rd_burst(reg::Fifo, r.chip.fsk_fifo().size());
            got.insert(got.end(), b.begin(), b.end());
        }
    }
    ASSERT_TRUE(r.chip.dio(0));
    EXPECT_EQ(r.rd(reg::IrqFlags2) & 0x06, 0x06);  // PayloadReady + CrcOk
    EXPECT_EQ(r.rd(reg::IrqFlags1) & 0x01, 0x01);  // SyncAddressMatch
    const auto rest = r.rd_burst(reg::Fifo, r.chip.fsk_fifo().size());
    got.insert(got.end(), rest.begin(), rest.end());
    std::vector<std::uint8_t> expected{100};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(got, expected);
    EXPECT_LE(max_fill, 17u);     // bytes came in one by one, never all at once
    EXPECT_FALSE(r.chip.dio(0));  // PayloadReady clears with the FIFO empty
    EXPECT_TRUE(r.chip.warnings().empty());
}

TEST(Sx1276Fsk, CrcFailureWithAutoClearDropsThePacket_6_3) {
    Rig r(true);
    TestTransmitter transmitter(*r.air());
    r.boot();
    r.wr(reg::DioMapping1, 0x00);
    r.wr(reg::OpMode, 0x0D);
    r.run_for(1 * kNsPerMs);
    Transmission tx;
    tx.modulation = Modulation::Fsk;
    tx.frequency_hz = 434'000'000;
    tx.power_dbm = 14;
    tx.fsk.bitrate = 4800;
    tx.fsk.sync_word = {0x55, 0x55, 0x55, 0x55};
    tx.payload = {1, 2, 3};
    tx.corrupt_crc = true;
    tx.end = r.now() + fsk_time_on_air(tx.fsk, 3);
    transmitter.send(tx);
    r.run_for(200 * kNsPerMs);
    EXPECT_TRUE(r.rising(0).empty());
    EXPECT_TRUE(r.chip.fsk_fifo().empty());
    // CrcAutoClearOff = 1 keeps the data and raises PayloadReady without CrcOk.
    r.wr(reg::PacketConfig1, 0x98);
    tx.end = r.now() + fsk_time_on_air(tx.fsk, 3);
    transmitter.send(tx);
    r.run_for(200 * kNsPerMs);
    EXPECT_EQ(r.rising(0).size(), 1u);
    EXPECT_EQ(r.rd(reg::IrqFlags2) & 0x06, 0x04);
    EXPECT_EQ(r.chip.fsk_fifo(), (std::vector<std::uint8_t>{3, 1, 2, 3}));
}

Transmission fsk_packet(Rig& r, std::vector<std::uint8_t> payload) {
    Transmission tx;
    tx.modulation = Modulation::Fsk;
    tx.frequency_hz = 434'000'000;
    tx.power_dbm = 14;
    tx.fsk.bitrate = 4800;
    tx.fsk.sync_word = {0x55, 0x55, 0x55, 0x55};
    tx.fsk.preamble_bytes = 5;
    tx.payload = std::move(payload);
    tx.end = r.now() + fsk_time_on_air(tx.fsk, tx.payload.size());
    return tx;
}

// chip-facts 6.1: TxStartCondition 0 waits for FifoLevel (bytes >= threshold + 1).
TEST(Sx1276Fsk, TxStartConditionZeroWaitsForFifoLevel_6_1) {
    Rig r(true);
    r.boot();
    r.wr(reg::FifoThresh, 0x05);
    r.wr(reg::PacketConfig1, 0x80);  // variable length, no CRC
    r.wr_burst(reg::Fifo, {5, 1, 2, 3, 4});
    r.wr(reg::OpMode, 0x0B);
    r.run_for(10 * kNsPerMs);
    EXPECT_TRUE(r.air()->log().empty());
    EXPECT_EQ(r.chip.fsk_fifo().size(), 5u);
    r.wr(reg::Fifo, 5);  // 6 bytes >= 5 + 1
    r.run_for(100 * kNsPerMs);
    ASSERT_EQ(r.air()->log().size(), 1u);
    EXPECT_EQ(r.air()->log()[0].payload, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

// chip-facts 6.3, 6.6: PreambleDetect after the detector size; receiver restart (0x0D bit 6).
TEST(Sx1276Fsk, PreambleDetectAndReceiverRestart_6_3_6_4) {
    Rig r(true);
    TestTransmitter transmitter(*r.air());
    r.boot();
    r.wr(0x1F, 0xAA);              // detector on, 2 bytes
    r.wr(reg::DioMapping1, 0x00);  // DIO0 = PayloadReady
    r.wr(reg::DioMapping2, 0xC1);  // DIO4 = RssiPreambleDetect, carrying PreambleDetect
    r.wr(reg::OpMode, 0x0D);
    r.run_for(1 * kNsPerMs);
    const Transmission tx = fsk_packet(r, {1, 2, 3});
    const Nanos start = r.now();
    transmitter.send(tx);
    r.run_for(200 * kNsPerMs);
    ASSERT_EQ(r.rising(4).size(), 1u);
    EXPECT_EQ(r.rising(4)[0].time, start + 16ull * kNsPerS / 4800);
    EXPECT_EQ(r.rising(0).size(), 1u);
    EXPECT_EQ(r.rd_burst(reg::Fifo, 4), (std::vector<std::uint8_t>{3, 1, 2, 3}));
    // Without a restart the packet handler does not take another packet.
    transmitter.send(fsk_packet(r, {4}));
    r.run_for(200 * kNsPerMs);
    EXPECT_TRUE(r.chip.fsk_fifo().empty());
    r.wr(reg::RxConfig, 0x48);             // RestartRxWithoutPllLock
    EXPECT_EQ(r.rd(reg::RxConfig), 0x08);  // the trigger reads 0
    r.run_for(1 * kNsPerMs);
    transmitter.send(fsk_packet(r, {4}));
    r.run_for(200 * kNsPerMs);
    EXPECT_EQ(r.chip.fsk_fifo(), (std::vector<std::uint8_t>{1, 4}));
}

// chip-facts 6.8: RegRssiValue = -2 x RSSI.
TEST(Sx1276Fsk, RssiValueRegister_6_8) {
    Rig r(true);
    TestTransmitter transmitter(*r.air());
    r.boot();
    r.wr(reg::RxBw, 0x01);  // 250 kHz: noise -114.02 dBm
    r.wr(reg::OpMode, 0x0D);
    r.run_for(1 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::RssiValueFsk), 228);
    Transmission cw;
    cw.modulation = Modulation::ContinuousWave;
    cw.frequency_hz = 434'000'000;
    cw.power_dbm = 0;
    transmitter.send(cw);
    EXPECT_EQ(r.rd(reg::RssiValueFsk), 160);  // -80 dBm
}

// chip-facts 6.10: continuous mode in Tx puts a carrier on the air until the mode changes.
TEST(Sx1276Fsk, ContinuousModeTransmitsACarrierUntilStandby_6_10) {
    Rig r(true);
    r.boot();
    r.wr(reg::PacketConfig2, 0x00);
    r.wr(reg::OpMode, 0x0B);
    r.run_for(10 * kNsPerMs);
    const auto& log = r.air()->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].modulation, Modulation::ContinuousWave);
    EXPECT_EQ(log[0].end, 0u);
    const Nanos stop = r.now();
    r.wr(reg::OpMode, 0x09);
    EXPECT_EQ(log[0].end, stop);
}

// chip-facts 2.4 / 3.5: ModeReady on DIO5 (code 11) after the start-up of the new mode.
TEST(Sx1276Modes, ModeReadyFollowsStartupTimes_3_5) {
    Rig r;
    r.boot();
    r.wr(reg::DioMapping2, 0x30);  // DIO5 = ModeReady
    EXPECT_TRUE(r.chip.dio(5));
    r.wr(reg::OpMode, 0x08);
    EXPECT_TRUE(r.chip.dio(5));  // sleep is ready at once
    const Nanos t0 = r.now();
    r.wr(reg::OpMode, 0x0C);  // FSRx from sleep: TS_OSC + TS_FS
    EXPECT_FALSE(r.chip.dio(5));
    r.run_for(kNsPerMs);
    ASSERT_FALSE(r.rising(5).empty());
    EXPECT_EQ(r.rising(5).back().time, t0 + 250 * kNsPerUs + kTsFs);
}

}  // namespace
}  // namespace sim::test
