/*
 * Answers the driver's register reads and writes from in-memory pages and logs what it did. A bus
 * call masks the address, passes its bytes one by one through writeOne or readOne, then appends
 * one Frame and the guard depth at that moment. All of this lives in the single Bus behind bus(),
 * while the tick and the callback recorder are file-level objects. freshChip puts the shared state
 * back between tests and relies on initOnce having run the driver's start-up exactly once.
 * transcriptIs then compares the log with the rows a test expects.
 */
#include "recording_board.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "irq_guard.h"
#include "sx1276-board.h"
#include "timer.h"

namespace radiotest {
namespace {

std::uint32_t gTick = 0;
std::uint32_t gTickStep = 1;

bool isPaged(std::uint8_t addr) {
    return addr >= 0x0D && addr <= 0x3F;  // (datasheet: paged register range)
}

// The same address means different registers on the two pages, so the page is worked out afresh
// from RegOpMode at each access. With RegOpMode at 0x88 address 0x12 is a LoRa register, with 0x09
// it is an FSK one.
sx1276::Page pageOf(std::uint8_t addr) {
    if (!isPaged(addr))
        return sx1276::Page::Common;
    return (bus().common[sx1276::RegOpMode.addr] & sx1276::OpMode::LongRangeMode) != 0
               ? sx1276::Page::LoRa
               : sx1276::Page::Fsk;
}

// The page counts as well as the address: a flag register's address on the other page is an
// ordinary register and must store what is written.
bool writeOneToClear(std::uint8_t addr) {
    const sx1276::Page p = pageOf(addr);
    return (p == sx1276::Page::LoRa && addr == sx1276::RegIrqFlags.addr) ||
           (p == sx1276::Page::Fsk &&
            (addr == sx1276::RegIrqFlags1.addr || addr == sx1276::RegIrqFlags2.addr));
}

Events gEvents;

void onTxDone() {
    gEvents.guardDepth.push_back(bus().guardDepth);
    gEvents.log.push_back("TxDone");
}
void onTxTimeout() {
    gEvents.guardDepth.push_back(bus().guardDepth);
    gEvents.log.push_back("TxTimeout");
}
// The payload is copied, so a test can inspect it after the driver reuses its buffer.
void onRxDone(std::uint8_t* payload, std::uint16_t size, std::int16_t rssi, std::int8_t snr) {
    gEvents.guardDepth.push_back(bus().guardDepth);
    gEvents.log.push_back("RxDone");
    gEvents.payload.assign(payload, payload + size);
    gEvents.size = size;
    gEvents.rssi = rssi;
    gEvents.snr = snr;
}
void onRxTimeout() {
    gEvents.guardDepth.push_back(bus().guardDepth);
    gEvents.log.push_back("RxTimeout");
}
void onRxError() {
    gEvents.guardDepth.push_back(bus().guardDepth);
    gEvents.log.push_back("RxError");
}
// No guard depth is pushed here or in the three callbacks below, so Events::guardDepth and
// Events::log stop matching index by index once one of these events occurs.
void onFhss(std::uint8_t ch) {
    gEvents.log.push_back("Fhss " + std::to_string(ch));
}
void onCad(bool detected) {
    gEvents.log.push_back(detected ? "CadDone 1" : "CadDone 0");
}
void onGnss() {
    gEvents.log.push_back("GnssDone");
}
void onWifi() {
    gEvents.log.push_back("WifiDone");
}

// The initialisers are positional, so their order must follow the fields of RadioEvents_t.
RadioEvents_t allCallbacks() {
    return {onTxDone, onTxTimeout, onRxDone, onRxTimeout, onRxError, onFhss, onCad, onGnss, onWifi};
}
// SX1276Init gets this object's address once per process. freshChip therefore assigns new contents
// in place, which also undoes a test's edits through eventRecord().
RadioEvents_t gRecord = allCallbacks();

void resetRegisters() {
    Bus& b = bus();
    b.common.fill(0);
    b.fsk.fill(0);
    b.lora.fill(0);
    b.scripted.clear();
    b.fifoIn.clear();
    // Reset values the driver reads back (datasheet register summary).
    b.common[sx1276::RegOpMode.addr] = 0x09;  // FSK page, low-frequency bank, standby
    b.common[sx1276::RegFrfMsb.addr] = 0x6C;  // 434 MHz
    // 0x6C8000 steps of 32 MHz / 2^19 (about 61.035 Hz) make 434 MHz; the low byte stays 0 from
    // the fill.
    b.common[sx1276::RegFrfMid.addr] = 0x80;
    b.common[sx1276::RegPaConfig.addr] = 0x4F;
    b.common[sx1276::RegPaDac.addr] = 0x84;
    b.fsk[sx1276::RegFifoThresh.addr] = 0x0F;
    b.fsk[sx1276::RegImageCal.addr] = 0x82;
    b.fsk[sx1276::RegPacketConfig1.addr] = 0x90;
    b.fsk[sx1276::RegPacketConfig2.addr] = 0x40;
}

}  // namespace

// FIFO reads drain fifoIn and give 0 once it is empty. Other reads take the next scripted value
// for the current page, then fall back to the stored one. A scripted answer leaves the stored
// register unchanged.
std::uint8_t readOne(std::uint8_t addr) {
    if (addr == sx1276::RegFifo.addr) {
        if (bus().fifoIn.empty())
            return 0;
        const std::uint8_t b = bus().fifoIn.front();
        bus().fifoIn.pop_front();
        return b;
    }
    auto it = bus().scripted.find({pageOf(addr), addr});
    if (it != bus().scripted.end() && !it->second.empty()) {
        const std::uint8_t v = it->second.front();
        it->second.pop_front();
        return v;
    }
    return bus().cell(addr);
}

void writeOne(std::uint8_t addr, std::uint8_t v) {
    if (addr == sx1276::RegFifo.addr) {
        bus().fifoOut.push_back(v);
    } else if (writeOneToClear(addr)) {
        // A 1 clears its flag and a 0 leaves it: flags 0x50 written with 0x40 become 0x10.
        bus().cell(addr) &= static_cast<std::uint8_t>(~v);
    } else {
        bus().cell(addr) = v;
    }
}

std::uint32_t nextTick() {
    const std::uint32_t now = gTick;
    gTick += gTickStep;
    return now;
}

Bus& bus() {
    // Built on first use, so it is ready even for code that runs during static initialisation.
    static Bus b;
    return b;
}

std::uint8_t& Bus::cell(std::uint8_t addr) {
    // Seven address bits keep the index inside the 128-byte arrays.
    addr &= 0x7F;
    switch (pageOf(addr)) {
        case sx1276::Page::Fsk:
            return fsk[addr];
        case sx1276::Page::LoRa:
            return lora[addr];
        default:
            return common[addr];
    }
}

void Bus::script(sx1276::Reg r, std::vector<std::uint8_t> values) {
    // Appends, so repeated calls queue up behind values not yet read.
    auto& q = scripted[{r.page, r.addr}];
    q.insert(q.end(), values.begin(), values.end());
}

std::size_t Bus::wireBytes() const {
    std::size_t n = 0;
    for (const Frame& f : frames)
        n += 1 + f.data.size();
    return n;
}

// Gives for example "W 0x01 {88}". The page is not part of a Frame, so it does not show here
// either.
std::string describe(const Frame& f) {
    std::ostringstream o;
    o << (f.dir == Dir::W ? "W " : "R ");
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", f.addr);
    o << buf << " {";
    for (std::size_t i = 0; i < f.data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", f.data[i]);
        o << buf;
    }
    o << "}";
    return o.str();
}

::testing::AssertionResult transcriptIs(const std::vector<Frame>& expected) {
    const auto& got = bus().frames;
    // Running to the longer length reports missing and extra frames too; an empty expectation
    // asserts that the bus stayed silent.
    const std::size_t n = std::max(expected.size(), got.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= got.size()) {
            return ::testing::AssertionFailure()
                   << "row " << i << ": expected " << describe(expected[i])
                   << ", transcript ended after " << got.size() << " frames";
        }
        if (i >= expected.size()) {
            return ::testing::AssertionFailure()
                   << "row " << i << ": unexpected extra frame " << describe(got[i]);
        }
        if (!(expected[i] == got[i])) {
            return ::testing::AssertionFailure()
                   << "row " << i << ": expected " << describe(expected[i]) << ", got "
                   << describe(got[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

void setTick(std::uint32_t tick, std::uint32_t step) {
    gTick = tick;
    gTickStep = step;
}

Events& events() {
    return gEvents;
}

RadioEvents_t& eventRecord() {
    return gRecord;
}

const std::vector<Frame>& initOnce() {
    static std::vector<Frame> transcript;
    static bool done = false;
    if (!done) {
        done = true;
        resetRegisters();
        bus().clearLog();
        SX1276Init(&gRecord);
        // Copied, because the next clearLog empties the live frames.
        transcript = bus().frames;
    }
    return transcript;
}

void freshChip() {
    // Must come first: start-up changes registers and logs, and the steps below wipe those traces.
    // The installed DIO table is left alone, since later tests do not run start-up again.
    initOnce();
    resetRegisters();
    bus().clearLog();
    bus().configErrors.clear();
    bus().chipErrors.clear();
    bus().dio0Level = 1;
    bus().dio1Level = 0;
    bus().guardDepth = 0;
    gEvents = Events{};
    gRecord = allCallbacks();
    SX1276.Settings = RadioSettings_t{};
    TimerStop(&TxTimeoutTimer);
    TimerStop(&RxTimeoutTimer);
    TimerStop(&RxTimeoutSyncWord);
    // Set last, so ticks used up above do not shift the starting time of 1000.
    setTick(1000, 1);
}

}  // namespace radiotest

using radiotest::bus;
using radiotest::Dir;

// ------------------------------------------------------------------ board seam

// The host seam's idle hint: nothing here skips time.
extern "C" void lp_host_tick_idle(std::uint32_t) {}

std::uint32_t HAL_GetTick() {
    return radiotest::nextTick();
}

void SX1276WriteBuffer(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size) {
    const auto a = static_cast<std::uint8_t>(addr & 0x7F);
    radiotest::Frame f{Dir::W, a, {}};
    // The address stays put for the whole frame, as a FIFO burst needs. On another plain register
    // the last byte is what remains.
    for (std::uint8_t i = 0; i < size; ++i) {
        f.data.push_back(buffer[i]);
        radiotest::writeOne(a, buffer[i]);
    }
    bus().frames.push_back(std::move(f));
    bus().frameDepths.push_back(bus().guardDepth);
}

void SX1276ReadBuffer(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size) {
    const auto a = static_cast<std::uint8_t>(addr & 0x7F);
    radiotest::Frame f{Dir::R, a, {}};
    for (std::uint8_t i = 0; i < size; ++i) {
        buffer[i] = radiotest::readOne(a);
        f.data.push_back(buffer[i]);
    }
    bus().frames.push_back(std::move(f));
    bus().frameDepths.push_back(bus().guardDepth);
}

void SX1276Reset() {
    bus().hooks.push_back("Reset");
}
void SX1276IoInit() {
    bus().hooks.push_back("IoInit");
}
void SX1276IoIrqInit(DioIrqHandler** irqHandlers) {
    bus().hooks.push_back("IoIrqInit");
    // Keeps the pointer, not a copy, so the driver's table has to outlive its use here.
    bus().installed = irqHandlers;
}
std::uint32_t SX1276GetDioPinState(std::uint8_t dio) {
    const std::uint32_t levels[] = {bus().dio0Level, bus().dio1Level, bus().dio2Level,
                                    bus().dio3Level, bus().dio4Level};
    return dio < std::size(levels) ? levels[dio] : 0;
}
void SX1276DbgPinTxWrite(std::uint8_t state) {
    bus().hooks.push_back("TxPin " + std::to_string(state));
}
void SX1276DbgPinRxWrite(std::uint8_t state) {
    bus().hooks.push_back("RxPin " + std::to_string(state));
}
void SX1276AntSwInit() {
    bus().hooks.push_back("AntSwInit");
}
void SX1276AntSwDeInit() {
    bus().hooks.push_back("AntSwDeInit");
}
void SX1276SetAntSw(std::uint8_t opMode) {
    bus().hooks.push_back("AntSw " + std::to_string(opMode));
}
void SX1276SetBoardTcxo(std::uint8_t state) {
    bus().hooks.push_back("Tcxo " + std::to_string(state));
}
std::uint32_t SX1276GetBoardTcxoWakeupTime() {
    return 0;
}
// Returns to the driver, so tests can observe what it does after reporting an error.
void SX1276OnConfigError(const char* what, std::int32_t value) {
    bus().configErrors.emplace_back(what, value);
}
void SX1276OnChipError(const char* what) {
    bus().chipErrors.emplace_back(what);
}

// The DIO guard, counted instead of masking interrupts (there are none here).
namespace irq {
void dio_hold() {
    // Nested holds count once: hold, hold, release, release leaves guardHolds up by 1 and the
    // depth back at its start.
    if (bus().guardDepth++ == 0) {
        ++bus().guardHolds;
    }
}
void dio_release() {
    if (bus().guardDepth == 0) {
        ADD_FAILURE() << "DIO guard released more often than held";
        // Returning before the decrement keeps the unsigned depth from wrapping to 4294967295 and
        // spoiling later checks.
        return;
    }
    --bus().guardDepth;
}
std::uint32_t dio_hold_depth() {
    return bus().guardDepth;
}
}  // namespace irq
