// Scripted peers: sends at their times, echo, half duplex, refusals.
#include "sim/air/peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/link.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plain radio standing in for the board: records what it receives.
class Listener : public AirPort {
  public:
    // The air gets this object's own pointer and the port it returns is kept for later calls, so a
    // Listener has to stay at the same address while the scheduler runs. Copying the radio
    // settings from the peer's config puts both ends on one channel; a mismatch would leave the
    // heard list empty.
    Listener(Scheduler& s, Air& air, const PeerConfig& like, double path_loss = 80.0)
        : scheduler_(s), air_(air) {
        port = air.attach(this, path_loss);
        settings.modulation = like.modulation;
        settings.frequency_hz = like.frequency_hz;
        settings.lora = like.lora;
        settings.fsk = like.fsk;
        air.listen(port, settings);
    }
    void on_air_start(const Transmission&, double) override {}
    // `received` does not mean the CRC passed: SendsItsPacketsAtTheirTimes finds its deliberately
    // corrupted packet in `heard` too. Each transmission is copied, so the record doesn't depend
    // on the air keeping its own.
    void on_air_end(const Reception& rx, bool received) override {
        if (received) {
            heard.push_back(*rx.tx);
            heard_at.push_back(scheduler_.now());
        }
    }
    // Half duplex by hand: listening stops before the transmission and resumes through an event
    // posted for its end. That event captures `this`, so the Listener must outlive it.
    void send(const PeerConfig& like, Bytes payload) {
        Transmission t;
        t.modulation = like.modulation;
        t.frequency_hz = like.frequency_hz;
        t.power_dbm = 14;
        t.lora = like.lora;
        t.fsk = like.fsk;
        // The end time needs the payload size, so it is worked out before the payload is moved
        // into the transmission below.
        t.end = scheduler_.now() + (like.modulation == Modulation::LoRa
                                        ? lora_time_on_air(like.lora, payload.size())
                                        : fsk_time_on_air(like.fsk, payload.size()));
        t.payload = std::move(payload);
        air_.listen(port, std::nullopt);
        air_.transmit(port, t);
        scheduler_.post(t.end, [this] { air_.listen(port, settings); });
    }

    int port = -1;
    ListenSettings settings;
    std::vector<Transmission> heard;
    std::vector<Nanos> heard_at;

  private:
    Scheduler& scheduler_;
    Air& air_;
};

// SF9, 125 kHz, 4/5, explicit, CRC on, preamble 8.
Nanos toa(std::size_t bytes) {
    // Expected times come from the same function the peer's settings go through; its absolute
    // values are pinned in the time on air tests. Two bytes take 25.25 symbols of 4.096 ms, or
    // 103.424 ms; five bytes take 30.25 symbols, or 123.904 ms.
    return lora_time_on_air(test_support::link_peer().lora, bytes);
}

// The scheduler is declared before the air because the air is built on it. Peers and listeners are
// locals of each test, so they are destroyed while both still exist.
class PeerTest : public ::testing::Test {
  protected:
    // Takes an absolute virtual time, not a duration, so successive calls in one test must pass
    // growing values.
    void run_until(Nanos t) { scheduler.advance_to(t); }

    Scheduler scheduler;
    Air air{scheduler};
};

TEST_F(PeerTest, SendsItsPacketsAtTheirTimes) {
    PeerConfig cfg = test_support::link_peer();
    cfg.name = "alice";
    // Each entry is a start time, a payload and whether to spoil the CRC. The first packet ends at
    // about 1.103 s, well before the second starts at 3 s, so neither delays the other.
    cfg.sends = {{kNsPerS, {'h', 'i'}, false}, {3 * kNsPerS, {1, 2, 3}, true}};
    Peer peer(scheduler, air, cfg);
    Listener board(scheduler, air, cfg);
    run_until(10 * kNsPerS);
    ASSERT_EQ(board.heard.size(), 2u);
    EXPECT_EQ(board.heard[0].start, kNsPerS);
    EXPECT_EQ(board.heard[0].end, kNsPerS + toa(2));
    EXPECT_EQ(board.heard[0].payload, (Bytes{'h', 'i'}));
    EXPECT_EQ(board.heard[0].power_dbm, 14);
    EXPECT_EQ(board.heard[0].source, peer.port());
    EXPECT_FALSE(board.heard[0].corrupt_crc);
    EXPECT_EQ(board.heard[1].start, 3 * kNsPerS);
    EXPECT_TRUE(board.heard[1].corrupt_crc);
    const PeerLog& log = peer.log();
    EXPECT_EQ(log.name, "alice");
    ASSERT_EQ(log.sent.size(), 2u);
    // The same id on both sides ties the peer's log entry to the very transmission the board
    // received, not just to one with equal bytes.
    EXPECT_EQ(log.sent[0].id, board.heard[0].id);
    EXPECT_EQ(log.sent[1].end, 3 * kNsPerS + toa(3));
    EXPECT_TRUE(log.heard.empty()) << "a peer never hears itself";
}

// Traced: the board sends at 1 s, the packet ends at 1.123904 s, and after the 200 ms delay the
// echo starts at 1.323904 s. The delay therefore counts from the end of reception, not from its
// start.
TEST_F(PeerTest, EchoAnswersEachPacketAfterTheDelay) {
    PeerConfig cfg = test_support::link_peer();
    cfg.echo = true;
    cfg.echo_delay = 200 * kNsPerMs;
    cfg.path_loss_db = 100.0;
    Peer peer(scheduler, air, cfg);
    Listener board(scheduler, air, cfg);
    scheduler.post(kNsPerS, [&] { board.send(cfg, {'h', 'e', 'l', 'l', 'o'}); });
    run_until(5 * kNsPerS);
    ASSERT_EQ(peer.log().heard.size(), 1u);
    const PeerHeard& h = peer.log().heard[0];
    EXPECT_EQ(h.time, kNsPerS + toa(5));
    EXPECT_EQ(h.tx.payload, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(h.tx.source, board.port);
    // Only the peer's 100 dB is taken from the 14 dBm sent, giving -86 dBm; the listener's own 80
    // dB is not added on top.
    EXPECT_NEAR(h.rssi_dbm, 14.0 - 100.0, 1e-9);
    EXPECT_NEAR(h.snr_db, h.rssi_dbm - Air::noise_floor_dbm(125'000), 1e-9);
    EXPECT_TRUE(h.crc_ok);
    ASSERT_EQ(board.heard.size(), 1u);
    EXPECT_EQ(board.heard[0].start, kNsPerS + toa(5) + 200 * kNsPerMs);
    EXPECT_EQ(board.heard[0].payload, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    ASSERT_EQ(peer.log().sent.size(), 1u);
}

// The corrupter has echo off, so the peer under test is the one radio that could answer. The bad
// packet must still appear in its log, which separates "heard but not answered" from "not heard".
TEST_F(PeerTest, EchoRecordsButDoesNotAnswerAFailingCrc) {
    PeerConfig cfg = test_support::link_peer();
    cfg.echo = true;
    Peer peer(scheduler, air, cfg);
    PeerConfig sender = cfg;
    sender.echo = false;
    sender.name = "corrupter";
    sender.sends = {{kNsPerS, {9, 9}, true}};
    Peer bad(scheduler, air, sender);
    run_until(5 * kNsPerS);
    ASSERT_EQ(peer.log().heard.size(), 1u);
    EXPECT_FALSE(peer.log().heard[0].crc_ok);
    EXPECT_TRUE(peer.log().sent.empty());
}

// A peer frames what it hears with its own header mode and coding rate, as the board's
// radio does: an implicit-header peer takes an explicit packet's header and payload
// symbols as its own payload, which fails its CRC (and is not echoed), or, without a CRC,
// gives wrong bytes that look good.
struct FramingCase {
    const char* name;
    bool implicit;
    // Counts the parity part of the rate: 1 means 4/5 and 4 means 4/8.
    std::uint8_t coding_rate;
    bool crc_on;
    bool crc_ok;
    // Whether the demodulated bytes equal those sent. It is separate from crc_ok because a
    // receiver without a CRC check can accept wrong bytes.
    bool intact;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the struct's
// namespace; without it a failing case prints as raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

// PeerTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PeerFraming : public PeerTest, public ::testing::WithParamInterface<FramingCase> {};

// The board sends the same explicit 4/5 packet in every case and only the peer's settings vary.
// `h.payload` is what the peer demodulated, while `h.tx.payload` stays what was on the air, so the
// two differ when the framing does not match.
TEST_P(PeerFraming, APeerJudgesHeaderModeAndCodingRateAsTheChip) {
    const FramingCase& c = GetParam();
    const PeerConfig board_link = test_support::link_peer();  // explicit, 4/5, CRC on
    PeerConfig cfg = test_support::link_peer("imp");
    cfg.lora.implicit_header = c.implicit;
    cfg.lora.coding_rate = c.coding_rate;
    cfg.lora.crc_on = c.crc_on;
    cfg.echo = true;
    Peer peer(scheduler, air, cfg);
    Listener board(scheduler, air, board_link);
    const Bytes sent = {'h', 'e', 'l', 'l', 'o'};
    scheduler.post(kNsPerS, [&] { board.send(board_link, sent); });
    run_until(5 * kNsPerS);
    ASSERT_EQ(peer.log().heard.size(), 1u) << c.name;
    const PeerHeard& h = peer.log().heard[0];
    EXPECT_EQ(h.crc_ok, c.crc_ok) << c.name;
    EXPECT_EQ(h.payload == sent, c.intact) << c.name;
    EXPECT_EQ(h.tx.payload, sent) << c.name << ": the transmission as it was on the air";
    // Echoed, as demodulated, exactly when the CRC check passes.
    ASSERT_EQ(peer.log().sent.size(), c.crc_ok ? 1u : 0u) << c.name;
    // The log holds an echo only in this case, so indexing it without the guard would read past
    // the end.
    if (c.crc_ok) {
        EXPECT_EQ(peer.log().sent[0].payload, h.payload) << c.name;
    }
}

// An explicit header carries its own coding rate, so the 4/8 peer still reads the 4/5 packet. The
// implicit 4/5 row shows that a matching rate does not help when the header mode differs. Case
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PeerFraming,
                         ::testing::Values(FramingCase{"explicit_4_8", false, 4, true, true, true},
                                           FramingCase{"implicit_4_8", true, 4, true, false, false},
                                           FramingCase{"implicit_4_5", true, 1, true, false, false},
                                           FramingCase{"implicit_4_8_crc_off", true, 4, false, true,
                                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerTest, TwoPeersTalk) {
    PeerConfig a = test_support::link_peer();
    a.name = "a";
    a.path_loss_db = 110.0;
    a.sends = {{kNsPerS, {'p', 'i', 'n', 'g'}, false}};
    PeerConfig b = test_support::link_peer();
    b.name = "b";
    b.echo = true;
    b.echo_delay = 50 * kNsPerMs;
    Peer pa(scheduler, air, a);
    Peer pb(scheduler, air, b);
    run_until(5 * kNsPerS);
    ASSERT_EQ(pb.log().heard.size(), 1u);
    EXPECT_EQ(pb.log().heard[0].tx.payload, (Bytes{'p', 'i', 'n', 'g'}));
    // Here the loss is set on the sender's side, yet it governs the level at the receiver: 14 -
    // 110 = -96 dBm.
    EXPECT_NEAR(pb.log().heard[0].rssi_dbm, 14.0 - 110.0, 1e-9);
    ASSERT_EQ(pa.log().heard.size(), 1u);
    EXPECT_EQ(pa.log().heard[0].tx.source, pb.port());
    // The ping ends at 1.123904 s, the echo starts 50 ms later at 1.173904 s and ends at 1.297808
    // s. The two entries in the air's log then show that the exchange stops there.
    EXPECT_EQ(pa.log().heard[0].time, kNsPerS + toa(4) + 50 * kNsPerMs + toa(4));
    EXPECT_EQ(air.log().size(), 2u);
}

TEST_F(PeerTest, FskPeersTalk) {
    PeerConfig a = test_support::link_peer();
    a.modulation = Modulation::Fsk;
    a.sends = {{kNsPerMs, Bytes(64, 0x5A), false}};
    PeerConfig b = a;
    // The copy brings a's send list along; left in place, both peers would transmit at 1 ms and
    // neither could hear the other.
    b.sends.clear();
    b.echo = true;
    Peer pa(scheduler, air, a);
    Peer pb(scheduler, air, b);
    run_until(2 * kNsPerS);
    ASSERT_EQ(pb.log().heard.size(), 1u);
    EXPECT_EQ(pb.log().heard[0].time, kNsPerMs + fsk_time_on_air(a.fsk, 64));
    ASSERT_EQ(pa.log().heard.size(), 1u);
    EXPECT_EQ(pa.log().heard[0].tx.payload, Bytes(64, 0x5A));
}

// Fifty bytes last 328.704 ms, so the send due at 1.001 s finds the radio busy and must start at
// 1.328704 s. It is postponed rather than dropped or overlapped.
TEST_F(PeerTest, ASendDueWhileTransmittingWaitsForTheRadio) {
    PeerConfig cfg = test_support::link_peer();
    cfg.sends = {{kNsPerS, Bytes(50, 1), false}, {kNsPerS + kNsPerMs, Bytes(3, 2), false}};
    Peer peer(scheduler, air, cfg);
    Listener board(scheduler, air, cfg);
    run_until(5 * kNsPerS);
    ASSERT_EQ(peer.log().sent.size(), 2u);
    EXPECT_EQ(peer.log().sent[1].start, peer.log().sent[0].end);
    ASSERT_EQ(board.heard.size(), 2u) << "back to back, no collision";
}

TEST_F(PeerTest, APeerDoesNotListenWhileTransmitting) {
    PeerConfig cfg = test_support::link_peer();
    cfg.sends = {{kNsPerS, Bytes(50, 1), false}};
    Peer peer(scheduler, air, cfg);
    Listener board(scheduler, air, cfg);
    // At 1.010 s the peer is still sending until 1.328704 s, and this one-byte packet ends at
    // 1.113424 s, entirely inside that window. The second one, at 3 s, shows that the peer listens
    // again afterwards.
    scheduler.post(kNsPerS + 10 * kNsPerMs, [&] { board.send(cfg, {7}); });
    scheduler.post(3 * kNsPerS, [&] { board.send(cfg, {8}); });
    run_until(5 * kNsPerS);
    ASSERT_EQ(peer.log().heard.size(), 1u) << "only the packet sent after its own";
    EXPECT_EQ(peer.log().heard[0].tx.payload, Bytes{8});
}

TEST_F(PeerTest, AFarPeerHearsNothing) {
    PeerConfig cfg = test_support::link_peer();
    // The packet would arrive at 14 - 160 = -146 dBm, too weak to be received at SF9 and 125 kHz.
    cfg.path_loss_db = 160.0;
    Peer peer(scheduler, air, cfg);
    Listener board(scheduler, air, cfg);
    scheduler.post(kNsPerS, [&] { board.send(cfg, {1}); });
    run_until(3 * kNsPerS);
    EXPECT_TRUE(peer.log().heard.empty());
}

// Two events are pending when the inner block ends: the peer's own send at 1 s and its echo of
// {5}. Running on to 5 s would fire them on a destroyed peer if they were not cancelled, and the
// one logged transmission is the talker's.
TEST_F(PeerTest, ADestroyedPeerLeavesNothingBehind) {
    PeerConfig cfg = test_support::link_peer();
    cfg.sends = {{kNsPerS, {1}, false}};
    cfg.echo = true;
    PeerConfig talker = cfg;
    talker.echo = false;
    talker.sends = {{kNsPerMs, {5}, false}};
    {
        Peer peer(scheduler, air, cfg);
        Peer other(scheduler, air, talker);
        run_until(500 * kNsPerMs);  // peer heard {5}; its echo is due at about 0.6 s
        ASSERT_EQ(peer.log().heard.size(), 1u);
    }
    run_until(5 * kNsPerS);
    EXPECT_EQ(air.log().size(), 1u) << "neither the send nor the echo ran";
}

TEST_F(PeerTest, RefusesWhatItCannotSend) {
    PeerConfig big = test_support::link_peer();
    big.name = "bigmouth";
    // 255 bytes is the longest payload accepted and 256 the first refused. The bad entry is second
    // and due later, so the whole list has to be checked in the constructor, not when a send comes
    // due.
    big.sends = {{0, Bytes(255, 0), false}, {kNsPerS, Bytes(256, 0), false}};
    try {
        Peer p(scheduler, air, big);
        FAIL() << "a 256-byte payload was accepted";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("bigmouth"), std::string::npos) << what;
        EXPECT_NE(what.find("256"), std::string::npos) << what;
        EXPECT_NE(what.find("255"), std::string::npos) << what;
    }
    PeerConfig wave = test_support::link_peer();
    wave.modulation = Modulation::ContinuousWave;
    EXPECT_THROW(Peer(scheduler, air, wave), std::invalid_argument);
    PeerConfig bad_sf = test_support::link_peer();
    bad_sf.lora.spreading_factor = 13;
    EXPECT_THROW(Peer(scheduler, air, bad_sf), std::invalid_argument);
    PeerConfig bad_loss = test_support::link_peer();
    bad_loss.path_loss_db = -3;
    EXPECT_THROW(Peer(scheduler, air, bad_loss), std::invalid_argument);
    // Nothing here advances the scheduler, so this checks that construction alone, refused or not,
    // puts nothing on the air.
    EXPECT_TRUE(air.log().empty());
}

}  // namespace
}  // namespace sim
