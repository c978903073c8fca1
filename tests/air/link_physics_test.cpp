// Link physics of the air against the chip's published behaviour (chip-facts 15): the
// sensitivity table and its waterfall, bandwidth codes, the demodulator's SNR estimate,
// interference between spreading factors and from carriers, collisions after the header,
// low data rate optimisation, preamble lock, crystal error, and path loss per link.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/peer.h"

namespace sim {
namespace {

// The two carriers stand for the chip's LF and HF bands: the same settings are expected to be 1 dB
// more sensitive at 470 MHz than at 868 MHz.
constexpr std::uint32_t kLf = 470'000'000;
constexpr std::uint32_t kHf = 868'000'000;

// Records what the air delivers.
class Listener : public AirPort {
  public:
    void on_air_start(const Transmission&, double) override { ++starts; }
    void on_air_end(const Reception& rx, bool got) override {
        // Each end overwrites the previous one, so a Listener holds only the last packet reported
        // to it. Tests with several packets must read it between packets or stop at the first end.
        received = got;
        ended = true;
        crc_ok = rx.crc_ok;
        damage = rx.damage;
        loss = rx.loss;
        snr_db = rx.snr_db;
        reported_snr_db = rx.reported_snr_db;
    }
    int starts = 0;
    // Tells "no end reported yet" from "ended but not received". The interference test steps the
    // clock until this turns true.
    bool ended = false;
    bool received = false;
    bool crc_ok = true;
    PayloadDamage damage = PayloadDamage::None;
    LossReason loss = LossReason::None;
    double snr_db = 0;
    double reported_snr_db = 0;
};

// Gives a sender something to attach, since a transmission needs a port and a port needs an
// AirPort. What the sender itself would hear is dropped.
class Silent : public AirPort {
  public:
    void on_air_start(const Transmission&, double) override {}
    void on_air_end(const Reception&, bool) override {}
};

LoRaSettings lora(std::uint8_t sf, std::uint32_t bw = 125'000) {
    LoRaSettings s;
    s.spreading_factor = sf;
    s.bandwidth_hz = bw;
    // Low data rate optimisation follows the symbol time, 2^SF / bandwidth, and switches on above
    // 16 ms. At 125 kHz, SF11 takes 16.384 ms and gets it, while SF10 takes 8.192 ms and does not.
    // The shift is done in Nanos because 4096 * 10^9 for SF12 does not fit in 32 bits.
    s.low_data_rate_optimize = (Nanos(1) << sf) * kNsPerS / bw > 16 * kNsPerMs;
    return s;
}

// Copies the LoRa settings whole, so a receiver built from the sender's own settings agrees with
// it on header mode, coding rate, sync word and IQ. Mismatch tests change one side before calling
// this.
ListenSettings listen_to(const LoRaSettings& s, std::uint32_t freq) {
    ListenSettings l;
    l.modulation = Modulation::LoRa;
    l.frequency_hz = freq;
    l.lora = s;
    return l;
}

// One transmitter and one listener on a fresh air.
struct Link {
    // Attaching happens in the constructor body because sender and listener are declared after air
    // and are not yet constructed while air is being initialised.
    explicit Link(std::uint64_t seed = 1) : air(scheduler, seed) {
        tx_port = air.attach(&sender, 0.0);
        rx_port = air.attach(&listener, 0.0);
    }
    Transmission packet(const LoRaSettings& s, std::uint32_t freq, int power,
                        std::size_t bytes = 10) {
        Transmission t;
        t.modulation = Modulation::LoRa;
        t.frequency_hz = freq;
        t.power_dbm = power;
        t.lora = s;
        t.payload.assign(bytes, 0x55);
        // The end is an absolute time counted from the scheduler's current time, so a packet has
        // to be built at the moment it is sent. Advancing the clock between packet() and
        // transmit() would leave it with too early an end.
        t.end = scheduler.now() + lora_time_on_air(s, bytes);
        return t;
    }
    // Steps from event to event until none is queued, so when it returns the clock stands at the
    // last event, not at zero. A Link can therefore send several packets one after another.
    void run_all() {
        while (auto t = scheduler.next_event_time()) {
            scheduler.advance_to(*t);
        }
    }
    // Sends one packet at `level_dbm` at the listener (path loss 100 dB) and runs it out.
    bool heard_at(const LoRaSettings& s, std::uint32_t freq, int level_dbm) {
        air.set_link_loss(tx_port, rx_port, 100.0);
        air.listen(rx_port, listen_to(s, freq));
        // Assigning a fresh Listener clears the last packet's result but keeps the object's
        // address, which is what the air was given at attach. Without the reset, a packet that
        // reports no end would show the previous packet's outcome.
        listener = Listener{};
        // With 100 dB of loss, the sending power is the wanted level plus 100: to arrive at -129
        // dBm, the packet leaves at 29 dBm.
        air.transmit(tx_port, packet(s, freq, level_dbm + 100));
        run_all();
        return listener.received;
    }
    // The scheduler must stay declared before the air, because members are initialised in
    // declaration order and the air is constructed with it.
    Scheduler scheduler;
    Air air;
    Silent sender;
    Listener listener;
    int tx_port = -1;
    int rx_port = -1;
};

// ---------------------------------------------------------------- sensitivity (15.3)

struct SensitivityRow {
    std::uint32_t bw;
    // Indexed by SF - 6, so dbm[3] is SF9. At 125 kHz that is -129 dBm.
    double dbm[7];  // SF6..SF12, HF band
};
// chip-facts 15.3, HF band.
const SensitivityRow kSensitivity[] = {
    {125'000, {-118, -123, -126, -129, -132, -133, -136}},
    {250'000, {-115, -120, -123, -125, -128, -130, -133}},
    {500'000, {-111, -116, -119, -122, -125, -128, -130}},
};

TEST(Sensitivity, TablePerSpreadingFactorBandwidthAndBand_15_3) {
    for (const SensitivityRow& row : kSensitivity) {
        for (int sf = 6; sf <= 12; ++sf) {
            const auto s = static_cast<std::uint8_t>(sf);
            EXPECT_DOUBLE_EQ(Air::lora_sensitivity_dbm(s, row.bw, kHf), row.dbm[sf - 6])
                << "SF" << sf << " " << row.bw << " Hz HF";
            // The LF band is about 1 dB better.
            EXPECT_DOUBLE_EQ(Air::lora_sensitivity_dbm(s, row.bw, kLf), row.dbm[sf - 6] - 1.0)
                << "SF" << sf << " " << row.bw << " Hz LF";
        }
    }
    // Narrower bandwidths gain with the noise bandwidth: 62.5 kHz is 3 dB better.
    EXPECT_NEAR(Air::lora_sensitivity_dbm(9, 62'500, kHf), -129.0 - 3.01, 0.01);
    // The table begins at SF6, so a smaller spreading factor is refused with an exception and not
    // extrapolated.
    EXPECT_THROW(Air::lora_sensitivity_dbm(5, 125'000, kHf), std::invalid_argument);
}

// The expected points lie on a straight line, 0.5 + margin / 2, clamped to 0 and 1. A margin of
// -0.5 dB gives 0.25, and anything from 1 dB upwards is certain.
TEST(Sensitivity, WaterfallSpansTwoDecibels_15_3) {
    const struct {
        double margin_db;
        double probability;
    } rows[] = {{-5, 0}, {-1, 0}, {-0.5, 0.25}, {0, 0.5}, {0.5, 0.75}, {1, 1}, {5, 1}};
    for (const auto& r : rows) {
        EXPECT_DOUBLE_EQ(Air::lora_reception_probability(r.margin_db), r.probability)
            << "margin " << r.margin_db;
    }
}

// A link sweep over SF x bandwidth x level: 2 dB above the table every packet arrives,
// 2 dB below none does.
TEST(Sensitivity, LinkSweepAgainstTheTable_15_3) {
    for (const SensitivityRow& row : kSensitivity) {
        for (int sf = 6; sf <= 12; ++sf) {
            LoRaSettings s = lora(static_cast<std::uint8_t>(sf), row.bw);
            // SF6 is only received with an implicit header, so without this the SF6 rows would
            // fail at any level.
            s.implicit_header = sf == 6;
            // The table holds whole decibels, so the cast loses nothing. The 2 dB steps either
            // side lie beyond the 1 dB half-width of the waterfall, which makes both outcomes
            // certain whatever the seed.
            const int table = static_cast<int>(row.dbm[sf - 6]);
            Link link;
            EXPECT_TRUE(link.heard_at(s, kHf, table + 2)) << "SF" << sf << " " << row.bw;
            EXPECT_FALSE(link.heard_at(s, kHf, table - 2)) << "SF" << sf << " " << row.bw;
            // heard_at() starts with a fresh listener, so this loss belongs to the second, weaker
            // packet.
            EXPECT_EQ(link.listener.loss, LossReason::TooWeak);
        }
    }
}

// At the sensitivity itself about half the packets arrive, and which ones depends only
// on the seed.
TEST(Sensitivity, AtTheLimitLossIsRandomAndReproducible_15_3) {
    auto run = [](std::uint64_t seed) {
        // One Link serves all 200 packets, so its random sequence runs on from packet to packet. A
        // new Link per packet would restart the seed and repeat the same draw.
        Link link(seed);
        std::vector<bool> outcome;
        for (int i = 0; i < 200; ++i) {
            // -129 dBm is exactly the SF9, 125 kHz entry for the HF band: margin 0, probability
            // one half.
            outcome.push_back(link.heard_at(lora(9), kHf, -129));
        }
        return outcome;
    };
    const auto a = run(7);
    const auto b = run(7);
    const auto c = run(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    const auto heard = std::count(a.begin(), a.end(), true);
    // Out of 200 packets, 100 are expected with a standard deviation of about 7. The limits of 70
    // and 130 lie some four deviations away, so another seed or another order of draws should
    // still pass.
    EXPECT_GT(heard, 70);
    EXPECT_LT(heard, 130);
}

// ---------------------------------------------------------------- bandwidth codes (15.8)

TEST(Bandwidth, MatchedByCodeNeverByRoundedHertz_15_8) {
    // Exact, truncated and rounded figures for one bandwidth must give the same code: 7'812, 7'800
    // and 7'813 Hz are all code 0. A value that fits no entry, such as 100 kHz or 0, gives an
    // empty optional and not the nearest code.
    const struct {
        std::uint32_t hz;
        std::optional<int> code;
    } rows[] = {{7'812, 0},  {7'800, 0},   {7'813, 0},   {10'417, 1},  {10'400, 1},   {15'625, 2},
                {15'600, 2}, {20'833, 3},  {20'800, 3},  {31'250, 4},  {41'667, 5},   {41'700, 5},
                {62'500, 6}, {125'000, 7}, {250'000, 8}, {500'000, 9}, {100'000, {}}, {0, {}}};
    for (const auto& r : rows) {
        EXPECT_EQ(Air::lora_bandwidth_code(r.hz), r.code) << r.hz << " Hz";
    }
}

TEST(Bandwidth, NarrowBandwidthsLinkWhateverTheirRounding_15_8) {
    // The chip's 7.8/10.4/15.6/20.8/41.7 kHz against the figures a person would type.
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {7'813, 7'800}, {10'417, 10'400}, {15'625, 15'600}, {20'833, 20'800}, {41'667, 41'700}};
    for (const auto& [chip, typed] : pairs) {
        Link link;
        // The sender gets the typed figure and the receiver the chip's. lora() derives the LDRO
        // flag from each separately, but the two sides still agree: at SF7, 128 / 7'800 is 16.41
        // ms and 128 / 7'813 is 16.38 ms, both above the 16 ms limit.
        LoRaSettings tx = lora(7, typed);
        LoRaSettings rx = lora(7, chip);
        link.air.set_link_loss(link.tx_port, link.rx_port, 100.0);
        link.air.listen(link.rx_port, listen_to(rx, kLf));
        link.air.transmit(link.tx_port, link.packet(tx, kLf, 0));
        link.run_all();
        EXPECT_TRUE(link.listener.received) << chip << " Hz against " << typed << " Hz";
        // Both sides compute the same exact symbol time.
        EXPECT_EQ(Air::lora_symbol_time(tx), Air::lora_symbol_time(rx));
    }
}

// ---------------------------------------------------------------- frequency error (15.8)

TEST(FrequencyError, ToleratesAQuarterOfTheBandwidth_15_8) {
    // 470 MHz: +-25 % of 125 kHz is 31.25 kHz, 66.5 ppm between the two radios.
    const struct {
        // What counts is the difference between the two crystals. 30 and -30 are 60 ppm apart,
        // 28.2 kHz at 470 MHz, and still link; -40 and 30 are 70 ppm apart, 32.9 kHz, and do not.
        // 20 and 20 cancel out.
        double tx_ppm, rx_ppm;
        bool heard;
    } rows[] = {{0, 0, true},     {5, -5, true},    {30, -30, true},
                {40, -40, false}, {-40, 30, false}, {20, 20, true}};
    for (const auto& r : rows) {
        Link link;
        link.air.set_crystal_ppm(link.tx_port, r.tx_ppm);
        link.air.set_crystal_ppm(link.rx_port, r.rx_ppm);
        EXPECT_EQ(link.heard_at(lora(7), kLf, -80), r.heard) << r.tx_ppm << "/" << r.rx_ppm;
    }
    Link link;
    // NaN is refused when it is set, before it can reach a comparison, where every ordering test
    // against it would be false.
    EXPECT_THROW(link.air.set_crystal_ppm(link.tx_port, NAN), std::invalid_argument);
}

// ---------------------------------------------------------------- SNR estimate (15.1)

TEST(SnrEstimate, TrueBelowTenThenASoftCeilingUnderThirteen_15_1) {
    Random random(3);
    for (double snr : {-20.0, -7.5, 0.0, 5.25, 9.99}) {
        // Below 10 dB the estimate must be the true value to the last digit, with nothing drawn
        // from the generator showing in it.
        EXPECT_DOUBLE_EQ(Air::lora_snr_estimate_db(snr, random), snr) << snr;
    }
    // Each mean is compared with the one for the next weaker signal, starting from the 10 dB where
    // the estimate stops following the truth.
    double previous_mean = 10.0;
    for (double snr : {11.0, 15.0, 20.0, 40.0, 60.0}) {
        double sum = 0;
        for (int i = 0; i < 100; ++i) {
            const double e = Air::lora_snr_estimate_db(snr, random);
            EXPECT_GE(e, 9.5) << snr;
            EXPECT_LE(e, 13.0) << snr;
            sum += e;
        }
        // Rises with the signal but saturates: never the +31.75 dB the register holds.
        EXPECT_GE(sum / 100, previous_mean - 0.2) << snr;
        // The 0.2 dB allowance above is for scatter: near the ceiling, the means of two strong
        // signals are almost equal and may come out in either order.
        previous_mean = sum / 100;
    }
    EXPECT_GT(previous_mean, 12.0);
}

// ---------------------------------------------------------------- interference (15.7, 15.9)

TEST(Interference, RejectionPerSpreadingFactor_15_9) {
    Transmission victim;
    victim.modulation = Modulation::LoRa;
    Transmission other = victim;
    Transmission carrier;
    carrier.modulation = Modulation::ContinuousWave;
    const struct {
        std::uint8_t sf;
        // Rejection is how many dB stronger than the victim an interferer may be before it does
        // harm. An SF7 victim bears another spreading factor up to 8 dB stronger, but a carrier
        // only up to 5 dB.
        double other_sf_db, carrier_db;
    } rows[] = {{7, 8, 5}, {12, 25, 20}};
    for (const auto& r : rows) {
        victim.lora = lora(r.sf);
        other.lora = lora(r.sf == 7 ? 9 : 7);
        EXPECT_DOUBLE_EQ(Air::interference_rejection_db(victim, other), r.other_sf_db);
        EXPECT_DOUBLE_EQ(Air::interference_rejection_db(victim, carrier), r.carrier_db);
        // Against its own spreading factor the rejection is negative: the victim has to be 6 dB
        // stronger than the interferer, not merely equal to it.
        EXPECT_DOUBLE_EQ(Air::interference_rejection_db(victim, victim), -6.0);
    }
    // Rejection grows with the spreading factor.
    for (std::uint8_t sf = 7; sf < 12; ++sf) {
        victim.lora = lora(sf);
        Transmission next = victim;
        // Compares neighbours, SF7 with SF8 up to SF11 with SF12, so a dip anywhere in between
        // fails even though the end points are right.
        next.lora = lora(static_cast<std::uint8_t>(sf + 1));
        other.lora = lora(sf == 9 ? 10 : 9);
        EXPECT_LT(Air::interference_rejection_db(victim, carrier),
                  Air::interference_rejection_db(next, carrier));
    }
}

// Victim SF7 at -80 dBm; interferers start during its payload (after the header).
struct InterferenceCase {
    const char* name;
    std::vector<std::pair<Transmission, double>> interferers;  // signal, level dBm
    bool damaged;
};

// Power and end are left for the test to fill in, since both depend on the case's level and on the
// time the signal starts.
Transmission lora_signal(std::uint8_t sf) {
    Transmission t;
    t.modulation = Modulation::LoRa;
    t.frequency_hz = kLf;
    t.lora = lora(sf);
    t.payload.assign(20, 1);
    return t;
}
// A carrier has no length to compute an end from, and the test gives it none.
Transmission carrier_signal() {
    Transmission t;
    t.modulation = Modulation::ContinuousWave;
    t.frequency_hz = kLf;
    return t;
}

class Interference : public ::testing::TestWithParam<InterferenceCase> {};

TEST_P(Interference, InterferersAddAsPowers_15_7_15_9) {
    const InterferenceCase& c = GetParam();
    Scheduler scheduler;
    Air air(scheduler);
    Silent victim_port;
    Listener listener;
    // The victim is attached and transmits first, which is what makes it entry 0 of the air's log
    // further down.
    const int victim = air.attach(&victim_port, 0.0);
    const int rx = air.attach(&listener, 0.0);
    std::vector<std::unique_ptr<Silent>> jammers;
    const LoRaSettings s = lora(7);
    air.listen(rx, listen_to(s, kLf));
    Transmission v = lora_signal(7);
    v.power_dbm = 20;
    air.set_link_loss(victim, rx, 100.0);
    v.end = lora_time_on_air(v.lora, v.payload.size());
    air.transmit(victim, v);
    // One nanosecond past the victim's header, so the receiver is already committed to the packet.
    // The header end is read from the log, so the victim must have been transmitted before this
    // line.
    scheduler.advance_to(Air::lora_header_end(air.log()[0]) + 1);
    for (const auto& [signal, level] : c.interferers) {
        // The air is given a raw pointer to each jammer. Holding them through unique_ptr keeps
        // those addresses fixed when the vector grows.
        jammers.push_back(std::make_unique<Silent>());
        const int port = air.attach(jammers.back().get(), 0.0);
        air.set_link_loss(port, rx, 100.0);
        Transmission t = signal;
        t.power_dbm = static_cast<int>(level + 100);
        if (t.modulation != Modulation::ContinuousWave) {
            t.end = scheduler.now() + lora_time_on_air(t.lora, t.payload.size());
        }
        air.transmit(port, t);
    }
    // Stops at the first end reported, not at an empty queue. An SF7 interferer has the victim's
    // airtime but starts later, so the first end is the victim's and the listener is read before a
    // later end could overwrite it.
    while (!listener.ended) {
        scheduler.advance_to(*scheduler.next_event_time());
    }
    ASSERT_TRUE(listener.received) << c.name << ": a hit after the header still ends in RxDone";
    EXPECT_EQ(!listener.crc_ok, c.damaged) << c.name;
    EXPECT_EQ(listener.damage, c.damaged ? PayloadDamage::Collision : PayloadDamage::None)
        << c.name;
}

// The victim arrives at -80 dBm, so the limits are -86 dBm for the same spreading factor, -72 dBm
// for another and -75 dBm for a carrier. Each limit has a case on either side, 1 dB away.
INSTANTIATE_TEST_SUITE_P(
    Table, Interference,
    ::testing::Values(InterferenceCase{"same_sf_7db_weaker", {{lora_signal(7), -87}}, false},
                      InterferenceCase{"same_sf_5db_weaker", {{lora_signal(7), -85}}, true},
                      InterferenceCase{"sf9_7db_stronger", {{lora_signal(9), -73}}, false},
                      InterferenceCase{"sf9_9db_stronger", {{lora_signal(9), -71}}, true},
                      // Two of 6 dB each add to 9 dB: more than the 8 dB SF7 tolerates.
                      InterferenceCase{"two_sf9_6db_stronger",
                                       {{lora_signal(9), -74}, {lora_signal(10), -74}},
                                       true},
                      InterferenceCase{"carrier_4db_stronger", {{carrier_signal(), -76}}, false},
                      InterferenceCase{"carrier_6db_stronger", {{carrier_signal(), -74}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The jammer is SF8, which the SF7 receiver does not take: only its interference counts.
TEST(Collision, BeforeTheHeaderThePacketIsLost_15_7) {
    Link link;
    Silent other;
    const int jam = link.air.attach(&other, 0.0);
    link.air.set_link_loss(link.tx_port, link.rx_port, 100.0);
    link.air.set_link_loss(jam, link.rx_port, 100.0);
    link.air.listen(link.rx_port, listen_to(lora(7), kLf));
    // The victim arrives at -80 dBm and the jammer at -70 dBm. Those 10 dB are more than the 8 dB
    // an SF7 packet tolerates from another spreading factor.
    link.air.transmit(link.tx_port, link.packet(lora(7), kLf, 20));
    // An SF7 symbol at 125 kHz lasts 1.024 ms, so the hit comes about two symbols into the
    // preamble. The jammer's packet is built after this step so that its end counts from here.
    link.scheduler.advance_by(2 * kNsPerMs);  // inside the preamble
    link.air.transmit(jam, link.packet(lora(8), kLf, 30));
    link.run_all();
    EXPECT_FALSE(link.listener.received);
    EXPECT_EQ(link.listener.loss, LossReason::Collision);
}

// ---------------------------------------------------------------- LDRO (15.4)

TEST(LowDataRate, MismatchGivesTheHeaderButAFailingPayload_15_4) {
    for (bool tx_ldro : {false, true}) {
        for (bool rx_ldro : {false, true}) {
            Link link;
            // lora(12) would switch LDRO on for both sides, as the symbol lasts 32.8 ms. Both
            // flags are therefore set by hand to reach all four combinations.
            LoRaSettings tx = lora(12);
            LoRaSettings rx = lora(12);
            tx.low_data_rate_optimize = tx_ldro;
            rx.low_data_rate_optimize = rx_ldro;
            link.air.set_link_loss(link.tx_port, link.rx_port, 100.0);
            link.air.listen(link.rx_port, listen_to(rx, kLf));
            link.air.transmit(link.tx_port, link.packet(tx, kLf, 0));
            link.run_all();
            const bool match = tx_ldro == rx_ldro;
            // Received is expected in all four cases: a mismatch does not stop the header, it
            // shows only in the CRC and the damage.
            EXPECT_TRUE(link.listener.received) << tx_ldro << rx_ldro;
            EXPECT_EQ(link.listener.crc_ok, match) << tx_ldro << rx_ldro;
            EXPECT_EQ(link.listener.damage,
                      match ? PayloadDamage::None : PayloadDamage::LdroMismatch);
        }
    }
}

// ---------------------------------------------------------------- preamble lock (15.6)

TEST(PreambleLock, AReceiverCanJoinWhileFiveSymbolsRemain_15_6) {
    // Preamble of 8 symbols: joining after 3 leaves 5 (locks), after 4 leaves 4 (does not).
    for (int late_symbols : {0, 1, 3, 4, 6}) {
        Link link;
        const LoRaSettings s = lora(9);
        link.air.set_link_loss(link.tx_port, link.rx_port, 100.0);
        // Here the packet goes out before the receiver listens, the reverse of the other Link
        // tests. With late_symbols 0 both happen at the same instant and the whole preamble is
        // still available.
        link.air.transmit(link.tx_port, link.packet(s, kLf, 0));
        link.scheduler.advance_by(Nanos(late_symbols) * Air::lora_symbol_time(s));
        link.air.listen(link.rx_port, listen_to(s, kLf));
        link.run_all();
        const bool locks = 8 - late_symbols >= kLoraPreambleLockSymbols;
        // A receiver that does not lock must not even be told of a start. A late listener that got
        // the start but not the end would fail here.
        EXPECT_EQ(link.listener.starts, locks ? 1 : 0) << late_symbols;
        EXPECT_EQ(link.listener.received, locks) << late_symbols;
    }
}

// ---------------------------------------------------------------- SF6 (15.12)

TEST(Sf6, OnlyWithAnImplicitHeader_15_12) {
    for (bool implicit : {false, true}) {
        Link link;
        LoRaSettings s = lora(6);
        s.implicit_header = implicit;
        // The same settings go to both sides, so the explicit case fails because of SF6 itself and
        // not through a header mismatch.
        EXPECT_EQ(link.heard_at(s, kLf, -80), implicit) << implicit;
    }
}

// ---------------------------------------------------------------- path loss per link

TEST(LinkLoss, ALinkLossIsWhatItSays) {
    Scheduler scheduler;
    Air air(scheduler);
    Silent a, b, c;
    const int pa = air.attach(&a, 80.0);
    const int pb = air.attach(&b, 80.0);
    const int pc = air.attach(&c, 120.0);
    // Overrides the two 80 dB port losses for this pair alone and in both directions. Links
    // without a loss of their own keep the rule of the larger port loss.
    air.set_link_loss(pa, pb, 20.0);
    EXPECT_EQ(air.path_loss_db(pa, pb), 20.0);
    EXPECT_EQ(air.path_loss_db(pb, pa), 20.0);
    EXPECT_EQ(air.path_loss_db(pa, pc), 120.0);  // no link loss: the larger of the two
    // A port has no link to itself, and a negative loss would be a gain. Both are refused, not
    // clamped.
    EXPECT_THROW(air.set_link_loss(pa, pa, 10.0), std::invalid_argument);
    EXPECT_THROW(air.set_link_loss(pa, pb, -1.0), std::invalid_argument);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// ---------------------------------------------------------------- lock and capture (16.1, 16.2)

// Records every packet the air ends at a receiver, by transmission id.
class Journal : public AirPort {
  public:
    struct End {
        bool received = false;
        LossReason loss = LossReason::None;
        PayloadDamage damage = PayloadDamage::None;
        bool crc_ok = true;
        bool crc_on = true;
        double rssi_dbm = 0;
        double snr_db = 0;
        std::vector<std::uint8_t> sent;
        std::vector<std::uint8_t> payload;
    };
    void on_air_start(const Transmission&, double) override {}
    void on_air_end(const Reception& rx, bool got) override {
        // The braces fill End by position, so a field added or moved in End has to be added or
        // moved here as well. The payload as sent and as delivered are both copied, to be compared
        // after the transmission is gone.
        ends[rx.tx->id] = {got,         rx.loss,   rx.damage,      rx.crc_ok, rx.crc_on,
                           rx.rssi_dbm, rx.snr_db, rx.tx->payload, rx.payload};
    }
    // An id with no entry means that the receiver was told nothing of that packet's end. Use
    // count() or find() where that is allowed; at() throws.
    std::map<std::uint64_t, End> ends;
};

// A receiver and senders, each at the level it is given at the receiver.
struct Scene {
    explicit Scene(std::uint64_t seed = 1) : air(scheduler, seed) {
        rx = air.attach(&journal, 0.0);
    }
    // A sender whose packets arrive at `level_dbm` (sent at +14 dBm).
    int sender(double level_dbm) {
        senders.push_back(std::make_unique<Silent>());
        const int port = air.attach(senders.back().get(), 0.0);
        // Senders all transmit at +14 dBm, and their loss sets the level: -100 dBm needs 114 dB.
        // The loss is a double, so fractional levels are possible that a whole-dBm power could not
        // give.
        air.set_link_loss(port, rx, 14.0 - level_dbm);
        return port;
    }
    std::uint64_t send(int port, const LoRaSettings& s, std::vector<std::uint8_t> payload) {
        Transmission t;
        t.modulation = Modulation::LoRa;
        t.frequency_hz = kLf;
        t.power_dbm = 14;
        t.lora = s;
        // Must come before the move below, which takes the bytes out of payload and would leave no
        // dependable size to compute the airtime from.
        t.end = scheduler.now() + lora_time_on_air(s, payload.size());
        t.payload = std::move(payload);
        return air.transmit(port, t);
    }
    void run_all() {
        while (auto t = scheduler.next_event_time()) {
            scheduler.advance_to(*t);
        }
    }
    Scheduler scheduler;
    Air air;
    Journal journal;
    std::vector<std::unique_ptr<Silent>> senders;
    int rx = -1;
};

// SF9 at 470 MHz: a first packet, then a second one, wanted, `later` after it. Symbols of
// 4.096 ms: the first's preamble ends at 50.2 ms, its header at 83 ms.
struct LockCase {
    const char* name;
    double first_dbm;
    double second_dbm;
    // Counted from the start of the first packet, which goes out at time 0.
    Nanos later;
    std::uint8_t first_sync = 0x12;
    bool first_iq_inverted = false;
    Nanos listen_at = 0;  // the receiver starts listening then
    bool first_received = false;
    bool second_received = false;
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.name;
}

class Lock : public ::testing::TestWithParam<LockCase> {};

TEST_P(Lock, OnlyADetectedPreambleTakesTheReceiverAndAStrongerOneCapturesIt_16_1_16_2) {
    const LockCase& c = GetParam();
    Scene scene;
    const int first = scene.sender(c.first_dbm);
    const int second = scene.sender(c.second_dbm);
    const LoRaSettings s = lora(9);
    // The first sender uses these settings and may differ from the receiver in sync word or IQ.
    // The second always uses the receiver's own.
    LoRaSettings other = s;
    other.sync_word = c.first_sync;
    other.iq_inverted = c.first_iq_inverted;
    if (c.listen_at == 0) {
        scene.air.listen(scene.rx, listen_to(s, kLf));
    } else {
        // The callbacks here and below capture by reference. They run inside run_all(), while
        // scene, s and b are still in scope.
        scene.scheduler.post(c.listen_at, [&] { scene.air.listen(scene.rx, listen_to(s, kLf)); });
    }
    // Long enough to be on the air still when the second one starts.
    const std::uint64_t a = scene.send(first, other, std::vector<std::uint8_t>(30, 'i'));
    // Filled in only when the posted send runs. Its value must not be read before run_all()
    // returns.
    std::uint64_t b = 0;
    scene.scheduler.post(c.later, [&] { b = scene.send(second, s, {'w'}); });
    scene.run_all();
    const auto& ends = scene.journal.ends;
    // The first packet may have no entry at all if the receiver never took it, so count() guards
    // at(). "Received" here means received with a good CRC: a packet destroyed after its header
    // counts as not received.
    EXPECT_EQ(ends.count(a) != 0 && ends.at(a).received && ends.at(a).crc_ok, c.first_received)
        << c.name;
    // The second packet must have an end reported even when it is lost; a receiver busy with
    // another packet is no reason for silence.
    ASSERT_EQ(ends.count(b), 1u) << c.name;
    EXPECT_EQ(ends.at(b).received && ends.at(b).crc_ok, c.second_received) << c.name;
}

// 2^9 / 125 kHz = 512 / 125'000 s = 4.096 ms, the symbol time of the lora(9) used in the Lock
// cases.
constexpr Nanos kSf9Symbol = 4'096'000;

INSTANTIATE_TEST_SUITE_P(
    Table, Lock,
    ::testing::Values(
        // Undetectable earlier packets never take the receiver; they are only interference.
        LockCase{"earlier_far_below_noise", -286, -100, 120 * kNsPerMs, 0x12, false, 0, false,
                 true},
        LockCase{"earlier_other_sync_word", -110, -100, 120 * kNsPerMs, 0x34, false, 0, false,
                 true},
        LockCase{"earlier_inverted_iq", -110, -100, 120 * kNsPerMs, 0x12, true, 0, false, true},
        LockCase{"earlier_before_listening", -110, -100, 120 * kNsPerMs, 0x12, false,
                 4 * kSf9Symbol + 1, false, true},
        LockCase{"earlier_too_weak", -140, -100, 20 * kNsPerMs, 0x12, false, 0, false, true},
        // Capture: stronger by 6 dB during the first's preamble or header.
        LockCase{"later_10db_stronger_quarter_symbol", -110, -100, kSf9Symbol / 4, 0x12, false, 0,
                 false, true},
        LockCase{"later_10db_stronger_in_header", -110, -100, 60 * kNsPerMs, 0x12, false, 0, false,
                 true},
        LockCase{"later_6db_stronger", -106, -100, 10 * kNsPerMs, 0x12, false, 0, false, true},
        LockCase{"later_4db_stronger_both_lost", -104, -100, 10 * kNsPerMs, 0x12, false, 0, false,
                 false},
        LockCase{"later_10db_weaker", -90, -100, 10 * kNsPerMs, 0x12, false, 0, true, false},
        // Past the first's header the receiver is busy: the later one is lost, and a strong
        // one destroys the first's payload.
        LockCase{"later_10db_stronger_after_header", -110, -100, 90 * kNsPerMs, 0x12, false, 0,
                 false, false},
        LockCase{"later_10db_weaker_after_header", -90, -100, 90 * kNsPerMs, 0x12, false, 0, true,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lock, APacketDestroyedAfterTheHeaderStillEndsInRxDoneWithACrcError_16_2) {
    Scene scene;
    const int first = scene.sender(-110);
    const int second = scene.sender(-100);
    scene.air.listen(scene.rx, listen_to(lora(9), kLf));
    const std::uint64_t a = scene.send(first, lora(9), {1, 2, 3});
    // 90 ms is past the first packet's header, which ends at 83 ms, so the stronger packet can no
    // longer capture the receiver. It only ruins the payload being received.
    scene.scheduler.advance_to(90 * kNsPerMs);
    scene.send(second, lora(9), {4});
    scene.run_all();
    const Journal::End& end = scene.journal.ends.at(a);
    EXPECT_TRUE(end.received);
    EXPECT_FALSE(end.crc_ok);
    EXPECT_EQ(end.damage, PayloadDamage::Collision);
}

// ---------------------------------------------------------------- what is delivered (16.3)

struct DeliveryCase {
    const char* name;
    bool crc_on;
    // The receiver stays with lora(9), whose 4.096 ms symbols leave LDRO off, so true here means a
    // mismatch.
    bool tx_ldro;
    bool collision;  // an equal packet of the same SF after the header
    PayloadDamage damage;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.name;
}

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, WhatWasDemodulatedNotWhatWasSent_16_3) {
    const DeliveryCase& c = GetParam();
    const std::vector<std::uint8_t> sent = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                            'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    // Replays the whole scene from nothing with a given seed. Calling it again with the same seed
    // must give the same bytes, which the last checks rely on.
    auto run = [&](std::uint64_t seed) {
        Scene scene(seed);
        const int wanted = scene.sender(-100);
        const int other = scene.sender(-100);
        LoRaSettings s = lora(9);
        s.crc_on = c.crc_on;
        LoRaSettings tx = s;
        tx.low_data_rate_optimize = c.tx_ldro;
        scene.air.listen(scene.rx, listen_to(s, kLf));
        const std::uint64_t id = scene.send(wanted, tx, sent);
        if (c.collision) {
            // The wanted packet's header ends at 83 ms, so at 100 ms some payload has already
            // arrived intact. The other packet is just as long and starts later, so it overlaps
            // the wanted one right to its end.
            scene.scheduler.advance_to(100 * kNsPerMs);
            scene.send(other, s, std::vector<std::uint8_t>(sent.rbegin(), sent.rend()));
        }
        scene.run_all();
        return scene.journal.ends.at(id);
    };
    const Journal::End end = run(1);
    ASSERT_TRUE(end.received) << c.name;
    EXPECT_EQ(end.damage, c.damage) << c.name;
    EXPECT_EQ(end.crc_on, c.crc_on) << c.name;
    // crc_ok tells whether the payload is intact, even with the CRC off. In collision_crc_off both
    // crc_on and crc_ok are false, and it takes crc_on to know that the packet carried no check.
    EXPECT_EQ(end.crc_ok, c.damage == PayloadDamage::None) << c.name;
    ASSERT_EQ(end.payload.size(), sent.size()) << c.name;
    if (c.damage == PayloadDamage::None) {
        EXPECT_EQ(end.payload, sent) << c.name;
        return;
    }
    EXPECT_NE(end.payload, sent) << c.name;
    // The first and last bytes locate the damage. A collision spares the front and spoils the
    // back, while an LDRO mismatch spoils both ends.
    EXPECT_NE(end.payload.back(), sent.back()) << c.name << ": the damage lasts to the end";
    if (c.damage == PayloadDamage::LdroMismatch) {
        EXPECT_NE(end.payload.front(), sent.front()) << c.name << ": nothing after the header";
    } else {
        EXPECT_EQ(end.payload.front(), sent.front()) << c.name << ": intact before the hit";
    }
    EXPECT_EQ(run(1).payload, end.payload) << c.name << ": the same seed, the same bytes";
    EXPECT_NE(run(2).payload, end.payload) << c.name << ": drawn from the seed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Delivery,
    ::testing::Values(
        DeliveryCase{"intact", false, false, false, PayloadDamage::None},
        DeliveryCase{"collision_crc_off", false, false, true, PayloadDamage::Collision},
        DeliveryCase{"collision_crc_on", true, false, true, PayloadDamage::Collision},
        DeliveryCase{"ldro_mismatch_crc_off", false, true, false, PayloadDamage::LdroMismatch},
        DeliveryCase{"ldro_mismatch_crc_on", true, true, false, PayloadDamage::LdroMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- header mode (16.5)

struct HeaderCase {
    const char* name;
    bool tx_implicit;
    std::uint8_t tx_cr;
    bool rx_implicit;
    std::uint8_t rx_cr;
    std::uint16_t rx_length;  // implicit receiver's RegPayloadLength
    bool received;
    PayloadDamage damage;
    // Bytes from this index on must differ from what was sent, as far as the sent packet reaches.
    std::size_t intact;  // lead bytes as sent
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderMode : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderMode, TheReceiverFramesThePacketWithItsOwnSettings_16_5) {
    const HeaderCase& c = GetParam();
    Scene scene;
    const int sender = scene.sender(-100);
    LoRaSettings tx = lora(9);
    tx.implicit_header = c.tx_implicit;
    tx.coding_rate = c.tx_cr;
    LoRaSettings rx = lora(9);
    rx.implicit_header = c.rx_implicit;
    rx.coding_rate = c.rx_cr;
    ListenSettings l = listen_to(rx, kLf);
    // Matters for an implicit receiver, which has no header to read the length from. The explicit
    // cases leave it at 0.
    l.payload_length = c.rx_length;
    scene.air.listen(scene.rx, l);
    const std::vector<std::uint8_t> sent = {10, 20, 30, 40, 50, 60};
    const std::uint64_t id = scene.send(sender, tx, sent);
    scene.run_all();
    const Journal::End& end = scene.journal.ends.at(id);
    ASSERT_EQ(end.received, c.received) << c.name;
    // An explicit receiver looks for a header that an implicit packet does not carry, so the
    // packet is lost and there is no payload to compare.
    if (!c.received) {
        EXPECT_EQ(end.loss, LossReason::HeaderError) << c.name;
        return;
    }
    EXPECT_EQ(end.damage, c.damage) << c.name;
    EXPECT_EQ(end.crc_ok, c.damage == PayloadDamage::None) << c.name;
    // An implicit receiver delivers its own configured length: 4 set against 6 sent gives 4 bytes,
    // and 9 gives 9. Otherwise the length is that of the packet.
    const std::size_t length = c.rx_implicit && c.rx_length != 0 ? c.rx_length : sent.size();
    ASSERT_EQ(end.payload.size(), length) << c.name;
    for (std::size_t i = 0; i < length; ++i) {
        if (i < c.intact) {
            EXPECT_EQ(end.payload[i], sent[i]) << c.name << " byte " << i;
        } else if (i < sent.size()) {
            EXPECT_NE(end.payload[i], sent[i]) << c.name << " byte " << i;
        }
    }
}

// Coding rates may differ when the packet has an explicit header (1 against 4 in explicit_both)
// but not when both sides are implicit. A wrong length alone leaves the overlapping bytes intact
// and still counts as a format mismatch.
INSTANTIATE_TEST_SUITE_P(Table, HeaderMode,
                         ::testing::Values(HeaderCase{"explicit_both", false, 1, false, 4, 0, true,
                                                      PayloadDamage::None, 6},
                                           HeaderCase{"implicit_both", true, 4, true, 4, 6, true,
                                                      PayloadDamage::None, 6},
                                           HeaderCase{"implicit_receiver_explicit_packet", false, 1,
                                                      true, 4, 6, true,
                                                      PayloadDamage::FormatMismatch, 0},
                                           HeaderCase{"implicit_other_coding_rate", true, 1, true,
                                                      4, 6, true, PayloadDamage::FormatMismatch, 0},
                                           HeaderCase{"implicit_shorter_length", true, 1, true, 1,
                                                      4, true, PayloadDamage::FormatMismatch, 4},
                                           HeaderCase{"implicit_longer_length", true, 1, true, 1, 9,
                                                      true, PayloadDamage::FormatMismatch, 6},
                                           HeaderCase{"explicit_receiver_implicit_packet", true, 1,
                                                      false, 1, 0, false, PayloadDamage::None, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- SNR and RSSI (16.4)

TEST(Interference, PacketSnrIsSignalOverNoisePlusInterference_16_4) {
    Scene scene;
    const int jammer = scene.sender(-86);
    const int wanted = scene.sender(-100);
    scene.air.listen(scene.rx, listen_to(lora(9), kLf));
    // 200 bytes keep the jammer on the air for the whole of the one-byte SF9 packet. If it ended
    // sooner, the interference would not last through the reception.
    scene.send(jammer, lora(7), std::vector<std::uint8_t>(200, 0xAA));
    scene.scheduler.advance_by(10 * kNsPerMs);
    const std::uint64_t id = scene.send(wanted, lora(9), {'w'});
    scene.run_all();
    const Journal::End& end = scene.journal.ends.at(id);
    ASSERT_TRUE(end.received) << "SF7 14 dB stronger is within SF9's 15 dB rejection";
    EXPECT_TRUE(end.crc_ok);
    // The jammer at -86 dBm far outweighs the thermal noise, so the ratio is close to -100 - (-86)
    // = -14 dB. The tolerance takes in the small share of the noise.
    EXPECT_NEAR(end.snr_db, -14.0, 0.1);
    EXPECT_DOUBLE_EQ(end.rssi_dbm, -100.0) << "the packet's own level";
}

TEST(Interference, RssiIsThePowerSumInTheBand_16_4) {
    struct Row {
        const char* name;
        std::vector<std::pair<double, std::uint32_t>> signals;  // level, carrier
        double expected;
    };
    const double noise = Air::noise_floor_dbm(125'000);
    // Powers add in milliwatts, not in dB: two signals of -100 dBm make 2 * 10^-10 mW, or -97 dBm,
    // and the noise is added on top.
    const double two = 10 * std::log10(2 * std::pow(10.0, -10.0) + std::pow(10.0, noise / 10));
    for (const Row& r :
         {Row{"none", {}, noise}, Row{"two_equal", {{-100, kLf}, {-100, kLf}}, two},
          Row{"one_outside",
              {{-100, kLf}, {-100, kLf + 200'000}},
              10 * std::log10(std::pow(10.0, -10.0) + std::pow(10.0, noise / 10))},
          // 125 kHz wide, half of it inside.
          Row{"half_inside",
              {{-97, kLf + 62'500}},
              10 * std::log10(0.5 * std::pow(10.0, -9.7) + std::pow(10.0, noise / 10))}}) {
        // A fresh scene per row keeps the clock at 0, so an airtime can serve directly as the end,
        // and no signal of an earlier row is still on the air.
        Scene scene;
        for (const auto& [level, carrier] : r.signals) {
            Transmission t;
            t.modulation = Modulation::LoRa;
            t.frequency_hz = carrier;
            t.power_dbm = 14;
            t.lora = lora(9);
            t.payload = {1};
            t.end = lora_time_on_air(t.lora, 1);
            scene.air.transmit(scene.sender(level), t);
        }
        // Read without advancing the clock, while all the row's signals are on the air. In
        // half_inside the signal spans kLf to kLf + 125 kHz and the band reaches kLf + 62.5 kHz,
        // so half its power counts and -97 dBm reads as -100. In one_outside the second signal
        // starts 137.5 kHz away and adds nothing.
        EXPECT_NEAR(scene.air.rssi_dbm(scene.rx, kLf, 125'000), r.expected, 0.05) << r.name;
    }
}

// ---------------------------------------------------------------- FSK (16.6, 16.10)

struct FskCase {
    const char* name;
    std::uint32_t rx_bw_hz;  // 0: a filter fitted to the signal
    std::uint32_t afc_bw_hz;
    double sender_ppm;  // 10 ppm: 4.7 kHz off at 470 MHz
    std::uint32_t rx_fdev_hz;
    std::uint32_t tx_fdev_hz;
    bool rx_variable;
    bool tx_variable;
    double level_dbm;
    bool received;
    // Compared only for packets that are received; in the other rows it has no effect.
    bool crc_ok;
};

void PrintTo(const FskCase& c, std::ostream* os) {
    *os << c.name;
}

class FskReceiver : public ::testing::TestWithParam<FskCase> {};

TEST_P(FskReceiver, FilterDeviationAndFormatAsTheChip_16_6_16_7) {
    const FskCase& c = GetParam();
    Scene scene;
    const int sender = scene.sender(c.level_dbm);
    scene.air.set_crystal_ppm(sender, c.sender_ppm);
    ListenSettings l;
    l.modulation = Modulation::Fsk;
    l.frequency_hz = kLf;
    l.fsk.fdev_hz = c.rx_fdev_hz;
    l.fsk.variable_length = c.rx_variable;
    l.fsk_rx_bandwidth_hz = c.rx_bw_hz;
    l.fsk_afc_bandwidth_hz = c.afc_bw_hz;
    // A fixed-length receiver has to be told the size, here the 4 bytes that are sent. A
    // variable-length one is left at 0.
    l.payload_length = c.rx_variable ? 0 : 4;
    scene.air.listen(scene.rx, l);
    Transmission t;
    t.modulation = Modulation::Fsk;
    t.frequency_hz = kLf;
    t.power_dbm = 14;
    t.fsk.fdev_hz = c.tx_fdev_hz;
    t.fsk.variable_length = c.tx_variable;
    t.payload = {1, 2, 3, 4};
    t.end = fsk_time_on_air(t.fsk, t.payload.size());
    const std::uint64_t id = scene.air.transmit(sender, t);
    scene.run_all();
    const auto it = scene.journal.ends.find(id);
    // A packet the receiver did not take may have no entry or an entry marked as not received.
    // Both count as not received here.
    const bool received = it != scene.journal.ends.end() && it->second.received;
    EXPECT_EQ(received, c.received) << c.name;
    if (received && c.received) {
        EXPECT_EQ(it->second.crc_ok, c.crc_ok) << c.name;
        // A packet with the wrong length format is still received, but its bytes must differ from
        // those sent as well as its CRC fail.
        EXPECT_EQ(it->second.payload == t.payload, c.crc_ok) << c.name;
    }
}

// Filter widths are single-sided. With tones 5 kHz either side of the carrier, 6.25 kHz holds them
// and 3.9 kHz does not. An offset of 4.7 kHz puts one tone at 9.7 kHz, outside 7.8 kHz. At 250 kHz
// the noise is -111 dBm, so -105 dBm gives 6 dB, too little, and -100 dBm gives 11 dB, enough. A 6
// kHz deviation passes a 5 kHz receiver, but a tenfold difference in either direction does not.
INSTANTIATE_TEST_SUITE_P(
    Table, FskReceiver,
    ::testing::Values(
        // 4.8 kb/s, 5 kHz: Carson 14.8 kHz.
        FskCase{"rxbw_10k4_holds_it", 10'417, 0, 0, 5'000, 5'000, true, true, -110, true, true},
        // Both tones inside; a sixth of the signal's band cut off, 0.7 dB.
        FskCase{"rxbw_6k3_holds_it", 6'250, 0, 0, 5'000, 5'000, true, true, -110, true, true},
        FskCase{"rxbw_3k9_cuts_it", 3'906, 0, 0, 5'000, 5'000, true, true, -90, false, false},
        FskCase{"rxbw_10k4_cuts_50k_deviation", 10'417, 0, 0, 50'000, 50'000, true, true, -90,
                false, false},
        FskCase{"rxbw_62k5_holds_50k_deviation", 62'500, 0, 0, 50'000, 50'000, true, true, -90,
                true, true},
        // Noise over 2 x 250 kHz: -111 dBm, 9 dB needed.
        FskCase{"rxbw_250k_at_minus_105", 250'000, 0, 0, 5'000, 5'000, true, true, -105, false,
                false},
        FskCase{"rxbw_250k_at_minus_100", 250'000, 0, 0, 5'000, 5'000, true, true, -100, true,
                true},
        // The carrier offset eats into the filter, unless AFC removes it.
        FskCase{"offset_outside_7k8", 7'812, 0, 10, 5'000, 5'000, true, true, -90, false, false},
        FskCase{"offset_corrected_by_afc", 7'812, 10'417, 10, 5'000, 5'000, true, true, -90, true,
                true},
        FskCase{"deviation_50k_to_5k_receiver", 250'000, 0, 0, 5'000, 50'000, true, true, -90,
                false, false},
        FskCase{"deviation_5k_to_50k_receiver", 250'000, 0, 0, 50'000, 5'000, true, true, -90,
                false, false},
        FskCase{"deviation_6k_to_5k_receiver", 0, 0, 0, 5'000, 6'000, true, true, -90, true, true},
        FskCase{"variable_to_fixed_receiver", 0, 0, 0, 5'000, 5'000, false, true, -90, true, false},
        FskCase{"fixed_to_variable_receiver", 0, 0, 0, 5'000, 5'000, true, false, -90, true, false},
        FskCase{"fixed_both", 0, 0, 0, 5'000, 5'000, false, false, -90, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FskReceiver, LossRisesOverATwoDecibelWaterfall_16_10) {
    // A fitted filter at 4.8 kb/s and 5 kHz: Carson 14.8 kHz, noise -126.3 dBm, 9 dB needed.
    const double limit = Air::noise_floor_dbm(14'800) + Air::fsk_snr_limit_db();
    // 1.5 dB either side is beyond the 1 dB half-width of the waterfall, so none or all 200 must
    // arrive. At the limit 100 are expected, and 60 to 140 leaves room for chance.
    for (const auto& [offset, low, high] :
         {std::tuple{-1.5, 0, 0}, std::tuple{0.0, 60, 140}, std::tuple{1.5, 200, 200}}) {
        int heard = 0;
        Scene scene;
        // The level given here does not matter: the link loss is set again below, once the wanted
        // level is known.
        const int sender = scene.sender(0);
        ListenSettings l;
        l.modulation = Modulation::Fsk;
        l.frequency_hz = kLf;
        scene.air.listen(scene.rx, l);
        scene.air.set_link_loss(sender, scene.rx, 14.0 - (limit + offset));
        for (int i = 0; i < 200; ++i) {
            Transmission t;
            t.modulation = Modulation::Fsk;
            t.frequency_hz = kLf;
            t.power_dbm = 14;
            t.payload = {1};
            // The scene's clock runs on through all 200 packets, so each end must be counted from
            // the current time.
            t.end = scene.scheduler.now() + fsk_time_on_air(t.fsk, 1);
            const std::uint64_t id = scene.air.transmit(sender, t);
            scene.run_all();
            // at() requires an end to be reported for the lost packets too, and throws if one has
            // no entry.
            heard += scene.journal.ends.at(id).received ? 1 : 0;
        }
        EXPECT_GE(heard, low) << offset;
        EXPECT_LE(heard, high) << offset;
    }
}

// ---------------------------------------------------------------- band limits (16.10)

TEST(BandLimits, NoWideLoRaInTheLowBandAndNothingBelowTheChipsBest_16_10) {
    // A band below the 470 MHz used elsewhere. There 250 and 500 kHz are unsupported, and a link
    // at those bandwidths must fail even at -100 dBm, far above the sensitivity.
    constexpr std::uint32_t k169 = 169'000'000;
    for (const std::uint32_t bw : {125'000u, 250'000u, 500'000u}) {
        Link link;
        EXPECT_EQ(link.heard_at(lora(9, bw), k169, -100), bw == 125'000) << bw;
        EXPECT_EQ(Air::lora_bandwidth_supported(bw, k169), bw == 125'000) << bw;
        EXPECT_TRUE(Air::lora_bandwidth_supported(bw, kLf)) << bw;
    }
    // SF12 at 7.8 kHz in the LF band: the table rule gives -149 dBm; the chip's best is -148.
    EXPECT_DOUBLE_EQ(Air::lora_sensitivity_dbm(12, 7'812, kLf), -148.0);
    // The HF rule also lands just past the limit: -136 - 10 * log10(125'000 / 7'812) is about
    // -148.04 dBm, so this too must come out as exactly -148.
    EXPECT_DOUBLE_EQ(Air::lora_sensitivity_dbm(12, 7'812, kHf), -148.0);
    Link link;
    // 1 dB below the limited sensitivity the reception probability is 0, so the result does not
    // depend on the seed. With the table rule's -149 dBm the same packet would get through about
    // half the time.
    EXPECT_FALSE(link.heard_at(lora(12, 7'812), kLf, -149));
}

}  // namespace
}  // namespace sim
