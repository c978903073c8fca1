// The air: link budget (chip-facts 14.10), SNR limits (8.2), matching, collisions (14.11),
// continuous waves, RSSI and CAD queries, the log.
#include "sim/air/air.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/air/peer.h"

namespace sim {
namespace {

// Runs the air on a virtual clock with recording ports in place of radios and checks what each
// port is told. A test attaches ports with a path loss, tunes the receivers with listen and then
// transmits. The start reaches a tuned port inside the transmit call, while a packet's end comes
// when the clock gets to it, so tests look at ends after run_all, stop or detach. The fixture's
// scheduler and air are shared by the ports of one test. Levels follow from power minus path loss:
// 14 dBm over 80 dB arrives at -66 dBm.
struct Heard {
    Transmission tx;
    double rssi_dbm = 0;
    double snr_db = 0;
    // Separate from received: a packet can be delivered whole and still fail its CRC, so tests
    // check the two apart.
    bool crc_ok = true;
    bool received = false;
    LossReason loss = LossReason::None;
    Nanos time = 0;
};

// A radio that records every call the air makes on it.
class RecordingPort : public AirPort {
  public:
    // Keeps a reference, so the scheduler must outlive the port; it is read in each callback to
    // stamp the time of the call.
    explicit RecordingPort(Scheduler& s) : scheduler_(s) {}
    void on_air_start(const Transmission& tx, double rssi_dbm) override {
        // SNR, CRC and outcome are not known at the start, so they get neutral values; only the
        // transmission, its level and the time mean something in starts.
        starts.push_back({tx, rssi_dbm, 0, true, false, LossReason::None, scheduler_.now()});
        // The record is stored before the hook runs, so a hook that calls back into the air, and
        // so causes further calls on this port, leaves the records in the order of the calls. The
        // hook is tested first because calling an empty std::function throws.
        if (on_start) {
            on_start(tx);
        }
    }
    void on_air_end(const Reception& rx, bool received) override {
        // Copies the transmission behind the pointer, so the record keeps the end time and payload
        // as they stood at this call.
        ends.push_back(
            {*rx.tx, rx.rssi_dbm, rx.snr_db, rx.crc_ok, received, rx.loss, scheduler_.now()});
        if (on_end) {
            on_end(rx, received);
        }
    }
    std::vector<Heard> starts;
    std::vector<Heard> ends;
    std::function<void(const Transmission&)> on_start;
    std::function<void(const Reception&, bool)> on_end;

  private:
    Scheduler& scheduler_;
};

constexpr std::uint32_t kFreq = 470'000'000;

// What RSSI reads for one signal on a 125 kHz channel: its power summed with the noise.
double with_noise_dbm(double signal_dbm) {
    // Powers in dBm cannot be added directly, so both go to milliwatts and back. For a signal of
    // -106 dBm and noise of -117.03 dBm the sum is about 2.71e-11 mW, which reads -105.67 dBm.
    const double noise_dbm = Air::noise_floor_dbm(125'000);
    return 10.0 * std::log10(std::pow(10.0, signal_dbm / 10.0) + std::pow(10.0, noise_dbm / 10.0));
}

LoRaSettings sf(std::uint8_t spreading_factor) {
    LoRaSettings s;
    s.spreading_factor = spreading_factor;
    // At 125 kHz a symbol of SF11 lasts 16.384 ms and one of SF12 32.768 ms, the long symbols this
    // setting is meant for. It changes the time on air, so packet and listener both take their
    // settings from this helper.
    s.low_data_rate_optimize = spreading_factor >= 11;
    return s;
}

ListenSettings lora_listen(const LoRaSettings& s, std::uint32_t freq = kFreq) {
    ListenSettings l;
    l.modulation = Modulation::LoRa;
    l.frequency_hz = freq;
    l.lora = s;
    return l;
}

class AirTest : public ::testing::Test {
  protected:
    // Builds a packet that starts now. The end is an absolute time taken from the clock at this
    // moment, so build the packet after moving the clock and right before transmitting it, or it
    // will end too early.
    Transmission lora_packet(const LoRaSettings& s, std::vector<std::uint8_t> payload = {1, 2, 3},
                             int power = 14, std::uint32_t freq = kFreq) {
        Transmission t;
        t.modulation = Modulation::LoRa;
        t.frequency_hz = freq;
        t.power_dbm = power;
        t.lora = s;
        // Must come before the payload is moved out below, since the size is read from the
        // parameter.
        t.end = scheduler.now() + lora_time_on_air(s, payload.size());
        t.payload = std::move(payload);
        return t;
    }
    // Leaves the end at 0, the mark of a wave with no planned end: it lasts until it is stopped,
    // and the log shows 0 until then.
    Transmission cw(int power = 14, std::uint32_t freq = kFreq) {
        Transmission t;
        t.modulation = Modulation::ContinuousWave;
        t.frequency_hz = freq;
        t.power_dbm = power;
        return t;
    }
    // Jumps from event to event until none is left, including events that callbacks add on the
    // way. A continuous wave does not keep it going, since the wave has no end event. The clock
    // stays at the last event.
    void run_all() {
        while (auto t = scheduler.next_event_time()) {
            scheduler.advance_to(*t);
        }
    }

    // Declared before the air, which is constructed from it; members are built in the order of
    // declaration.
    Scheduler scheduler;
    Air air{scheduler};
};

TEST(AirBudget, NoiseFloorFollowsBandwidth) {
    struct Row {
        std::uint32_t bw;
        double expected;
    };
    // The rows fit -168 + 10 log10(bandwidth): 125 kHz gives 50.97, so -117.03 dBm, and each
    // doubling adds 3.01 dB. 10 kHz gives exactly 40, so -128.
    for (const Row& r : {Row{125'000, -117.03}, Row{250'000, -114.02}, Row{500'000, -111.01},
                         Row{10'000, -128.0}}) {
        EXPECT_NEAR(Air::noise_floor_dbm(r.bw), r.expected, 0.01) << "bandwidth " << r.bw;
    }
    // Zero has no logarithm, so it must be refused and not come back as minus infinity.
    EXPECT_THROW(Air::noise_floor_dbm(0), std::invalid_argument);
}

TEST(AirBudget, SnrLimitPerSpreadingFactor) {
    const double limits[] = {-5.0, -7.5, -10.0, -12.5, -15.0, -17.5, -20.0};
    for (int s = 6; s <= 12; ++s) {
        // The limit falls by 2.5 dB per spreading factor, from -5 at SF6 to -20 at SF12. These
        // values are exact in binary, so plain equality works here.
        EXPECT_EQ(Air::lora_snr_limit_db(static_cast<std::uint8_t>(s)), limits[s - 6]) << "SF" << s;
    }
    EXPECT_THROW(Air::lora_snr_limit_db(5), std::invalid_argument);
    EXPECT_THROW(Air::lora_snr_limit_db(13), std::invalid_argument);
}

// Sensitivity per SF and bandwidth, with its waterfall, is held against the chip's table
// in link_physics_test.cpp.

TEST_F(AirTest, PathLossBetweenTwoPortsIsTheLargerOfTheirs) {
    RecordingPort a_port(scheduler), b_port(scheduler);
    const int a = air.attach(&a_port, 80.0);
    const int b = air.attach(&b_port, 120.0);
    EXPECT_EQ(air.path_loss_db(a, b), 120.0);
    EXPECT_EQ(air.path_loss_db(b, a), 120.0);
    air.listen(b, lora_listen(sf(9)));
    air.transmit(a, lora_packet(sf(9), {1}, 14));
    // The channel query adds the noise to the signal, while the level given with a reception below
    // is the signal alone: 14 - 120 = -106 dBm.
    EXPECT_NEAR(air.rssi_dbm(b, kFreq, 125'000), with_noise_dbm(-106.0), 1e-9);
    run_all();
    ASSERT_EQ(b_port.ends.size(), 1u);
    EXPECT_NEAR(b_port.ends[0].rssi_dbm, -106.0, 1e-9);
    air.set_path_loss(b, 60.0);
    // Lowering b to 60 leaves a's 80 as the larger of the two, so the loss falls from 120 to 80
    // and not to 60.
    EXPECT_EQ(air.path_loss_db(a, b), 80.0);
    EXPECT_THROW(air.set_path_loss(b, -1.0), std::invalid_argument);
    // NaN needs its own case: it compares false with everything, so a check for negative values
    // alone would let it through.
    EXPECT_THROW(air.set_path_loss(b, NAN), std::invalid_argument);
}

// One listener setting differs from the packet's at a time.
struct MatchCase {
    const char* name;
    // Applied to the listener only, after it was set up like the packet, so a row tests just the
    // setting it touches.
    std::function<void(ListenSettings&)> change;
    bool delivered;
};

// GoogleTest finds this by argument lookup and prints the row's name when a test fails, in place
// of the raw bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture is built anew for each row, so every row starts at time 0 with an empty air and log.
class Matching : public AirTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Matching, DeliversOnlyToAListenerTunedAlike) {
    const MatchCase& c = GetParam();
    RecordingPort tx_port(scheduler), rx_port(scheduler);
    const int tx = air.attach(&tx_port);
    const int rx = air.attach(&rx_port);
    LoRaSettings s = sf(9);
    ListenSettings l = lora_listen(s);
    c.change(l);
    air.listen(rx, l);
    Transmission t = lora_packet(s, {0xAA, 0x55});
    // Two rows invert the listener and differ only in what they expect. The one that expects
    // delivery gets an inverted packet too; the other keeps the normal packet and must hear
    // nothing.
    if (l.lora.iq_inverted && c.delivered) {
        t.lora.iq_inverted = true;  // the row where both ends invert
    }
    air.transmit(tx, t);
    run_all();
    // A port that is not tuned to the packet gets neither a start nor an end, rather than an end
    // that reports a loss.
    EXPECT_EQ(rx_port.starts.size(), c.delivered ? 1u : 0u) << "row " << c.name;
    ASSERT_EQ(rx_port.ends.size(), c.delivered ? 1u : 0u) << "row " << c.name;
    if (c.delivered) {
        EXPECT_TRUE(rx_port.ends[0].received) << "row " << c.name;
        EXPECT_EQ(rx_port.ends[0].tx.payload, (std::vector<std::uint8_t>{0xAA, 0x55}));
    }
}

// The frequency rows sit on both sides of a limit of a quarter of the bandwidth: 125000 / 4 =
// 31250 Hz still matches and 31251 does not. The names become part of the test names, so they may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Matching,
    ::testing::Values(
        MatchCase{"identical", [](ListenSettings&) {}, true},
        MatchCase{"freq_plus_quarter_bw", [](ListenSettings& l) { l.frequency_hz += 31'250; },
                  true},
        MatchCase{"freq_minus_quarter_bw", [](ListenSettings& l) { l.frequency_hz -= 31'250; },
                  true},
        MatchCase{"freq_beyond_quarter_bw", [](ListenSettings& l) { l.frequency_hz += 31'251; },
                  false},
        MatchCase{"other_sf", [](ListenSettings& l) { l.lora.spreading_factor = 10; }, false},
        MatchCase{"other_bw", [](ListenSettings& l) { l.lora.bandwidth_hz = 250'000; }, false},
        MatchCase{"other_sync_word", [](ListenSettings& l) { l.lora.sync_word = 0x34; }, false},
        MatchCase{"listener_iq_inverted", [](ListenSettings& l) { l.lora.iq_inverted = true; },
                  false},
        MatchCase{"both_iq_inverted", [](ListenSettings& l) { l.lora.iq_inverted = true; }, true},
        MatchCase{"fsk_listener", [](ListenSettings& l) { l.modulation = Modulation::Fsk; },
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FskMatchCase {
    const char* name;
    std::function<void(ListenSettings&)> change;
    bool delivered;
};

void PrintTo(const FskMatchCase& c, std::ostream* os) {
    *os << c.name;
}

class FskMatching : public AirTest, public ::testing::WithParamInterface<FskMatchCase> {};

TEST_P(FskMatching, DeliversOnFrequencyBitrateAndSyncWord) {
    const FskMatchCase& c = GetParam();
    RecordingPort tx_port(scheduler), rx_port(scheduler);
    const int tx = air.attach(&tx_port);
    const int rx = air.attach(&rx_port);
    ListenSettings l;
    l.modulation = Modulation::Fsk;
    l.frequency_hz = kFreq;
    c.change(l);
    air.listen(rx, l);
    Transmission t;
    t.modulation = Modulation::Fsk;
    t.frequency_hz = kFreq;
    t.payload = {7, 8, 9};
    // The clock is at 0 here, so the time on air is also the absolute end. Packet and listener
    // both keep the default FSK settings, which is what makes the unchanged row match.
    t.end = fsk_time_on_air(t.fsk, 3);
    air.transmit(tx, t);
    run_all();
    ASSERT_EQ(rx_port.ends.size(), c.delivered ? 1u : 0u) << "row " << c.name;
    if (c.delivered) {
        EXPECT_TRUE(rx_port.ends[0].received) << "row " << c.name;
    }
}

// Carson bandwidth of the defaults: 2 * 5000 + 4800 = 14800 Hz, tolerance 3700 Hz.
INSTANTIATE_TEST_SUITE_P(
    Table, FskMatching,
    ::testing::Values(
        FskMatchCase{"identical", [](ListenSettings&) {}, true},
        FskMatchCase{"freq_within", [](ListenSettings& l) { l.frequency_hz += 3'700; }, true},
        FskMatchCase{"freq_off", [](ListenSettings& l) { l.frequency_hz += 3'701; }, false},
        FskMatchCase{"other_bitrate", [](ListenSettings& l) { l.fsk.bitrate = 9'600; }, false},
        FskMatchCase{"other_sync_word",
                     [](ListenSettings& l) {
                         // Replaces the whole sync word, so its length changes as well as its
                         // bytes.
                         l.fsk.sync_word = {0x2D, 0xD4};
                     },
                     false},
        FskMatchCase{"lora_listener", [](ListenSettings& l) { l.modulation = Modulation::LoRa; },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AirTest, StartAndEndAreAnnouncedAtTheirTimes) {
    RecordingPort tx_port(scheduler), rx_port(scheduler);
    const int tx = air.attach(&tx_port, 80.0);
    const int rx = air.attach(&rx_port, 80.0);
    air.listen(rx, lora_listen(sf(9)));
    // Starting away from 0 tells absolute times from durations: an end given as a bare time on air
    // would fail the checks below.
    scheduler.advance_to(5 * kNsPerMs);
    const std::uint64_t id = air.transmit(tx, lora_packet(sf(9), {'h', 'e', 'l', 'l', 'o'}));
    // Checked before the clock moves again, so the start must have been announced from within
    // transmit.
    ASSERT_EQ(rx_port.starts.size(), 1u);
    EXPECT_EQ(rx_port.starts[0].time, 5 * kNsPerMs);
    EXPECT_EQ(rx_port.starts[0].tx.id, id);
    EXPECT_EQ(rx_port.starts[0].tx.source, tx);
    EXPECT_NEAR(rx_port.starts[0].rssi_dbm, -66.0, 1e-9);
    EXPECT_TRUE(rx_port.ends.empty());
    run_all();
    ASSERT_EQ(rx_port.ends.size(), 1u);
    // At SF9 and 125 kHz a symbol lasts 4.096 ms. The preamble takes 8 + 4.25 symbols and the 5
    // bytes with header and CRC take 18, so 30.25 symbols or 123.904 ms.
    EXPECT_EQ(rx_port.ends[0].time, 5 * kNsPerMs + 123'904'000);
    EXPECT_TRUE(rx_port.ends[0].received);
    EXPECT_TRUE(rx_port.ends[0].crc_ok);
    EXPECT_EQ(rx_port.ends[0].tx.start, 5 * kNsPerMs);
    EXPECT_EQ(rx_port.ends[0].tx.end, 5 * kNsPerMs + 123'904'000);
}

TEST_F(AirTest, ASenderNeverHearsItself) {
    RecordingPort a_port(scheduler), b_port(scheduler);
    const int a = air.attach(&a_port);
    const int b = air.attach(&b_port);
    air.listen(a, lora_listen(sf(9)));
    air.listen(b, lora_listen(sf(9)));
    air.transmit(a, lora_packet(sf(9)));
    // The sender's own signal is left out of both queries, so during its own packet it sees no
    // activity and reads the bare noise floor.
    EXPECT_FALSE(air.lora_activity(a, kFreq, sf(9)));
    EXPECT_NEAR(air.rssi_dbm(a, kFreq, 125'000), Air::noise_floor_dbm(125'000), 1e-9);
    run_all();
    EXPECT_TRUE(a_port.starts.empty());
    EXPECT_TRUE(a_port.ends.empty());
    ASSERT_EQ(b_port.ends.size(), 1u);
    EXPECT_TRUE(b_port.ends[0].received);
}

TEST_F(AirTest, CorruptCrcArrivesWithAFailingCrc) {
    RecordingPort tx_port(scheduler), rx_port(scheduler);
    const int tx = air.attach(&tx_port);
    const int rx = air.attach(&rx_port);
    air.listen(rx, lora_listen(sf(9)));
    Transmission t = lora_packet(sf(9));
    t.corrupt_crc = true;
    air.transmit(tx, t);
    run_all();
    ASSERT_EQ(rx_port.ends.size(), 1u);
    // A bad CRC is not a loss: the packet is delivered, and it is for the receiver to judge
    // crc_ok.
    EXPECT_TRUE(rx_port.ends[0].received);
    EXPECT_FALSE(rx_port.ends[0].crc_ok);
}

TEST_F(AirTest, TheListenerMustListenForTheWholePacket) {
    RecordingPort tx_port(scheduler), late(scheduler), leaves(scheduler), same(scheduler),
        flips(scheduler), restarts(scheduler);
    const int tx = air.attach(&tx_port);
    const int late_id = air.attach(&late);
    const int leaves_id = air.attach(&leaves);
    const int same_id = air.attach(&same);
    const int flips_id = air.attach(&flips);
    const int restarts_id = air.attach(&restarts);
    const ListenSettings l = lora_listen(sf(9));
    // The late port is left out on purpose; it begins to listen only after the packet has started.
    for (int p : {leaves_id, same_id, flips_id, restarts_id}) {
        air.listen(p, l);
    }
    air.transmit(tx, lora_packet(sf(9)));
    // 20 ms into a preamble of 8 symbols of 4.096 ms: fewer than 5 symbols are left to lock.
    scheduler.advance_by(20 * kNsPerMs);
    air.listen(late_id, l);
    air.listen(leaves_id, std::nullopt);
    air.listen(same_id, l);
    ListenSettings other = l;
    other.lora.spreading_factor = 10;
    // Away and back in the same instant leaves the final settings equal to the first ones. The
    // packet must still be lost, so the air has to act on the change itself and not compare
    // settings at the packet's end.
    air.listen(flips_id, other);
    air.listen(flips_id, l);
    air.listen(restarts_id, std::nullopt);
    air.listen(restarts_id, l);
    run_all();
    EXPECT_TRUE(late.starts.empty()) << "joined mid-packet";
    EXPECT_TRUE(late.ends.empty());
    // A port that was told of a start is also told of the end when it stops listening midway, with
    // received false and the reason.
    ASSERT_EQ(leaves.ends.size(), 1u);
    EXPECT_FALSE(leaves.ends[0].received);
    EXPECT_EQ(leaves.ends[0].loss, LossReason::ListenChanged);
    ASSERT_EQ(same.ends.size(), 1u);
    EXPECT_TRUE(same.ends[0].received) << "same settings again keep the packet";
    ASSERT_EQ(flips.ends.size(), 1u);
    EXPECT_EQ(flips.ends[0].loss, LossReason::ListenChanged);
    ASSERT_EQ(restarts.ends.size(), 1u);
    EXPECT_EQ(restarts.ends[0].loss, LossReason::ListenChanged);
}

TEST_F(AirTest, AReceiverThatTransmitsLosesThePacket) {
    RecordingPort a_port(scheduler), b_port(scheduler), c_port(scheduler);
    const int a = air.attach(&a_port);
    const int b = air.attach(&b_port);
    const int c = air.attach(&c_port);
    air.listen(b, lora_listen(sf(9)));
    air.listen(c, lora_listen(sf(7)));
    air.transmit(a, lora_packet(sf(9)));
    scheduler.advance_by(10 * kNsPerMs);
    // The listener at b is not switched off, so the loss comes from the transmission alone. The
    // port at c hears this packet, which shows that it really went out.
    air.transmit(b, lora_packet(sf(7)));  // SF7 does not collide with SF9
    run_all();
    ASSERT_EQ(b_port.ends.size(), 1u);
    EXPECT_EQ(b_port.ends[0].loss, LossReason::Transmitting);
    ASSERT_EQ(c_port.ends.size(), 1u);
    EXPECT_TRUE(c_port.ends[0].received);
}

TEST_F(AirTest, StoppingAPacketCutsItShort) {
    RecordingPort tx_port(scheduler), rx_port(scheduler);
    const int tx = air.attach(&tx_port);
    const int rx = air.attach(&rx_port);
    air.listen(rx, lora_listen(sf(9)));
    const std::uint64_t id = air.transmit(tx, lora_packet(sf(9)));
    scheduler.advance_by(20 * kNsPerMs);
    air.stop(id);
    // No event has run since the stop, so the end must be announced from within it.
    ASSERT_EQ(rx_port.ends.size(), 1u);
    EXPECT_FALSE(rx_port.ends[0].received);
    EXPECT_EQ(rx_port.ends[0].loss, LossReason::CutShort);
    EXPECT_EQ(rx_port.ends[0].time, 20 * kNsPerMs);
    // The log entry is corrected from the planned end of 103.424 ms to the time of the stop.
    EXPECT_EQ(air.log().at(0).end, 20 * kNsPerMs);
    run_all();
    EXPECT_EQ(rx_port.ends.size(), 1u) << "no second end at the planned time";
    // Stopping must be harmless for an id that has ended and for one that was never given out, so
    // a caller need not know whether its packet is already over.
    air.stop(id);  // already over: nothing happens
    air.stop(12345);
}

// Two LoRa packets on one channel and SF at a receiver with no loss of its own: the later
// starts 10 ms after the earlier, inside its preamble, where the stronger by 6 dB takes
// the receiver and within 6 dB both are lost (chip-facts 16.2).
struct CollisionCase {
    const char* name;
    // Path loss of the sender, so the smaller number is the stronger signal. The receiver has a
    // loss of 0, which leaves the sender's as the larger: 80 against 86 arrives as -66 against -72
    // dBm.
    double earlier_loss_db;
    double later_loss_db;
    bool earlier_received;
    bool later_received;
};

void PrintTo(const CollisionCase& c, std::ostream* os) {
    *os << c.name;
}

class Collision : public AirTest, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(Collision, InThePreambleTheStrongerBySixDbWins) {
    const CollisionCase& c = GetParam();
    RecordingPort e_port(scheduler), l_port(scheduler), rx_port(scheduler);
    const int e = air.attach(&e_port, c.earlier_loss_db);
    const int l = air.attach(&l_port, c.later_loss_db);
    const int rx = air.attach(&rx_port, 0.0);
    air.listen(rx, lora_listen(sf(9)));
    const std::uint64_t first = air.transmit(e, lora_packet(sf(9), {1}));
    // At 4.096 ms a symbol this is about 2.4 symbols into the first packet, well inside its
    // preamble.
    scheduler.advance_by(10 * kNsPerMs);
    air.transmit(l, lora_packet(sf(9), {2}));
    run_all();
    ASSERT_EQ(rx_port.ends.size(), 2u) << "row " << c.name;
    for (const Heard& h : rx_port.ends) {
        // Both packets reach the port, so each end is matched to its sender by id.
        const bool is_earlier = h.tx.id == first;
        EXPECT_EQ(h.received, is_earlier ? c.earlier_received : c.later_received)
            << "row " << c.name << (is_earlier ? " earlier" : " later");
        if (!h.received) {
            EXPECT_EQ(h.loss, LossReason::Collision) << "row " << c.name;
        }
    }
}

// The rows mirror each other around equal levels and test both sides of the limit: a lead of
// exactly 6 dB wins, while 5.9 dB loses both packets whichever came first.
INSTANTIATE_TEST_SUITE_P(
    Table, Collision,
    ::testing::Values(CollisionCase{"earlier_6db_stronger", 80.0, 86.0, true, false},
                      CollisionCase{"earlier_20db_stronger", 80.0, 100.0, true, false},
                      CollisionCase{"earlier_5_9db_stronger", 80.0, 85.9, false, false},
                      CollisionCase{"equal", 80.0, 80.0, false, false},
                      CollisionCase{"later_5_9db_stronger", 85.9, 80.0, false, false},
                      CollisionCase{"later_6db_stronger", 86.0, 80.0, false, true},
                      CollisionCase{"later_10db_stronger", 90.0, 80.0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AirTest, CollisionsAreJudgedAtEachReceiver) {
    RecordingPort e_port(scheduler), l_port(scheduler), near(scheduler), far(scheduler);
    const int e = air.attach(&e_port, 80.0);
    const int l = air.attach(&l_port, 90.0);
    const int near_id = air.attach(&near, 0.0);
    // The receiver's 100 dB is larger than either sender's loss and hides the difference between
    // them, so both arrive at -86 dBm and neither wins. At the near port they arrive at -66 and
    // -76 dBm and the first wins by 10 dB.
    const int far_id = air.attach(&far, 100.0);  // both arrive 100 dB down there
    air.listen(near_id, lora_listen(sf(9)));
    air.listen(far_id, lora_listen(sf(9)));
    const std::uint64_t first = air.transmit(e, lora_packet(sf(9), {1}));
    scheduler.advance_by(kNsPerMs);
    air.transmit(l, lora_packet(sf(9), {2}));
    run_all();
    ASSERT_EQ(near.ends.size(), 2u);
    ASSERT_EQ(far.ends.size(), 2u);
    for (const Heard& h : near.ends) {
        EXPECT_EQ(h.received, h.tx.id == first);
    }
    for (const Heard& h : far.ends) {
        EXPECT_FALSE(h.received);
    }
}

TEST_F(AirTest, DifferentSpreadingFactorsDoNotInterfere) {
    RecordingPort a_port(scheduler), b_port(scheduler), rx9(scheduler), rx10(scheduler);
    const int a = air.attach(&a_port, 80.0);
    const int b = air.attach(&b_port, 80.0);
    const int r9 = air.attach(&rx9, 0.0);
    const int r10 = air.attach(&rx10, 0.0);
    air.listen(r9, lora_listen(sf(9)));
    air.listen(r10, lora_listen(sf(10)));
    air.transmit(a, lora_packet(sf(9)));
    scheduler.advance_by(kNsPerMs);
    // Both packets arrive at -66 dBm. At the same spreading factor that would lose them both, as
    // the equal row of the collision table shows.
    air.transmit(b, lora_packet(sf(10)));
    run_all();
    ASSERT_EQ(rx9.ends.size(), 1u);
    ASSERT_EQ(rx10.ends.size(), 1u);
    EXPECT_TRUE(rx9.ends[0].received);
    EXPECT_TRUE(rx10.ends[0].received);
}

TEST_F(AirTest, PacketsOnSeparateChannelsOrBackToBackDoNotCollide) {
    RecordingPort a_port(scheduler), b_port(scheduler), rx1(scheduler), rx2(scheduler);
    const int a = air.attach(&a_port, 80.0);
    const int b = air.attach(&b_port, 80.0);
    const int r1 = air.attach(&rx1, 0.0);
    const int r2 = air.attach(&rx2, 0.0);
    air.listen(r1, lora_listen(sf(9)));
    air.listen(r2, lora_listen(sf(9), kFreq + 200'000));
    // Kept in a variable because its end is needed below as the start of the third packet.
    const Transmission first = lora_packet(sf(9));
    air.transmit(a, first);
    air.transmit(b, lora_packet(sf(9), {9}, 14, kFreq + 200'000));
    // A third packet scheduled to start at the very nanosecond the first ends.
    scheduler.post(first.end, [&] { air.transmit(b, lora_packet(sf(9), {4})); });
    run_all();
    ASSERT_EQ(rx1.ends.size(), 2u);
    // The two packets touch at one instant but share no time, so neither may count as interference
    // to the other.
    EXPECT_TRUE(rx1.ends[0].received);
    EXPECT_TRUE(rx1.ends[1].received);
    ASSERT_EQ(rx2.ends.size(), 1u);
    EXPECT_TRUE(rx2.ends[0].received);
}

// A continuous wave in the band of an SF9 packet: the packet survives a carrier up to
// 11 dB stronger (chip-facts 15.9), whichever started first.
struct CwCase {
    const char* name;
    bool cw_first;
    // The packet's sender has a loss of 80 dB and the same power, so the carrier's lead is 80
    // minus this value: 70 gives 10 dB, which the packet survives, and 68 gives 12 dB, which it
    // does not.
    double cw_loss_db;
    std::uint32_t cw_freq;
    bool received;
};

void PrintTo(const CwCase& c, std::ostream* os) {
    *os << c.name;
}

class ContinuousWave : public AirTest, public ::testing::WithParamInterface<CwCase> {};

TEST_P(ContinuousWave, BlocksPacketsWhenElevenDbStronger) {
    const CwCase& c = GetParam();
    RecordingPort pkt_port(scheduler), cw_port(scheduler), rx_port(scheduler);
    const int pkt = air.attach(&pkt_port, 80.0);
    const int jam = air.attach(&cw_port, c.cw_loss_db);
    const int rx = air.attach(&rx_port, 0.0);
    air.listen(rx, lora_listen(sf(9)));
    std::uint64_t cw_id = 0;
    if (c.cw_first) {
        cw_id = air.transmit(jam, cw(14, c.cw_freq));
        scheduler.advance_by(kNsPerMs);
        air.transmit(pkt, lora_packet(sf(9)));
    } else {
        // The packet is built separately in each branch, since its end depends on whether the
        // clock has already moved.
        air.transmit(pkt, lora_packet(sf(9)));
        scheduler.advance_by(kNsPerMs);
        cw_id = air.transmit(jam, cw(14, c.cw_freq));
    }
    run_all();
    // Only the packet is reported: a carrier gives a LoRa listener neither a packet nor an end.
    ASSERT_EQ(rx_port.ends.size(), 1u) << "row " << c.name;
    EXPECT_EQ(rx_port.ends[0].received, c.received) << "row " << c.name;
    if (!c.received) {
        EXPECT_EQ(rx_port.ends[0].loss, LossReason::Collision) << "row " << c.name;
    }
    EXPECT_EQ(air.log().at(c.cw_first ? 0 : 1).end, 0u) << "the wave still lasts";
    air.stop(cw_id);
}

// The last two rows test the edge of the band, half of 125 kHz from its centre: 62499 Hz off is
// inside and blocks the packet, 62500 Hz off is outside and does not, at the same level.
INSTANTIATE_TEST_SUITE_P(
    Table, ContinuousWave,
    ::testing::Values(CwCase{"cw_first_equal", true, 80.0, kFreq, true},
                      CwCase{"cw_first_10db_stronger", true, 70.0, kFreq, true},
                      CwCase{"cw_first_12db_stronger", true, 68.0, kFreq, false},
                      CwCase{"cw_later_10db_stronger", false, 70.0, kFreq, true},
                      CwCase{"cw_later_12db_stronger", false, 68.0, kFreq, false},
                      CwCase{"cw_at_band_edge_inside", true, 68.0, kFreq + 62'499, false},
                      CwCase{"cw_outside_band", true, 68.0, kFreq + 62'500, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AirTest, AStoppedWaveFreesTheChannel) {
    RecordingPort pkt_port(scheduler), cw_port(scheduler), rx_port(scheduler);
    const int pkt = air.attach(&pkt_port, 80.0);
    const int jam = air.attach(&cw_port, 80.0);
    const int rx = air.attach(&rx_port, 0.0);
    air.listen(rx, lora_listen(sf(9)));
    const std::uint64_t id = air.transmit(jam, cw(20));
    // 20 dBm over 80 dB is -60 dBm, to which the noise is added.
    EXPECT_NEAR(air.rssi_dbm(rx, kFreq, 125'000), with_noise_dbm(-60.0), 1e-9);
    scheduler.advance_by(kNsPerS);
    air.stop(id);
    EXPECT_EQ(air.log().at(0).end, kNsPerS);
    EXPECT_NEAR(air.rssi_dbm(rx, kFreq, 125'000), Air::noise_floor_dbm(125'000), 1e-9);
    air.transmit(pkt, lora_packet(sf(9)));
    run_all();
    ASSERT_EQ(rx_port.ends.size(), 1u);
    EXPECT_TRUE(rx_port.ends[0].received);
}

TEST_F(AirTest, FskPacketsCollideByTheSameRules) {
    RecordingPort a_port(scheduler), b_port(scheduler), rx_port(scheduler);
    const int a = air.attach(&a_port, 80.0);
    const int b = air.attach(&b_port, 70.0);
    const int rx = air.attach(&rx_port, 0.0);
    ListenSettings l;
    l.modulation = Modulation::Fsk;
    l.frequency_hz = kFreq;
    air.listen(rx, l);
    Transmission t;
    t.modulation = Modulation::Fsk;
    t.frequency_hz = kFreq;
    t.payload = {1};
    t.end = fsk_time_on_air(t.fsk, 1);
    air.transmit(a, t);
    scheduler.advance_by(kNsPerMs);
    // The same object is sent again, so its end must be set anew: the old one was counted from the
    // earlier start.
    t.end = scheduler.now() + fsk_time_on_air(t.fsk, 1);
    // At 4800 bit/s the preamble of 5 bytes lasts 8.33 ms, so 1 ms in is still inside it.
    air.transmit(b, t);  // 10 dB stronger, in the first's preamble: it captures the receiver
    run_all();
    ASSERT_EQ(rx_port.ends.size(), 2u);
    EXPECT_EQ(rx_port.ends[0].loss, LossReason::Collision);
    EXPECT_TRUE(rx_port.ends[1].received);
    // Equal and later, after the first's sync word: the receiver is busy with the first,
    // whose bytes the second then ruins.
    RecordingPort c_port(scheduler);
    const int c = air.attach(&c_port, 80.0);
    t.end = scheduler.now() + fsk_time_on_air(t.fsk, 1);
    air.transmit(a, t);
    // The preamble and the sync word of 3 bytes are 64 bits or 13.33 ms, so 15 ms falls in what
    // follows them. From there on a later packet damages the first but cannot take over the
    // receiver.
    scheduler.advance_by(15 * kNsPerMs);
    t.end = scheduler.now() + fsk_time_on_air(t.fsk, 1);
    air.transmit(c, t);
    run_all();
    ASSERT_EQ(rx_port.ends.size(), 4u);
    // Interference after the sync word shows as a failed CRC on a delivered packet, unlike the
    // loss by collision in the preamble.
    EXPECT_TRUE(rx_port.ends[2].received);
    EXPECT_FALSE(rx_port.ends[2].crc_ok);
    EXPECT_EQ(rx_port.ends[3].loss, LossReason::Collision);
}

// Signals add as powers (chip-facts 16.4).
TEST_F(AirTest, RssiIsThePowerOnTheChannelOverTheNoiseFloor) {
    RecordingPort a_port(scheduler), b_port(scheduler), me(scheduler);
    const int a = air.attach(&a_port, 90.0);
    const int b = air.attach(&b_port, 70.0);
    // This port never listens: RSSI can be asked of a port that is tuned to nothing.
    const int m = air.attach(&me, 0.0);
    EXPECT_NEAR(air.rssi_dbm(m, kFreq, 125'000), -117.03, 0.01);
    air.transmit(a, lora_packet(sf(9), {1}, 14));
    EXPECT_NEAR(air.rssi_dbm(m, kFreq, 125'000), -76.0, 0.01) << "and the noise 41 dB below";
    // 500 kHz away is far outside the 125 kHz asked about, so the -60 dBm arriving there must not
    // show on the first channel.
    air.transmit(b, lora_packet(sf(7), {1}, 10, kFreq + 500'000));
    EXPECT_NEAR(air.rssi_dbm(m, kFreq, 125'000), -76.0, 0.01) << "other channel";
    EXPECT_NEAR(air.rssi_dbm(m, kFreq + 500'000, 125'000), -60.0, 0.01);
    air.transmit(b, cw(20, kFreq + 10'000));
    // 20 dBm over 70 dB is -50 dBm. The -76 dBm packet is 26 dB weaker and adds 10 log10(1 +
    // 10^-2.6), about 0.011 dB.
    EXPECT_NEAR(air.rssi_dbm(m, kFreq, 125'000), -50.0 + 0.011, 0.005) << "-50 and -76 dBm";
    air.transmit(a, cw(40, kFreq - 10'000));  // a second -50 dBm carrier
    EXPECT_NEAR(air.rssi_dbm(m, kFreq, 125'000), -47.0 + 0.01, 0.02) << "two equal: 3 dB up";
    EXPECT_THROW(air.rssi_dbm(99, kFreq, 125'000), std::invalid_argument);
}

TEST_F(AirTest, ChannelActivitySeesMatchingLoRaAboveTheLimit) {
    RecordingPort near_port(scheduler), far_port(scheduler), me(scheduler);
    const int near = air.attach(&near_port, 80.0);
    const int far = air.attach(&far_port, 160.0);
    const int m = air.attach(&me, 0.0);
    EXPECT_FALSE(air.lora_activity(m, kFreq, sf(9)));
    // Sent alone first, because the near packet would hide whether this one counts. It arrives at
    // -146 dBm, an SNR of about -29 dB against the SF9 limit of -12.5 dB.
    air.transmit(far, lora_packet(sf(9)));
    EXPECT_FALSE(air.lora_activity(m, kFreq, sf(9))) << "below the SF9 limit";
    air.transmit(near, lora_packet(sf(9)));
    EXPECT_TRUE(air.lora_activity(m, kFreq, sf(9)));
    EXPECT_FALSE(air.lora_activity(m, kFreq, sf(10)));
    LoRaSettings inverted = sf(9);
    inverted.iq_inverted = true;
    EXPECT_FALSE(air.lora_activity(m, kFreq, inverted));
    EXPECT_FALSE(air.lora_activity(m, kFreq + 200'000, sf(9)));
    // The far packet is on the air too, but over 160 dB it is below the limit here as well, so
    // only its own signal could make this true.
    EXPECT_FALSE(air.lora_activity(near, kFreq, sf(9))) << "not its own signal";
    run_all();
    EXPECT_FALSE(air.lora_activity(m, kFreq, sf(9)));
}

TEST_F(AirTest, LogAndObserversSeeEveryTransmission) {
    RecordingPort a_port(scheduler);
    const int a = air.attach(&a_port);
    std::vector<Transmission> started, ended;
    // The observers store copies, so started keeps each transmission as it was at its start, with
    // the wave's end still 0, whatever the log records later.
    air.on_transmission([&](const Transmission& t) { started.push_back(t); });
    air.on_transmission_end([&](const Transmission& t) { ended.push_back(t); });
    const Transmission p = lora_packet(sf(7), {1, 2});
    air.transmit(a, p);
    const std::uint64_t wave = air.transmit(a, cw());
    // The clock has not moved, so the observers must have been called from within transmit.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].end, p.end);
    EXPECT_EQ(started[1].end, 0u);
    // Passes the packet's end at 30.976 ms on the way to 1 s, so the packet is the first in ended
    // and the wave, stopped afterwards, the second.
    scheduler.advance_to(kNsPerS);
    air.stop(wave);
    ASSERT_EQ(air.log().size(), 2u);
    // Ids count up from 1 in the order of transmission.
    EXPECT_EQ(air.log()[0].id, 1u);
    EXPECT_EQ(air.log()[0].payload, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(air.log()[1].modulation, Modulation::ContinuousWave);
    EXPECT_EQ(air.log()[1].start, 0u);
    EXPECT_EQ(air.log()[1].end, kNsPerS);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].end, p.end);
    EXPECT_EQ(ended[1].end, kNsPerS);
}

TEST_F(AirTest, BadTransmissionsAreRefused) {
    RecordingPort a_port(scheduler);
    const int a = air.attach(&a_port);
    EXPECT_THROW(air.transmit(7, lora_packet(sf(9))), std::invalid_argument);
    EXPECT_THROW(air.attach(nullptr), std::invalid_argument);
    scheduler.advance_to(kNsPerS);
    Transmission no_end = lora_packet(sf(9));
    // An end equal to the present would make a packet of no length. The clock was moved first so
    // that this end is not 0, the value that marks a wave without an end.
    no_end.end = kNsPerS;
    EXPECT_THROW(air.transmit(a, no_end), std::invalid_argument);
    // One byte more than a payload length held in a single byte can express.
    EXPECT_THROW(air.transmit(a, lora_packet(sf(9), std::vector<std::uint8_t>(256))),
                 std::invalid_argument);
    Transmission bad_sf = lora_packet(sf(9));
    // Changed after the packet is built, so the time on air was worked out with a valid SF9 and
    // the refusal must come from transmit.
    bad_sf.lora.spreading_factor = 13;
    EXPECT_THROW(air.transmit(a, bad_sf), std::invalid_argument);
    EXPECT_TRUE(air.log().empty()) << "nothing refused reaches the log";
}

TEST_F(AirTest, ADetachedSenderLeavesTheAirAndADetachedReceiverIsNotCalled) {
    RecordingPort a_port(scheduler), b_port(scheduler), c_port(scheduler), d_port(scheduler);
    const int a = air.attach(&a_port);
    const int b = air.attach(&b_port);
    const int c = air.attach(&c_port);
    const int d = air.attach(&d_port);
    air.listen(b, lora_listen(sf(9)));
    air.listen(c, lora_listen(sf(9)));
    air.transmit(a, lora_packet(sf(9)));
    scheduler.advance_by(kNsPerMs);
    air.detach(c);
    // A new signal makes the air look again at receptions under way, and the one at c belongs to a
    // port that has left. At -60 dBm it is too weak to disturb b.
    air.transmit(d, cw(-60));  // judged at c too, which is gone: no harm
    air.detach(a);
    // Detaching the sender ends its packet at once: b is told before any event runs, with a reason
    // of its own that differs from a stop.
    ASSERT_EQ(b_port.ends.size(), 1u);
    EXPECT_EQ(b_port.ends[0].loss, LossReason::Detached);
    run_all();
    // The start came before the detach and stays recorded; after it, c must not be called even
    // though its packet was still running.
    EXPECT_EQ(c_port.starts.size(), 1u);
    EXPECT_TRUE(c_port.ends.empty());
    EXPECT_THROW(air.listen(a, std::nullopt), std::invalid_argument);
    EXPECT_THROW(air.transmit(a, lora_packet(sf(9))), std::invalid_argument);
    // An id is no longer valid once its port is detached, even as one end of a path whose other
    // port is still attached.
    EXPECT_THROW(air.path_loss_db(a, b), std::invalid_argument);
}

TEST_F(AirTest, PortsMayAnswerFromInsideACallback) {
    RecordingPort a_port(scheduler), b_port(scheduler);
    const int a = air.attach(&a_port);
    const int b = air.attach(&b_port);
    air.listen(a, lora_listen(sf(9)));
    air.listen(b, lora_listen(sf(9)));
    // Runs while the air is still reporting the end of the first packet, so listen and transmit
    // are called from inside that report. The check on the payload keeps the answer to the first
    // packet only.
    b_port.on_end = [&](const Reception& rx, bool received) {
        if (received && rx.tx->payload == std::vector<std::uint8_t>{1}) {
            air.listen(b, std::nullopt);
            air.transmit(b, lora_packet(sf(9), {2}));
        }
    };
    // Goes one level deeper: a hears b's answer start inside b's transmit call and stops it there,
    // before that call has returned. It does not fire for the first packet, since a is its sender.
    a_port.on_start = [&](const Transmission& t) { air.stop(t.id); };  // refuses to hear
    air.transmit(a, lora_packet(sf(9), {1}));
    run_all();
    ASSERT_EQ(a_port.ends.size(), 1u);
    EXPECT_EQ(a_port.ends[0].loss, LossReason::CutShort);
    // The answer stays in the log although it was stopped at the moment it began.
    EXPECT_EQ(air.log().size(), 2u);
}

}  // namespace
}  // namespace sim
