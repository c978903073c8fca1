// Link physics of the air against the chip's published behaviour (chip-facts 15): the
// sensitivity table and its waterfall, bandwidth codes, the demodulator's SNR estimate,
// interference between spreading factors and from carriers, collisions after the header,
// low data rate optimisation, preamble lock, crystal error, and path loss per link.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/peer.h"

namespace sim {
namespace {

constexpr std::uint32_t kLf = 470'000'000;
constexpr std::uint32_t kHf = 868'000'000;

// Records what the air delivers.
class Listener : public AirPort {
  public:
    void on_air_start(const Transmission&, double) override { ++starts; }
    void on_air_end(const Reception& rx, bool got) override {
        received = got;
        ended = true;
        crc_ok = rx.crc_ok;
        damage = rx.damage;
        loss = rx.loss;
        snr_db = rx.snr_db;
        reported_snr_db = rx.reported_snr_db;
    }
    int starts = 0;
    bool ended = false;
    bool received = false;
    bool crc_ok = true;
    PayloadDamage damage = PayloadDamage::None;
    LossReason loss = LossReason::None;
    double snr_db = 0;
    double reported_snr_db = 0;
};

class Silent : public AirPort {
  public:
    void on_air_start(const Transmission&, double) override {}
    void on_air_end(const Reception&, bool) override {}
};

LoRaSettings lora(std::uint8_t sf, std::uint32_t bw = 125'000) {
    LoRaSettings s;
    s.spreading_factor = sf;
    s.bandwidth_hz = bw;
    s.low_data_rate_optimize = (Nanos(1) << sf) * kNsPerS / bw > 16 * kNsPerMs;
    return s;
}

ListenSettings listen_to(const LoRaSettings& s, std::uint32_t freq) {
    ListenSettings l;
    l.modulation = Modulation::LoRa;
    l.frequency_hz = freq;
    l.lora = s;
    return l;
}

// One transmitter and one listener on a fresh air.
struct Link {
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
        t.end = scheduler.now() + lora_time_on_air(s, bytes);
        return t;
    }
    void run_all() {
        while (auto t = scheduler.next_event_time()) {
            scheduler.advance_to(*t);
        }
    }
    // Sends one packet at `level_dbm` at the listener (path loss 100 dB) and runs it out.
    bool heard_at(const LoRaSettings& s, std::uint32_t freq, int level_dbm) {
        air.set_link_loss(tx_port, rx_port, 100.0);
        air.listen(rx_port, listen_to(s, freq));
        listener = Listener{};
        air.transmit(tx_port, packet(s, freq, level_dbm + 100));
        run_all();
        return listener.received;
    }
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
    EXPECT_THROW(Air::lora_sensitivity_dbm(5, 125'000, kHf), std::invalid_argument);
}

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
            s.implicit_header = sf == 6;
            const int table = static_cast<int>(row.dbm[sf - 6]);
            Link link;
            EXPECT_TRUE(link.heard_at(s, kHf, table + 2)) << "SF" << sf << " " << row.bw;
            EXPECT_FALSE(link.heard_at(s, kHf, table - 2)) << "SF" << sf << " " << row.bw;
            EXPECT_EQ(link.listener.loss, LossReason::TooWeak);
        }
    }
}

// At the sensitivity itself about half the packets arrive, and which ones depends only
// on the seed.
TEST(Sensitivity, AtTheLimitLossIsRandomAndReproducible_15_3) {
    auto run = [](std::uint64_t seed) {
        Link link(seed);
        std::vector<bool> outcome;
        for (int i = 0; i < 200; ++i) {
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
    EXPECT_GT(heard, 70);
    EXPECT_LT(heard, 130);
}

// ---------------------------------------------------------------- bandwidth codes (15.8)

TEST(Bandwidth, MatchedByCodeNeverByRoundedHertz_15_8) {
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
    EXPECT_THROW(link.air.set_crystal_ppm(link.tx_port, NAN), std::invalid_argument);
}

// ---------------------------------------------------------------- SNR estimate (15.1)

TEST(SnrEstimate, TrueBelowTenThenASoftCeilingUnderThirteen_15_1) {
    Random random(3);
    for (double snr : {-20.0, -7.5, 0.0, 5.25, 9.99}) {
        EXPECT_DOUBLE_EQ(Air::lora_snr_estimate_db(snr, random), snr) << snr;
    }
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
        double other_sf_db, carrier_db;
    } rows[] = {{7, 8, 5}, {12, 25, 20}};
    for (const auto& r : rows) {
        victim.lora = lora(r.sf);
        other.lora = lora(r.sf == 7 ? 9 : 7);
        EXPECT_DOUBLE_EQ(Air::interference_rejection_db(victim, other), r.other_sf_db);
        EXPECT_DOUBLE_EQ(Air::interference_rejection_db(victim, carrier), r.carrier_db);
        EXPECT_DOUBLE_EQ(Air::interference_rejection_db(victim, victim), -6.0);
    }
    // Rejection grows with the spreading factor.
    for (std::uint8_t sf = 7; sf < 12; ++sf) {
        victim.lora = lora(sf);
        Transmission next = victim;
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

Transmission lora_signal(std::uint8_t sf) {
    Transmission t;
    t.modulation = Modulation::LoRa;
    t.frequency_hz = kLf;
    t.lora = lora(sf);
    t.payload.assign(20, 1);
    return t;
}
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
    scheduler.advance_to(Air::lora_header_end(air.log()[0]) + 1);
    for (const auto& [signal, level] : c.interferers) {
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
    while (!listener.ended) {
        scheduler.advance_to(*scheduler.next_event_time());
    }
    ASSERT_TRUE(listener.received) << c.name << ": a hit after the header still ends in RxDone";
    EXPECT_EQ(!listener.crc_ok, c.damaged) << c.name;
    EXPECT_EQ(listener.damage, c.damaged ? PayloadDamage::Collision : PayloadDamage::None)
        << c.name;
}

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

TEST(Collision, BeforeTheHeaderThePacketIsLost_15_7) {
    Link link;
    Silent other;
    const int jam = link.air.attach(&other, 0.0);
    link.air.set_link_loss(link.tx_port, link.rx_port, 100.0);
    link.air.set_link_loss(jam, link.rx_port, 100.0);
    link.air.listen(link.rx_port, listen_to(lora(7), kLf));
    link.air.transmit(link.tx_port, link.packet(lora(7), kLf, 20));
    link.scheduler.advance_by(2 * kNsPerMs);  // inside the preamble
    link.air.transmit(jam, link.packet(lora(7), kLf, 30));
    link.run_all();
    EXPECT_FALSE(link.listener.received);
    EXPECT_EQ(link.listener.loss, LossReason::Collision);
}

// ---------------------------------------------------------------- LDRO (15.4)

TEST(LowDataRate, MismatchGivesTheHeaderButAFailingPayload_15_4) {
    for (bool tx_ldro : {false, true}) {
        for (bool rx_ldro : {false, true}) {
            Link link;
            LoRaSettings tx = lora(12);
            LoRaSettings rx = lora(12);
            tx.low_data_rate_optimize = tx_ldro;
            rx.low_data_rate_optimize = rx_ldro;
            link.air.set_link_loss(link.tx_port, link.rx_port, 100.0);
            link.air.listen(link.rx_port, listen_to(rx, kLf));
            link.air.transmit(link.tx_port, link.packet(tx, kLf, 0));
            link.run_all();
            const bool match = tx_ldro == rx_ldro;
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
        link.air.transmit(link.tx_port, link.packet(s, kLf, 0));
        link.scheduler.advance_by(Nanos(late_symbols) * Air::lora_symbol_time(s));
        link.air.listen(link.rx_port, listen_to(s, kLf));
        link.run_all();
        const bool locks = 8 - late_symbols >= kLoraPreambleLockSymbols;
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
    air.set_link_loss(pa, pb, 20.0);
    EXPECT_EQ(air.path_loss_db(pa, pb), 20.0);
    EXPECT_EQ(air.path_loss_db(pb, pa), 20.0);
    EXPECT_EQ(air.path_loss_db(pa, pc), 120.0);  // no link loss: the larger of the two
    EXPECT_THROW(air.set_link_loss(pa, pa, 10.0), std::invalid_argument);
    EXPECT_THROW(air.set_link_loss(pa, pb, -1.0), std::invalid_argument);
}

}  // namespace
}  // namespace sim
