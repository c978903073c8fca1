// Radio operations called from inside the event callbacks, as every application that
// re-arms the radio does: for each event of either modem (a row) and each operation (a
// column), the callback calls the operation, and what the handler leaves afterwards must
// be exactly what the same operation leaves when the main loop calls it once the handler
// has returned (state, packet progress, timers, every chip register). A send is then
// carried to its end: the chip must have been given the whole packet asked for, and
// TxDone must come only then.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "recording_board.h"
#include "sx1276.h"
#include "sx1276Regs.h"
#include "timer.h"

using namespace radiotest;
using namespace sx1276;

namespace {

constexpr std::uint32_t kChannel = 470000000;
constexpr std::uint32_t kOtherChannel = 868000000;
constexpr std::uint32_t kTxTimeoutMs = 3000;
constexpr std::uint32_t kRxTimeoutMs = 1000;
constexpr std::uint8_t kLongPacket = 200;  // longer than the 64-byte FIFO
constexpr std::uint8_t kShortPacket = 5;
// FIFO threshold 31 with TxStartCondition FifoNotEmpty, as the register table loads it.
constexpr std::uint8_t kFifoThreshInit = FifoThresh::TxStartFifoNotEmpty | FifoThresh::Threshold31;

std::array<std::uint8_t, 255> packetBytes() {
    std::array<std::uint8_t, 255> p{};
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return p;
}
// What the callbacks send; never changed, so the bytes asked for are known afterwards.
std::array<std::uint8_t, 255> gPacket = packetBytes();

// ---------------------------------------------------------------- links

void loraLink(bool rxContinuous, bool hopping = false) {
    SX1276SetChannel(kChannel);
    SX1276SetTxConfig(MODEM_LORA, 20, 0, 0, 9, 1, 8, false, true, hopping, 4, false, kTxTimeoutMs);
    SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, hopping, 4, false,
                      rxContinuous);
}

// Modulation index 1; the receiver's single-sided bandwidth is deviation + half the rate.
void fskTxConfig(std::uint32_t bitrate, bool fixLen) {
    SX1276SetTxConfig(MODEM_FSK, 14, bitrate / 2, 0, bitrate, 0, 5, fixLen, true, false, 0, false,
                      kTxTimeoutMs);
}

void fskRxConfig(std::uint32_t bitrate, bool fixLen, bool rxContinuous) {
    // A sync-word time-out of 100 bytes: a few milliseconds even at 250 kb/s.
    SX1276SetRxConfig(MODEM_FSK, bitrate, bitrate, 0, bitrate, 5, 100, fixLen, kLongPacket, true,
                      false, 0, false, rxContinuous);
}

void fskLink(bool rxContinuous) {
    bus().fsk[RegFifoThresh.addr] = kFifoThreshInit;
    SX1276SetChannel(kChannel);
    fskTxConfig(38400, false);
    fskRxConfig(38400, false, rxContinuous);
}

// The timer service at a tick where every started time-out has expired. The service
// skips a tick it has scanned already, and each fresh chip starts the clock at the same
// tick: each call goes a further second ahead, so no two calls scan the same tick.
void expireTimeouts() {
    static std::uint32_t calls = 0;
    setTick(TIMER_GET_TICK() + 10 * kTxTimeoutMs + 1000 * ++calls, 1);
    TimerService();
}

// What a chip that keeps transmitting does until the packet is out: FifoLevel low (room)
// until the driver has written everything, then PacketSent (FSK) or TxDone (LoRa).
void carryTransmissionToItsEnd() {
    if (SX1276.Settings.Modem == MODEM_FSK) {
        bus().fsk[RegIrqFlags2.addr] = 0;
        bus().dio1Level = 0;
        SX1276OnDio1Irq(nullptr);
        bus().fsk[RegIrqFlags2.addr] = IrqFlags2::PacketSent;
    } else {
        bus().lora[RegIrqFlags.addr] = IrqFlags::TxDone;
    }
    bus().dio0Level = 1;
    SX1276OnDio0Irq(nullptr);
}

// An FSK reception of a long packet: the length byte and all but the last 20 bytes taken
// while DIO1 stood high, the rest waiting in the FIFO for PayloadReady.
void fskLongPacketArrives(std::uint8_t flags2) {
    constexpr std::uint8_t kLeft = 20;
    bus().fifoIn.push_back(kLongPacket);
    bus().fifoIn.insert(bus().fifoIn.end(), gPacket.begin(), gPacket.begin() + kLongPacket);
    bus().dio1Level = 1;
    SX1276OnDio1Irq(nullptr);  // the rig's line stays high: everything is drained here
    auto& h = SX1276.Settings.FskPacketHandler;
    h.NbBytes = static_cast<std::uint16_t>(h.NbBytes - kLeft);
    bus().fifoIn.assign(gPacket.begin() + kLongPacket - kLeft, gPacket.begin() + kLongPacket);
    bus().dio1Level = 0;
    bus().fsk[RegIrqFlags2.addr] = flags2;
}

// ---------------------------------------------------------------- events (rows)

struct Event {
    const char* name;
    std::function<void()> setup;  // the activity the event ends or belongs to
    std::function<void()> raise;  // the handler (or timer service) that reports it
};

void PrintTo(const Event& e, std::ostream* os) {
    *os << e.name;
}

void dio(int n) {
    using Handler = void (*)(void*);
    constexpr Handler handlers[] = {SX1276OnDio0Irq, SX1276OnDio1Irq, SX1276OnDio2Irq,
                                    SX1276OnDio3Irq};
    handlers[n](nullptr);
}

std::uint8_t* packet() {
    return gPacket.data();
}

void loraRxPacket(bool continuous, std::uint8_t flags) {
    loraLink(continuous);
    SX1276SetRx(kRxTimeoutMs);
    bus().lora[RegIrqFlags.addr] = flags;
    bus().lora[RegRxNbBytes.addr] = kShortPacket;
    bus().fifoIn.assign(gPacket.begin(), gPacket.begin() + kShortPacket);
}

void fskLongSend() {
    fskLink(true);
    SX1276Send(packet(), kLongPacket);
}

void fskRxStart(bool continuous) {
    fskLink(continuous);
    SX1276SetRx(kRxTimeoutMs);
}

const std::vector<Event>& eventRows() {
    static const std::vector<Event> rows = {
        {"LoRaTxDone",
         [] {
             loraLink(true);
             SX1276Send(packet(), kShortPacket);
             bus().lora[RegIrqFlags.addr] = IrqFlags::TxDone;
         },
         [] { dio(0); }},
        {"LoRaTxTimeout",
         [] {
             loraLink(true);
             SX1276Send(packet(), kShortPacket);
         },
         expireTimeouts},
        {"LoRaRxDoneSingle", [] { loraRxPacket(false, IrqFlags::RxDone | IrqFlags::ValidHeader); },
         [] { dio(0); }},
        {"LoRaRxDoneContinuous",
         [] { loraRxPacket(true, IrqFlags::RxDone | IrqFlags::ValidHeader); }, [] { dio(0); }},
        {"LoRaRxErrorCrc", [] { loraRxPacket(true, IrqFlags::RxDone | IrqFlags::PayloadCrcError); },
         [] { dio(0); }},
        {"LoRaRxTimeoutOnDio1",
         [] {
             loraLink(false);
             SX1276SetRx(kRxTimeoutMs);
             bus().lora[RegIrqFlags.addr] = IrqFlags::RxTimeout;
             bus().dio1Level = 1;
         },
         [] { dio(1); }},
        {"LoRaRxTimeoutByTimer",
         [] {
             loraLink(true);
             SX1276SetRx(kRxTimeoutMs);
         },
         expireTimeouts},
        {"LoRaCadDone",
         [] {
             loraLink(true);
             SX1276StartCad();
             bus().lora[RegIrqFlags.addr] = IrqFlags::CadDone | IrqFlags::CadDetected;
         },
         [] { dio(3); }},
        {"LoRaFhssChangeChannel",
         [] {
             loraLink(true, true);
             SX1276Send(packet(), kShortPacket);
             bus().lora[RegIrqFlags.addr] = IrqFlags::FhssChangeChannel;
             bus().lora[RegHopChannel.addr] = 3;
         },
         [] { dio(2); }},
        {"FskTxDone",
         [] {
             fskLongSend();
             bus().dio1Level = 0;
             SX1276OnDio1Irq(nullptr);  // every refill in
             bus().fsk[RegIrqFlags2.addr] = IrqFlags2::PacketSent;
         },
         [] { dio(0); }},
        {"FskTxTimeoutFifoRanDry",
         [] {
             fskLongSend();
             bus().fsk[RegIrqFlags2.addr] = IrqFlags2::FifoEmpty;
             bus().dio1Level = 0;
         },
         [] { dio(1); }},
        {"FskTxTimeoutPacketSentEarly",
         [] {
             fskLongSend();
             bus().fsk[RegIrqFlags2.addr] = IrqFlags2::PacketSent;
         },
         [] { dio(0); }},
        {"FskTxTimeoutByTimer", fskLongSend, expireTimeouts},
        {"FskRxDoneSingle",
         [] {
             fskRxStart(false);
             fskLongPacketArrives(IrqFlags2::PayloadReady | IrqFlags2::CrcOk);
         },
         [] { dio(0); }},
        {"FskRxDoneContinuous",
         [] {
             fskRxStart(true);
             fskLongPacketArrives(IrqFlags2::PayloadReady | IrqFlags2::CrcOk);
         },
         [] { dio(0); }},
        {"FskRxErrorCrc",
         [] {
             fskRxStart(true);
             fskLongPacketArrives(IrqFlags2::PayloadReady);
         },
         [] { dio(0); }},
        {"FskRxErrorOverrun",
         [] {
             fskRxStart(false);
             fskLongPacketArrives(IrqFlags2::PayloadReady | IrqFlags2::CrcOk |
                                  IrqFlags2::FifoOverrun);
         },
         [] { dio(0); }},
        {"FskRxTimeoutSingle", [] { fskRxStart(false); }, expireTimeouts},
        {"FskRxTimeoutContinuous", [] { fskRxStart(true); }, expireTimeouts},
    };
    return rows;
}

// ---------------------------------------------------------------- operations (columns)

struct Operation {
    const char* name;
    std::uint8_t sends;  // bytes of the packet it sends, carried to the end afterwards
    std::function<void()> call;
};

void fskLongSendAt(std::uint32_t bitrate, bool fixLen) {
    fskTxConfig(bitrate, fixLen);
    SX1276Send(packet(), kLongPacket);
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> columns = {
        {"send 200 B on the link as it is", kLongPacket, [] { SX1276Send(packet(), kLongPacket); }},
        {"LoRa config + send 5 B", kShortPacket,
         [] {
             SX1276SetTxConfig(MODEM_LORA, 17, 0, 1, 7, 1, 8, false, true, false, 0, false,
                               kTxTimeoutMs);
             SX1276Send(packet(), kShortPacket);
         }},
        {"FSK 38.4 kb/s variable + send 200 B", kLongPacket, [] { fskLongSendAt(38400, false); }},
        {"FSK 38.4 kb/s fixed + send 200 B", kLongPacket, [] { fskLongSendAt(38400, true); }},
        {"FSK 250 kb/s variable + send 200 B", kLongPacket, [] { fskLongSendAt(250000, false); }},
        {"FSK 250 kb/s fixed + send 200 B", kLongPacket, [] { fskLongSendAt(250000, true); }},
        {"sleep + send 200 B", kLongPacket,
         [] {
             SX1276SetSleep();
             SX1276Send(packet(), kLongPacket);
         }},
        {"rx on the link as it is", 0, [] { SX1276SetRx(2 * kRxTimeoutMs); }},
        {"LoRa config + single rx", 0,
         [] {
             SX1276SetRxConfig(MODEM_LORA, 1, 8, 1, 0, 8, 5, false, 0, true, false, 0, true, false);
             SX1276SetRx(kRxTimeoutMs / 2);
         }},
        {"FSK 250 kb/s config + rx", 0,
         [] {
             fskRxConfig(250000, true, false);
             SX1276SetRx(0);
         }},
        {"sleep", 0, SX1276SetSleep},
        {"standby", 0, SX1276SetStby},
        {"channel", 0, [] { SX1276SetChannel(kOtherChannel); }},
        {"continuous wave", 0, [] { SX1276SetTxContinuousWave(kChannel, 14, 2); }},
        {"LoRa + CAD", 0,
         [] {
             SX1276SetModem(MODEM_LORA);
             SX1276StartCad();
         }},
        {"other modem", 0,
         [] { SX1276SetModem(SX1276.Settings.Modem == MODEM_LORA ? MODEM_FSK : MODEM_LORA); }},
        {"random", 0, [] { (void)SX1276Random(); }},
        {"channel free", 0, [] { (void)SX1276IsChannelFree(kChannel, 100000, -90, 5); }},
        {"public network", 0, [] { SX1276SetPublicNetwork(true); }},
        {"max payload length", 0, [] { SX1276SetMaxPayloadLength(MODEM_FSK, 255); }},
    };
    return columns;
}

// ---------------------------------------------------------------- the callback

// The operation the next callback calls (once), and the recorders it reports to first.
std::function<void()> gPending;
RadioEvents_t gRecorders;
bool gCalled = false;
std::uint32_t gDepthInCallback = 0;

void callPending() {
    if (!gPending) {
        return;
    }
    const std::function<void()> op = std::exchange(gPending, nullptr);
    gCalled = true;
    gDepthInCallback = bus().guardDepth;
    bus().fifoOut.clear();  // from here on, what reaches the FIFO is the operation's
    op();
}

void onTxDone() {
    gRecorders.TxDone();
    callPending();
}
void onTxTimeout() {
    gRecorders.TxTimeout();
    callPending();
}
void onRxDone(std::uint8_t* payload, std::uint16_t size, std::int16_t rssi, std::int8_t snr) {
    gRecorders.RxDone(payload, size, rssi, snr);
    callPending();
}
void onRxTimeout() {
    gRecorders.RxTimeout();
    callPending();
}
void onRxError() {
    gRecorders.RxError();
    callPending();
}
void onFhss(std::uint8_t channel) {
    gRecorders.FhssChangeChannel(channel);
    callPending();
}
void onCad(bool detected) {
    gRecorders.CadDone(detected);
    callPending();
}

// ---------------------------------------------------------------- what is compared

struct Snapshot {
    RadioState_t state;
    RadioModems_t modem;
    std::uint32_t channel;
    RadioFskPacketHandler_t fsk;
    std::uint8_t loraSize;
    bool fskFixLen;
    std::uint32_t fskDatarate;
    bool started[3];
    std::uint32_t reload[3];
    std::array<std::uint8_t, 128> common, fskPage, loraPage;
    std::vector<std::string> log;
};

Snapshot snapshot() {
    const auto& s = SX1276.Settings;
    Snapshot n{};
    n.state = s.State;
    n.modem = s.Modem;
    n.channel = s.Channel;
    n.fsk = s.FskPacketHandler;
    n.loraSize = s.LoRaPacketHandler.Size;
    n.fskFixLen = s.Fsk.FixLen;
    n.fskDatarate = s.Fsk.Datarate;
    const TimerEvent_t* timers[] = {&TxTimeoutTimer, &RxTimeoutTimer, &RxTimeoutSyncWord};
    for (int i = 0; i < 3; ++i) {
        n.started[i] = timers[i]->IsStarted;
        n.reload[i] = timers[i]->ReloadValue;
    }
    n.common = bus().common;
    n.fskPage = bus().fsk;
    n.loraPage = bus().lora;
    n.log = events().log;
    return n;
}

// Every difference, by name; empty when the two are the same.
std::string differences(const Snapshot& got, const Snapshot& want) {
    std::ostringstream o;
    auto field = [&o](const char* name, auto g, auto w) {
        if (g != w) {
            o << "\n  " << name << ": " << +g << ", from the main loop " << +w;
        }
    };
    field("State", got.state, want.state);
    field("Modem", got.modem, want.modem);
    field("Channel", got.channel, want.channel);
    field("FskPacketHandler.Size", got.fsk.Size, want.fsk.Size);
    field("FskPacketHandler.NbBytes", got.fsk.NbBytes, want.fsk.NbBytes);
    field("FskPacketHandler.ChunkSize", got.fsk.ChunkSize, want.fsk.ChunkSize);
    field("FskPacketHandler.FifoThresh", got.fsk.FifoThresh, want.fsk.FifoThresh);
    field("FskPacketHandler.PreambleDetected", got.fsk.PreambleDetected, want.fsk.PreambleDetected);
    field("FskPacketHandler.SyncWordDetected", got.fsk.SyncWordDetected, want.fsk.SyncWordDetected);
    field("LoRaPacketHandler.Size", got.loraSize, want.loraSize);
    field("Fsk.FixLen", got.fskFixLen, want.fskFixLen);
    field("Fsk.Datarate", got.fskDatarate, want.fskDatarate);
    const char* names[] = {"TxTimeoutTimer", "RxTimeoutTimer", "RxTimeoutSyncWord"};
    for (int i = 0; i < 3; ++i) {
        field((std::string(names[i]) + ".IsStarted").c_str(), got.started[i], want.started[i]);
        field((std::string(names[i]) + ".ReloadValue").c_str(), got.reload[i], want.reload[i]);
    }
    const std::pair<const char*, std::pair<const std::array<std::uint8_t, 128>*,
                                           const std::array<std::uint8_t, 128>*>>
        pages[] = {{"register", {&got.common, &want.common}},
                   {"FSK register", {&got.fskPage, &want.fskPage}},
                   {"LoRa register", {&got.loraPage, &want.loraPage}}};
    for (const auto& [page, arrays] : pages) {
        for (std::size_t a = 0; a < 128; ++a) {
            if ((*arrays.first)[a] != (*arrays.second)[a]) {
                o << "\n  " << page << " 0x" << std::hex << a << ": 0x" << +(*arrays.first)[a]
                  << ", from the main loop 0x" << +(*arrays.second)[a] << std::dec;
            }
        }
    }
    if (got.log != want.log) {
        o << "\n  events differ";
    }
    return o.str();
}

// What the chip must have been given for a packet of `size` bytes, read from the chip's
// own registers: the modem it runs, and in FSK whether the length goes into the FIFO.
::testing::AssertionResult chipWasGivenThePacket(std::uint8_t size) {
    std::vector<std::uint8_t> bytes;
    const bool lora = (bus().common[RegOpMode.addr] & OpMode::LongRangeMode) != 0;
    const bool variable =
        !lora && (bus().fsk[RegPacketConfig1.addr] & PacketConfig1::PacketFormatVariable) != 0;
    const std::uint8_t lengthRegister =
        lora ? bus().lora[RegPayloadLengthLoRa.addr] : bus().fsk[RegPayloadLengthFsk.addr];
    if (variable) {
        bytes.push_back(size);
    } else if (lengthRegister != size) {
        return ::testing::AssertionFailure()
               << "payload length register " << +lengthRegister << " for " << +size << " bytes";
    }
    bytes.insert(bytes.end(), gPacket.begin(), gPacket.begin() + size);
    if (bus().fifoOut != bytes) {
        return ::testing::AssertionFailure() << "the FIFO was given " << bus().fifoOut.size()
                                             << " bytes for a frame of " << bytes.size();
    }
    return ::testing::AssertionSuccess();
}

class FromCallback : public ::testing::TestWithParam<Event> {
  protected:
    // A fresh chip, the event's activity, and the callbacks that call `op` (if any).
    static void prepare(const Event& e, std::function<void()> op) {
        freshChip();
        gRecorders = eventRecord();
        eventRecord() = {onTxDone, onTxTimeout, onRxDone, onRxTimeout, onRxError,
                         onFhss,   onCad,       nullptr,  nullptr};
        gPending = nullptr;
        gCalled = false;
        e.setup();
        events().log.clear();
        gPending = std::move(op);
    }
    void TearDown() override {
        eventRecord() = gRecorders;
        gPending = nullptr;
    }
};

TEST_P(FromCallback, EveryOperationStandsAfterTheHandlerReturns) {
    const Event& e = GetParam();
    for (const Operation& op : operations()) {
        SCOPED_TRACE(std::string(e.name) + ", the callback calls: " + op.name);
        // The reference: the handler reports, then the main loop calls the operation.
        prepare(e, nullptr);
        e.raise();
        ASSERT_FALSE(events().log.empty()) << "the event was not reported";
        op.call();
        const Snapshot want = snapshot();

        prepare(e, op.call);
        e.raise();
        ASSERT_TRUE(gCalled) << "no callback called the operation";
        EXPECT_EQ(gDepthInCallback, 0u) << "the callback ran under the DIO guard";
        EXPECT_EQ(bus().guardDepth, 0u);
        const Snapshot got = snapshot();
        const std::string diff = differences(got, want);
        EXPECT_TRUE(diff.empty()) << "the handler changed what the operation set up:" << diff;

        if (op.sends != 0) {
            const std::size_t before = events().log.size();
            carryTransmissionToItsEnd();
            ASSERT_EQ(events().log.size(), before + 1) << "one report for the send";
            const std::string& report = events().log.back();
            EXPECT_EQ(report, "TxDone");
            if (report == "TxDone") {
                EXPECT_TRUE(chipWasGivenThePacket(op.sends))
                    << "TxDone for a packet the chip was not given whole";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Events, FromCallback, ::testing::ValuesIn(eventRows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
