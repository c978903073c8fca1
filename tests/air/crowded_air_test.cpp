// The air finds the radios and signals near a frequency through indexes. These tests pin
// down that the lookups never leave out a radio or a signal the link rules would count:
// edge layouts with known outcomes, and random layouts judged twice, once with lookups
// as narrow as the layout allows and once with lookups that take in every radio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/peer.h"
#include "support/link.h"

namespace sim {
namespace {

constexpr std::uint32_t kFreq = 470'000'000;

// Writes what the air tells a radio into a journal shared by all radios, in call order.
class JournalPort : public AirPort {
  public:
    JournalPort(Scheduler& s, std::vector<std::string>& journal, int name)
        : scheduler_(s), journal_(journal), name_(name) {}
    void on_air_start(const Transmission& tx, double rssi_dbm) override {
        add("start tx" + std::to_string(tx.id) + " rssi " + exact(rssi_dbm));
        ++starts;
    }
    void on_air_end(const Reception& rx, bool received) override {
        add("end tx" + std::to_string(rx.tx->id) + (received ? " received" : " lost") + " " +
            to_string(rx.loss) + ", " + to_string(rx.damage) + " snr " + exact(rx.snr_db) +
            " reported " + exact(rx.reported_snr_db));
        received ? ++receptions : ++losses;
    }
    static std::string exact(double v) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", v);
        return text;
    }
    int starts = 0;
    int receptions = 0;
    int losses = 0;

  private:
    void add(const std::string& what) {
        journal_.push_back(std::to_string(scheduler_.now()) + " port" + std::to_string(name_) +
                           " " + what);
    }
    Scheduler& scheduler_;
    std::vector<std::string>& journal_;
    int name_;
};

void run_until(Scheduler& scheduler, Nanos t) {
    while (auto next = scheduler.next_event_time()) {
        if (*next > t) {
            break;
        }
        scheduler.advance_to(*next);
    }
    if (scheduler.now() < t) {
        scheduler.advance_to(t);
    }
}

ListenSettings lora_listen(std::uint32_t freq, std::uint8_t sf, std::uint32_t bw) {
    ListenSettings l;
    l.frequency_hz = freq;
    l.lora.spreading_factor = sf;
    l.lora.bandwidth_hz = bw;
    return l;
}

ListenSettings fsk_listen(std::uint32_t freq, std::uint32_t bitrate, std::uint32_t fdev) {
    ListenSettings l;
    l.modulation = Modulation::Fsk;
    l.frequency_hz = freq;
    l.fsk.bitrate = bitrate;
    l.fsk.fdev_hz = fdev;
    return l;
}

// A packet sent now with a listener's settings.
Transmission packet(const ListenSettings& l, Nanos now, int power_dbm, std::size_t bytes) {
    Transmission t;
    t.modulation = l.modulation;
    t.frequency_hz = l.frequency_hz;
    t.lora = l.lora;
    t.fsk = l.fsk;
    t.power_dbm = power_dbm;
    t.payload.assign(bytes, 0x5A);
    t.end = now + (l.modulation == Modulation::LoRa ? lora_time_on_air(l.lora, bytes)
                                                    : fsk_time_on_air(l.fsk, bytes));
    return t;
}

// One random layout of radios around 470 MHz, driven by a random script: packets,
// continuous waves, stops, listen changes, path loss changes, detaches and queries.
// `wide_lookups`: a radio far from the layout first widens every lookup beyond the
// layout (a huge crystal error, a listener and a signal megahertz wide), so the air
// then visits every radio and signal as a scan of all of them would. Returns the journal.
std::vector<std::string> run_layout(std::uint64_t seed, bool wide_lookups, int& collisions) {
    std::vector<std::string> journal;
    Scheduler scheduler;
    Air air(scheduler, seed);
    std::mt19937_64 script(seed);
    auto pick = [&script](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(script);
    };

    std::vector<std::unique_ptr<JournalPort>> radios;
    radios.push_back(std::make_unique<JournalPort>(scheduler, journal, 0));
    const int far = air.attach(radios[0].get());
    const std::uint32_t far_fdev = wide_lookups ? 10'000'000 : 5'000;
    air.set_crystal_ppm(far, wide_lookups ? 1000.0 : 0.0);
    air.listen(far, fsk_listen(100'000'000, 4800, far_fdev));
    air.listen(far, std::nullopt);
    air.transmit(far, packet(fsk_listen(100'000'000, 4800, far_fdev), 0, 10, 1));
    run_until(scheduler, 10'000'000);

    auto random_settings = [&]() {
        const std::uint32_t freq = kFreq - 300'000 + 500 * pick(0, 1200);
        if (pick(0, 6) == 0) {
            return fsk_listen(freq, pick(0, 1) ? 4800 : 9600, pick(0, 1) ? 5000 : 20000);
        }
        static constexpr std::uint32_t kBandwidths[] = {62'500, 125'000, 250'000, 500'000};
        ListenSettings l =
            lora_listen(freq, static_cast<std::uint8_t>(pick(7, 9)), kBandwidths[pick(0, 3)]);
        l.lora.iq_inverted = pick(0, 9) == 0;
        return l;
    };
    constexpr int kRadios = 24;
    std::vector<ListenSettings> own(kRadios + 1);
    std::vector<bool> attached(kRadios + 1, true);
    for (int i = 1; i <= kRadios; ++i) {
        radios.push_back(std::make_unique<JournalPort>(scheduler, journal, i));
        EXPECT_EQ(air.attach(radios.back().get(), 60.0 + pick(0, 70)), i);
        air.set_crystal_ppm(i, pick(-400, 400) / 10.0);
        own[static_cast<std::size_t>(i)] = random_settings();
        air.listen(i, own[static_cast<std::size_t>(i)]);
    }

    std::vector<std::uint64_t> sent;
    for (int step = 0; step < 300; ++step) {
        run_until(scheduler, scheduler.now() + 1'000'000 * pick(0, 15));
        const int radio = pick(1, kRadios);
        const auto r = static_cast<std::size_t>(radio);
        if (!attached[r]) {
            continue;
        }
        const int action = pick(0, 99);
        const std::string at = std::to_string(scheduler.now()) + " port" + std::to_string(radio);
        if (action < 45) {
            sent.push_back(air.transmit(radio, packet(own[r], scheduler.now(), pick(-5, 20),
                                                      static_cast<std::size_t>(pick(1, 24)))));
        } else if (action < 50) {
            Transmission wave;
            wave.modulation = Modulation::ContinuousWave;
            wave.frequency_hz = own[r].frequency_hz + 1000 * pick(-200, 200);
            wave.power_dbm = pick(-10, 10);
            sent.push_back(air.transmit(radio, wave));
        } else if (action < 56 && !sent.empty()) {
            air.stop(sent[static_cast<std::size_t>(pick(0, int(sent.size()) - 1))]);
        } else if (action < 72) {
            if (pick(0, 3) == 0) {
                air.listen(radio, std::nullopt);
            } else {
                own[r] = pick(0, 1) ? own[r] : random_settings();
                air.listen(radio, own[r]);
            }
        } else if (action < 76) {
            air.set_path_loss(radio, 60.0 + pick(0, 70));
        } else if (action < 79) {
            const int other = pick(1, kRadios);
            if (other != radio && attached[static_cast<std::size_t>(other)]) {
                air.set_link_loss(radio, other, 40.0 + pick(0, 90));
            }
        } else if (action < 80) {
            air.detach(radio);
            attached[r] = false;
        } else {
            const ListenSettings probe = random_settings();
            journal.push_back(
                at + " rssi " +
                JournalPort::exact(air.rssi_dbm(radio, probe.frequency_hz,
                                                probe.modulation == Modulation::LoRa
                                                    ? probe.lora.bandwidth_hz
                                                    : Air::fsk_bandwidth_hz(probe.fsk))) +
                " activity " +
                std::to_string(air.lora_activity(radio, own[r].frequency_hz, own[r].lora)));
            for (const std::uint64_t id : sent) {
                if (air.decodable(radio, id)) {
                    journal.push_back(at + " decodable tx" + std::to_string(id));
                }
            }
        }
    }
    run_until(scheduler, scheduler.now() + 10'000'000'000);
    journal.push_back("next draw " + std::to_string(air.random().bits()));
    for (const std::string& line : journal) {
        collisions += line.find("collision") != std::string::npos;
    }
    return journal;
}

TEST(CrowdedAir, NarrowAndExhaustiveLookupsJudgeAlike) {
    int collisions = 0;
    int lines = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        int ignored = 0;
        const std::vector<std::string> narrow = run_layout(seed, false, collisions);
        const std::vector<std::string> wide = run_layout(seed, true, ignored);
        ASSERT_EQ(narrow, wide) << "seed " << seed;
        lines += static_cast<int>(narrow.size());
    }
    // The layouts are busy enough to exercise what is compared.
    EXPECT_GT(lines, 1000);
    EXPECT_GT(collisions, 20);
}

// Listeners are judged in port order, whatever their frequencies: each draws from the
// one generator, and a run is reproducible only if the draws keep their order.
TEST(CrowdedAir, ListenersDrawInPortOrder) {
    int differing = 0;
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        Scheduler scheduler;
        Air air(scheduler, seed);
        std::vector<std::string> journal;
        JournalPort sender(scheduler, journal, 0);
        JournalPort high(scheduler, journal, 1);
        JournalPort low(scheduler, journal, 2);
        const int tx = air.attach(&sender, 0);
        // 0 dBm through 130 dB: right at the SF9 sensitivity, received half the time.
        air.listen(air.attach(&high, 130), lora_listen(kFreq + 10'000, 9, 125'000));
        air.listen(air.attach(&low, 130), lora_listen(kFreq - 10'000, 9, 125'000));
        air.transmit(tx, packet(lora_listen(kFreq, 9, 125'000), 0, 0, 4));
        run_until(scheduler, 10'000'000'000);

        Random reference(seed);
        const bool first = reference.chance(0.5);
        const bool second = reference.chance(0.5);
        EXPECT_EQ(high.receptions, first ? 1 : 0) << "seed " << seed;
        EXPECT_EQ(low.receptions, second ? 1 : 0) << "seed " << seed;
        differing += first != second;
    }
    EXPECT_GT(differing, 0);  // the order shows in the outcomes
}

// A receiver on 470 MHz, SF9, 125 kHz, a sender and a jammer, all 60 dB from each other.
class JammedChannel : public ::testing::Test {
  protected:
    JammedChannel() { air.listen(rx, channel); }
    // A continuous wave from the jammer.
    static Transmission carrier(std::uint32_t freq, int power_dbm) {
        Transmission wave;
        wave.modulation = Modulation::ContinuousWave;
        wave.frequency_hz = freq;
        wave.power_dbm = power_dbm;
        return wave;
    }

    Scheduler scheduler;
    Air air{scheduler};
    std::vector<std::string> journal;
    JournalPort receiver{scheduler, journal, 0};
    JournalPort sender{scheduler, journal, 1};
    JournalPort jammer{scheduler, journal, 2};
    const int rx = air.attach(&receiver, 60);
    const int tx = air.attach(&sender, 60);
    const int jam = air.attach(&jammer, 60);
    const ListenSettings channel = lora_listen(kFreq, 9, 125'000);
};

// A stronger path for an interferer already on the air counts from the next signal start
// on, even when that signal is on another channel.
TEST_F(JammedChannel, ALevelChangeIsJudgedAtTheNextSignalStart) {
    JournalPort elsewhere(scheduler, journal, 3);
    const int far = air.attach(&elsewhere, 60);
    // -100 dBm at the receiver, far below the packet's -60 dBm.
    const std::uint64_t wave = air.transmit(jam, carrier(kFreq + 20'000, -40));
    air.transmit(tx, packet(channel, 0, 0, 8));
    run_until(scheduler, 1'000'000);
    EXPECT_TRUE(air.decodable(rx, 2));

    air.set_link_loss(jam, rx, 0);  // now -40 dBm: enough to destroy the packet
    EXPECT_TRUE(air.decodable(rx, 2));
    air.transmit(far, packet(lora_listen(kFreq + 5'000'000, 7, 125'000), 1'000'000, 0, 1));
    EXPECT_FALSE(air.decodable(rx, 2));
    run_until(scheduler, 10'000'000'000);
    air.stop(wave);
    EXPECT_EQ(receiver.losses, 1);
}

// A receiver that stops listening and starts again within the preamble locks again, and
// that reception is exposed to interference like any other.
TEST_F(JammedChannel, AReceptionTakenUpAgainCanStillBeDestroyed) {
    air.transmit(tx, packet(channel, 0, 0, 8));
    run_until(scheduler, 1'000'000);
    air.listen(rx, std::nullopt);
    // Far too weak to matter, but the air judges the packet again.
    const std::uint64_t faint = air.transmit(jam, carrier(kFreq, -40));
    run_until(scheduler, 2'000'000);
    air.listen(rx, channel);  // 2 ms in: 6 of the 8 preamble symbols left
    EXPECT_EQ(receiver.starts, 2);
    EXPECT_TRUE(air.decodable(rx, 1));

    air.stop(faint);
    const std::uint64_t strong = air.transmit(jam, carrier(kFreq, 30));
    EXPECT_FALSE(air.decodable(rx, 1));
    run_until(scheduler, 10'000'000'000);
    air.stop(strong);
    ASSERT_EQ(receiver.losses, 1);
    EXPECT_EQ(receiver.receptions, 0);
    EXPECT_NE(journal.back().find("lost collision"), std::string::npos) << journal.back();
}

// Two radios (plus bystanders) around 470 MHz whose settings put them at the edge of a
// lookup: a crystal error, a wide or narrow band beside them.
struct EdgeCase {
    const char* name;
    ListenSettings listener;
    double listener_ppm;
    ListenSettings sender;
    double sender_ppm;
    bool announced;
};

class NearChannel : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(NearChannel, ListenersAtTheEdgeOfTheirBandAreFound) {
    const EdgeCase& c = GetParam();
    Scheduler scheduler;
    Air air(scheduler);
    std::vector<std::string> journal;
    JournalPort listener(scheduler, journal, 0);
    JournalPort sender(scheduler, journal, 1);
    JournalPort bystander(scheduler, journal, 2);
    const int rx = air.attach(&listener);
    const int tx = air.attach(&sender);
    const int other = air.attach(&bystander);
    air.set_crystal_ppm(rx, c.listener_ppm);
    air.set_crystal_ppm(tx, c.sender_ppm);
    // A narrow listener right on the sender's frequency: the lookup must still reach as
    // far as the widest listener takes packets from.
    air.listen(other, fsk_listen(c.sender.frequency_hz, 1200, 600));
    air.listen(rx, c.listener);
    air.transmit(tx, packet(c.sender, 0, 14, 8));
    EXPECT_EQ(listener.starts, c.announced ? 1 : 0);
    run_until(scheduler, 10'000'000'000);
    EXPECT_EQ(listener.receptions, c.announced ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Air, NearChannel,
    ::testing::Values(
        // 125 kHz takes carriers within 31.25 kHz.
        EdgeCase{"Lora30kHzOff", lora_listen(kFreq + 30'000, 9, 125'000), 0,
                 lora_listen(kFreq, 9, 125'000), 0, true},
        EdgeCase{"Lora32kHzOff", lora_listen(kFreq + 32'000, 9, 125'000), 0,
                 lora_listen(kFreq, 9, 125'000), 0, false},
        // Tuned 40 kHz away, but a crystal 20 ppm slow puts the listener 30.6 kHz away.
        EdgeCase{"CrystalBringsItIn", lora_listen(kFreq + 40'000, 9, 125'000), -20,
                 lora_listen(kFreq, 9, 125'000), 0, true},
        EdgeCase{"CrystalTakesItOut", lora_listen(kFreq + 20'000, 9, 125'000), 30,
                 lora_listen(kFreq, 9, 125'000), 0, false},
        // The sender's crystal 90 ppm fast: its carrier is 42.3 kHz high.
        EdgeCase{"SenderCrystalBringsItIn", lora_listen(kFreq + 70'000, 9, 125'000), 0,
                 lora_listen(kFreq, 9, 125'000), 90, true},
        EdgeCase{"Lora500kHz120kHzOff", lora_listen(kFreq + 120'000, 8, 500'000), 0,
                 lora_listen(kFreq, 8, 500'000), 0, true},
        // FSK, 4.8 kb/s and 5 kHz: Carson 14.8 kHz, carriers within 3.7 kHz.
        EdgeCase{"Fsk3500HzOff", fsk_listen(kFreq - 3'500, 4800, 5000), 0,
                 fsk_listen(kFreq, 4800, 5000), 0, true},
        EdgeCase{"Fsk4000HzOff", fsk_listen(kFreq - 4'000, 4800, 5000), 0,
                 fsk_listen(kFreq, 4800, 5000), 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet at 470 MHz and a stronger signal beside it: whether the interferer's band
// overlaps the packet's decides, whichever of the two starts first.
struct InterfererCase {
    const char* name;
    Modulation modulation;
    std::uint32_t offset_hz;  // interferer above the packet
    std::uint32_t bandwidth_hz;
    bool interferer_first;
    bool collides;
};

class AdjacentInterferer : public JammedChannel,
                           public ::testing::WithParamInterface<InterfererCase> {};

TEST_P(AdjacentInterferer, CountsWhenTheBandsOverlap) {
    const InterfererCase& c = GetParam();
    const Transmission interferer =
        c.modulation == Modulation::LoRa
            ? packet(lora_listen(kFreq + c.offset_hz, 9, c.bandwidth_hz), 0, 20, 200)
            : carrier(kFreq + c.offset_hz, 20);
    std::uint64_t wave = 0;
    if (c.interferer_first) {
        wave = air.transmit(jam, interferer);
        air.transmit(tx, packet(channel, 0, -10, 8));
    } else {
        air.transmit(tx, packet(channel, 0, -10, 8));
        wave = air.transmit(jam, interferer);
    }
    run_until(scheduler, 2'000'000'000);
    if (c.modulation == Modulation::ContinuousWave) {
        air.stop(wave);
    }
    run_until(scheduler, 10'000'000'000);
    ASSERT_EQ(receiver.receptions + receiver.losses, 1);
    EXPECT_EQ(receiver.losses, c.collides ? 1 : 0) << journal.front();
}

INSTANTIATE_TEST_SUITE_P(
    Air, AdjacentInterferer,
    ::testing::Values(
        // A 500 kHz LoRa signal: bands overlap while 2 x offset < 125 + 500 kHz.
        InterfererCase{"Wide300kHzAboveFirst", Modulation::LoRa, 300'000, 500'000, true, true},
        InterfererCase{"Wide300kHzAboveLater", Modulation::LoRa, 300'000, 500'000, false, true},
        InterfererCase{"Wide312500HzAboveFirst", Modulation::LoRa, 312'500, 500'000, true, false},
        InterfererCase{"Wide312500HzAboveLater", Modulation::LoRa, 312'500, 500'000, false, false},
        // A carrier is a line: it counts inside the packet's 125 kHz band only.
        InterfererCase{"Carrier62kHzAboveFirst", Modulation::ContinuousWave, 62'000, 0, true, true},
        InterfererCase{"Carrier62kHzAboveLater", Modulation::ContinuousWave, 62'000, 0, false,
                       true},
        InterfererCase{"Carrier62500HzAboveFirst", Modulation::ContinuousWave, 62'500, 0, true,
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// ---------------------------------------------------------------- order of the radios

// Three scripted peers send to a fourth (SF9, 470 MHz); each arrives at the level its
// path loss gives and starts at its own time. Whatever order the peers are created in,
// the listener hears the same packets with the same levels and CRC outcomes.
struct OrderCase {
    const char* name;
    double loss_db[3];
    Nanos at[3];
    std::vector<std::string> heard;  // payloads received intact
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class ListOrder : public ::testing::TestWithParam<OrderCase> {};

struct HeardRow {
    Nanos time;
    std::string payload;
    double rssi_dbm;
    double snr_db;
    bool crc_ok;
    bool operator==(const HeardRow&) const = default;
};

std::vector<HeardRow> run_in_order(const OrderCase& c, const std::vector<int>& order) {
    Scheduler scheduler;
    Air air(scheduler, 7);
    std::vector<std::unique_ptr<Peer>> peers;
    PeerConfig listener = test_support::link_peer("listener");
    listener.path_loss_db = 0.0;
    listener.crystal_ppm = 0.0;
    for (const int i : order) {
        PeerConfig p = test_support::link_peer(std::string(1, char('a' + i)));
        p.path_loss_db = c.loss_db[i];
        p.crystal_ppm = 0.0;
        p.sends = {{c.at[i], std::vector<std::uint8_t>{std::uint8_t('a' + i)}, false}};
        peers.push_back(std::make_unique<Peer>(scheduler, air, p));
    }
    Peer ear(scheduler, air, listener);
    scheduler.advance_to(3 * kNsPerS);
    std::vector<HeardRow> rows;
    for (const PeerHeard& h : ear.log().heard) {
        rows.push_back({h.time, std::string(h.payload.begin(), h.payload.end()), h.rssi_dbm,
                        h.snr_db, h.crc_ok});
    }
    return rows;
}

TEST_P(ListOrder, TheOutcomeDoesNotDependOnTheOrderOfThePeers) {
    const OrderCase& c = GetParam();
    std::vector<int> order = {0, 1, 2};
    const std::vector<HeardRow> first = run_in_order(c, order);
    std::vector<std::string> intact;
    for (const HeardRow& row : first) {
        if (row.crc_ok) {
            intact.push_back(row.payload);
        }
    }
    EXPECT_EQ(intact, c.heard) << c.name;
    int permutations = 1;
    while (std::next_permutation(order.begin(), order.end())) {
        ++permutations;
        EXPECT_EQ(run_in_order(c, order), first)
            << c.name << ": order " << order[0] << order[1] << order[2];
    }
    EXPECT_EQ(permutations, 6);
}

constexpr Nanos kAt = kNsPerS;
constexpr Nanos kQuarterSymbol = 1'024'000;  // SF9, 125 kHz

INSTANTIATE_TEST_SUITE_P(
    Table, ListOrder,
    ::testing::Values(OrderCase{"one_10db_stronger", {100, 110, 110}, {kAt, kAt, kAt}, {"a"}},
                      OrderCase{"two_equal_one_weak", {100, 100, 120}, {kAt, kAt, kAt}, {}},
                      OrderCase{"within_the_margin", {100, 103, 130}, {kAt, kAt, kAt}, {}},
                      OrderCase{"a_later_stronger_one_captures",
                                {110, 120, 100},
                                {kAt, kAt, kAt + kQuarterSymbol},
                                {"c"}},
                      OrderCase{"undetectable_then_audible",
                                {300, 110, 300},
                                {kAt, kAt + kQuarterSymbol, kAt},
                                {"b"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
