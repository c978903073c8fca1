// Coverage-guided fuzzing of the SX1276 driver against a broken or hostile chip: every
// register and FIFO read, the DIO1 level and the passing of time come from the input
// (fuzz_board.cpp), and the input also picks a sequence of radio operations with
// arbitrary arguments, DIO interrupts in any state (also in the middle of an operation),
// timer expiries and time-out handler calls. Oracles: ASan, UBSan, and libFuzzer's
// time-out for waits that never end.
//
// Input layout: byte 0 sets up the run (see Setup), byte 1 the tick at start; then, read
// by FuzzedDataProvider from the end of the input, the operations and their arguments,
// and from the same input, in call order, the chip's answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_board.h"
#include "irq_guard.h"
#include "radio.h"
#include "sx1276.h"
#include "timer.h"

namespace {

FuzzedDataProvider* gIn = nullptr;
std::jmp_buf gFatalJump;
volatile std::uint32_t gSink = 0;

// Payloads handed to Send sit at the end of this array, so a read past `size` leaves the
// object and ASan reports it (size 0 gives the one-past-the-end pointer).
std::uint8_t gSendBuffer[RX_TX_BUFFER_SIZE];

// Longest sequence per input; keeps every input well under the time-out.
constexpr int kMaxOperations = 200;
// Carrier sense is bounded so that a hostile tick cannot make a legitimate wait long.
constexpr std::uint32_t kMaxCarrierSenseMs = 2000;

bool inputLeft() {
    return gIn->remaining_bytes() != 0;
}

void trace(const char* what, unsigned value);

// The guard must never be held across an application callback: the callback may print
// or wait, and calls back into the driver.
void checkNoGuardHeld(const char* event) {
    if (irq::dio_hold_depth() != 0) {
        std::fprintf(stderr, "driver_fuzzer: %s called with the DIO guard held (depth %u)\n", event,
                     static_cast<unsigned>(irq::dio_hold_depth()));
        __builtin_trap();
    }
}

// As the application does: listen again from inside an event (interrupt context for
// the DIO-raised ones, main loop for the timer-raised ones).
void maybeListenAgain(const char* event) {
    trace(event, 0);
    checkNoGuardHeld(event);
    if (!inputLeft()) {
        return;
    }
    const auto b = gIn->ConsumeIntegral<std::uint8_t>();
    if ((b & 0x01) != 0) {
        constexpr std::uint32_t kTimeoutUnitMs = 50;
        Radio.Rx((b & 0x80) != 0 ? 0 : ((b >> 1) & 0x3F) * kTimeoutUnitMs);
    }
}

void onTxDone() {
    maybeListenAgain("TxDone");
}
void onTxTimeout() {
    maybeListenAgain("TxTimeout");
}
void onRxDone(std::uint8_t* payload, std::uint16_t size, std::int16_t rssi, std::int8_t snr) {
    // The application copies the payload inside the callback: every byte must be readable.
    std::uint32_t sum = static_cast<std::uint32_t>(rssi) + static_cast<std::uint32_t>(snr);
    for (std::uint16_t i = 0; i < size; ++i) {
        sum += payload[i];
    }
    gSink = gSink + sum;
    maybeListenAgain("RxDone");
}
void onRxTimeout() {
    maybeListenAgain("RxTimeout");
}
void onRxError() {
    maybeListenAgain("RxError");
}
void onFhss(std::uint8_t channel) {
    checkNoGuardHeld("FhssChangeChannel");
    gSink = gSink + channel;
}
void onCad(bool detected) {
    gSink = gSink + (detected ? 1u : 0u);
    maybeListenAgain("CadDone");
}
void onNever() {
    __builtin_trap();  // GnssDone and WifiDone are never raised by this driver
}

RadioEvents_t gAllEvents = {onTxDone, onTxTimeout, onRxDone, onRxTimeout, onRxError,
                            onFhss,   onCad,       onNever,  onNever};
// The test application's record: the four other members stay null.
RadioEvents_t gAppEvents = {onTxDone, onTxTimeout, onRxDone, onRxTimeout, onRxError,
                            nullptr,  nullptr,     nullptr,  nullptr};

// Byte 0 of the input.
struct Setup {
    static constexpr std::uint8_t DeadBusHigh = 0x01;  // exhausted input reads 0xFF
    static constexpr std::uint8_t HostileInit = 0x02;  // chip answers from input in Init
    static constexpr std::uint8_t Preemption = 0x04;   // DIO edges mid-operation
    static constexpr std::uint8_t EventsShift = 3;     // 2 bits: all, application, none
    static constexpr std::uint8_t EventsMask = 0x03;
    static constexpr std::uint8_t StartTickHigh = 0x20;  // start near the tick wrap
};

// A DIO edge at a bus access of a main-loop operation: one byte per access decides.
void preempt() {
    if (!inputLeft()) {
        return;
    }
    const auto b = gIn->ConsumeIntegral<std::uint8_t>();
    constexpr std::uint8_t kEdgeBelow = 0x20;  // about one access in eight
    constexpr std::uint8_t kDioLines = 6;
    if (b < kEdgeBelow) {
        trace("edge mid-operation", b % kDioLines);
        fuzzboard::raiseDio(static_cast<std::uint8_t>(b % kDioLines));
    }
}

RadioModems_t modemArg() {
    // Mostly a real modem; sometimes a value that is neither.
    const auto b = gIn->ConsumeIntegral<std::uint8_t>();
    constexpr std::uint8_t kOtherFrom = 0xF0;
    return static_cast<RadioModems_t>(b < kOtherFrom ? (b & 0x01) : b);
}

// Mostly the interesting small range of a parameter, sometimes any 32-bit value.
std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    if (gIn->ConsumeBool()) {
        return gIn->ConsumeIntegralInRange<std::uint32_t>(lo, hi);
    }
    return gIn->ConsumeIntegral<std::uint32_t>();
}

std::uint32_t frequencyArg() {
    return pick(137000000, 1020000000);
}

void opSetRxConfig() {
    const RadioModems_t modem = modemArg();
    const std::uint32_t bandwidth =
        modem == MODEM_LORA ? pick(0, 3) : pick(2000, 310000);  // index, or Hz
    const std::uint32_t datarate = modem == MODEM_LORA ? pick(5, 13) : pick(400, 300000);
    const auto coderate = gIn->ConsumeIntegral<std::uint8_t>();
    const std::uint32_t bandwidthAfc = pick(2000, 310000);
    const auto preambleLen = gIn->ConsumeIntegral<std::uint16_t>();
    const auto symbTimeout = gIn->ConsumeIntegral<std::uint16_t>();
    const bool fixLen = gIn->ConsumeBool();
    const auto payloadLen = gIn->ConsumeIntegral<std::uint8_t>();
    const bool crcOn = gIn->ConsumeBool();
    const bool freqHopOn = gIn->ConsumeBool();
    const auto hopPeriod = gIn->ConsumeIntegral<std::uint8_t>();
    const bool iqInverted = gIn->ConsumeBool();
    const bool rxContinuous = gIn->ConsumeBool();
    Radio.SetRxConfig(modem, bandwidth, datarate, coderate, bandwidthAfc, preambleLen, symbTimeout,
                      fixLen, payloadLen, crcOn, freqHopOn, hopPeriod, iqInverted, rxContinuous);
}

void opSetTxConfig() {
    const RadioModems_t modem = modemArg();
    const auto power = gIn->ConsumeIntegral<std::int8_t>();
    const std::uint32_t fdev = pick(0, 200000);
    const std::uint32_t bandwidth = modem == MODEM_LORA ? pick(0, 3) : pick(0, 310000);
    const std::uint32_t datarate = modem == MODEM_LORA ? pick(5, 13) : pick(400, 300000);
    const auto coderate = gIn->ConsumeIntegral<std::uint8_t>();
    const auto preambleLen = gIn->ConsumeIntegral<std::uint16_t>();
    const bool fixLen = gIn->ConsumeBool();
    const bool crcOn = gIn->ConsumeBool();
    const bool freqHopOn = gIn->ConsumeBool();
    const auto hopPeriod = gIn->ConsumeIntegral<std::uint8_t>();
    const bool iqInverted = gIn->ConsumeBool();
    const std::uint32_t timeout = pick(0, 10000);
    Radio.SetTxConfig(modem, power, fdev, bandwidth, datarate, coderate, preambleLen, fixLen, crcOn,
                      freqHopOn, hopPeriod, iqInverted, timeout);
}

void opTimeOnAir() {
    const RadioModems_t modem = modemArg();
    const std::uint32_t bandwidth = pick(0, 3);
    const std::uint32_t datarate = modem == MODEM_LORA ? pick(5, 13) : pick(0, 300000);
    const auto coderate = gIn->ConsumeIntegral<std::uint8_t>();
    const auto preambleLen = gIn->ConsumeIntegral<std::uint16_t>();
    const bool fixLen = gIn->ConsumeBool();
    const auto payloadLen = gIn->ConsumeIntegral<std::uint8_t>();
    const bool crcOn = gIn->ConsumeBool();
    gSink = gSink + Radio.TimeOnAir(modem, bandwidth, datarate, coderate, preambleLen, fixLen,
                                    payloadLen, crcOn);
}

void opSend() {
    const auto size = gIn->ConsumeIntegral<std::uint8_t>();
    std::uint8_t* const payload = gSendBuffer + (sizeof gSendBuffer - size);
    for (std::uint8_t i = 0; i < size; ++i) {
        payload[i] = static_cast<std::uint8_t>(i ^ size);
    }
    Radio.Send(payload, size);
}

// Time passes in the main loop and the timer service runs, as LoRa_Test_Main does.
void opTimerService() {
    const std::uint32_t advance = pick(0, 5000);
    fuzzboard::chip().tick += advance;
    TimerService();
}

enum class Op : std::uint8_t {
    SetModem,
    SetChannel,
    IsChannelFree,
    Random,
    SetRxConfig,
    SetTxConfig,
    TimeOnAir,
    Send,
    Sleep,
    Standby,
    Rx,
    StartCad,
    SetTxContinuousWave,
    Rssi,
    SetMaxPayloadLength,
    SetPublicNetwork,
    GetWakeupTime,
    GetStatus,
    ReadWrite,
    Dio,
    TimeoutIrq,
    TimerService,
    kMaxValue = TimerService,
};

constexpr const char* kOpNames[] = {
    "SetModem",
    "SetChannel",
    "IsChannelFree",
    "Random",
    "SetRxConfig",
    "SetTxConfig",
    "TimeOnAir",
    "Send",
    "Sleep",
    "Standby",
    "Rx",
    "StartCad",
    "SetTxContinuousWave",
    "Rssi",
    "SetMaxPayloadLength",
    "SetPublicNetwork",
    "GetWakeupTime",
    "GetStatus",
    "ReadWrite",
    "Dio",
    "TimeoutIrq",
    "TimerService",
};
constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::kMaxValue) + 1;
static_assert(sizeof kOpNames / sizeof kOpNames[0] == kOpCount, "one name per operation");

// Operations an exploratory run leaves out, so that a finding already reported does not
// stop every run at the same place: DRIVER_FUZZER_SKIP=TimeOnAir,Random (names above).
// Unset in the CTest runs. A skipped operation reads no arguments, so an input found
// under a skip list means the same only under that list: minimise it without the list
// before pinning it.
bool gSkipped[kOpCount] = {};
// DRIVER_FUZZER_TRACE set: every operation and DIO edge is printed, for triage.
bool gTrace = false;

void trace(const char* what, unsigned value) {
    if (gTrace) {
        const auto& h = SX1276.Settings.FskPacketHandler;
        std::fprintf(stderr,
                     "  %-20s %-10u | State %u Modem %u FSK Size %u NbBytes %u FifoThresh %u "
                     "Chunk %u guard %u\n",
                     what, value, static_cast<unsigned>(SX1276.Settings.State),
                     static_cast<unsigned>(SX1276.Settings.Modem), h.Size, h.NbBytes, h.FifoThresh,
                     h.ChunkSize, static_cast<unsigned>(irq::dio_hold_depth()));
    }
}

void readSkipList() {
    gTrace = std::getenv("DRIVER_FUZZER_TRACE") != nullptr;
    const char* list = std::getenv("DRIVER_FUZZER_SKIP");
    if (list == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const std::size_t n = std::strlen(kOpNames[i]);
        for (const char* p = std::strstr(list, kOpNames[i]); p != nullptr;
             p = std::strstr(p + 1, kOpNames[i])) {
            const bool starts = p == list || p[-1] == ',';
            const bool ends = p[n] == '\0' || p[n] == ',';
            if (starts && ends) {
                gSkipped[i] = true;
                std::fprintf(stderr, "driver_fuzzer: skipping %s\n", kOpNames[i]);
                break;
            }
        }
    }
}

void runOne(Op op) {
    trace(kOpNames[static_cast<std::size_t>(op)], 0);
    if (gSkipped[static_cast<std::size_t>(op)]) {
        return;
    }
    switch (op) {
        case Op::SetModem:
            Radio.SetModem(modemArg());
            break;
        case Op::SetChannel:
            Radio.SetChannel(frequencyArg());
            break;
        case Op::IsChannelFree: {
            const std::uint32_t freq = frequencyArg();
            const std::uint32_t rxBandwidth = pick(2000, 310000);
            const auto rssiThresh = gIn->ConsumeIntegral<std::int16_t>();
            const auto maxTime = gIn->ConsumeIntegralInRange<std::uint32_t>(0, kMaxCarrierSenseMs);
            gSink = gSink + (Radio.IsChannelFree(freq, rxBandwidth, rssiThresh, maxTime) ? 1u : 0u);
            break;
        }
        case Op::Random:
            gSink = gSink + Radio.Random();
            break;
        case Op::SetRxConfig:
            opSetRxConfig();
            break;
        case Op::SetTxConfig:
            opSetTxConfig();
            break;
        case Op::TimeOnAir:
            opTimeOnAir();
            break;
        case Op::Send:
            opSend();
            break;
        case Op::Sleep:
            Radio.Sleep();
            break;
        case Op::Standby:
            Radio.Standby();
            break;
        case Op::Rx:
            Radio.Rx(pick(0, 10000));
            break;
        case Op::StartCad:
            Radio.StartCad();
            break;
        case Op::SetTxContinuousWave: {
            const std::uint32_t freq = frequencyArg();
            const auto power = gIn->ConsumeIntegral<std::int8_t>();
            const auto time = gIn->ConsumeIntegral<std::uint16_t>();
            Radio.SetTxContinuousWave(freq, power, time);
            break;
        }
        case Op::Rssi:
            gSink = gSink + static_cast<std::uint32_t>(Radio.Rssi(modemArg()));
            break;
        case Op::SetMaxPayloadLength: {
            const RadioModems_t modem = modemArg();
            Radio.SetMaxPayloadLength(modem, gIn->ConsumeIntegral<std::uint8_t>());
            break;
        }
        case Op::SetPublicNetwork:
            Radio.SetPublicNetwork(gIn->ConsumeBool());
            break;
        case Op::GetWakeupTime:
            gSink = gSink + Radio.GetWakeupTime();
            break;
        case Op::GetStatus:
            gSink = gSink + Radio.GetStatus();
            break;
        case Op::ReadWrite: {
            const auto addr = gIn->ConsumeIntegral<std::uint8_t>();
            if (gIn->ConsumeBool()) {
                Radio.Write(addr, gIn->ConsumeIntegral<std::uint8_t>());
            } else {
                gSink = gSink + Radio.Read(addr);
            }
            break;
        }
        case Op::Dio: {
            const auto line = gIn->ConsumeIntegralInRange<std::uint8_t>(0, 5);
            trace("  line", line);
            fuzzboard::raiseDio(line);
            break;
        }
        case Op::TimeoutIrq:
            // Any of the three timers, whatever the state (the handler cannot tell which).
            SX1276OnTimeoutIrq(nullptr);
            break;
        case Op::TimerService:
            opTimerService();
            break;
    }
}

// Driver state back to what a freshly loaded image has, as far as it is reachable: the
// settings record and the three timers (the timer list keeps its links, and TimerInit of
// a linked record changes nothing). The private antenna-switch flag and packet buffer
// keep their values; neither decides anything a chip answer could not.
void resetDriver() {
    SX1276.Settings = RadioSettings_t{};
    TimerStop(&TxTimeoutTimer);
    TimerStop(&RxTimeoutTimer);
    TimerStop(&RxTimeoutSyncWord);
}

void runInput(std::uint8_t setup) {
    fuzzboard::Chip& chip = fuzzboard::chip();
    chip.deadBus = (setup & Setup::DeadBusHigh) != 0 ? 0xFF : 0x00;
    chip.preemption = (setup & Setup::Preemption) != 0;
    chip.preemptHook = preempt;
    RadioEvents_t* events = nullptr;
    switch ((setup >> Setup::EventsShift) & Setup::EventsMask) {
        case 0:
        case 3:
            events = &gAllEvents;
            break;
        case 1:
            events = &gAppEvents;
            break;
        default:
            events = nullptr;
            break;
    }

    // A quiet start-up unless the input asks for a hostile one.
    chip.hostile = (setup & Setup::HostileInit) != 0;
    chip.tickFromInput = chip.hostile;
    const bool preemptInInit = chip.preemption && chip.hostile;
    chip.preemption = preemptInInit;
    Radio.Init(events);
    chip.hostile = true;
    chip.tickFromInput = true;
    chip.preemption = (setup & Setup::Preemption) != 0;

    for (int n = 0; n < kMaxOperations && inputLeft(); ++n) {
        runOne(gIn->ConsumeEnum<Op>());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    readSkipList();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t setup = data[0];
    std::uint32_t startTick = data[1];
    if ((setup & Setup::StartTickHigh) != 0) {
        constexpr std::uint32_t kNearWrap = 0xFFFFF000u;  // modular tick arithmetic
        startTick += kNearWrap;
    }
    FuzzedDataProvider input(data + 2, size - 2);
    gIn = &input;

    fuzzboard::reset(&input, startTick);
    resetDriver();
    // One timer-service pass with nothing started, so that its once-per-tick memory from
    // the previous input cannot decide anything in this one.
    fuzzboard::chip().tickFromInput = false;
    TimerService();

    fuzzboard::chip().fatalJump = &gFatalJump;
    if (setjmp(gFatalJump) == 0) {
        runInput(setup);
    }
    // else: a fatal hook fired; the board would have stopped here, so the input ends.
    fuzzboard::chip().fatalJump = nullptr;
    fuzzboard::chip().input = nullptr;
    gIn = nullptr;
    gSink = gSink + fuzzboard::busChecksum();
    return 0;
}
