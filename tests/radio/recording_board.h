// Test seam at the board boundary: the driver's bus functions, reset, pin set-up, DIO
// routing and hooks are implemented here to record every SPI frame and answer reads from
// a scriptable register file (two pages chosen by RegOpMode bit 7, FIFO queues). This
// replaces the board support only; it is not a second HAL, and behaviour against the
// chip model through the virtual board is tested elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "radio.h"
#include "sx1276.h"
#include "sx1276Regs.h"

namespace radiotest {

enum class Dir : std::uint8_t { R, W };

struct Frame {
    Dir dir;
    std::uint8_t addr;
    std::vector<std::uint8_t> data;  // bytes written, or bytes answered to a read
    bool operator==(const Frame&) const = default;
};

std::string describe(const Frame& f);

inline Frame W(sx1276::Reg r, std::vector<std::uint8_t> d) {
    return {Dir::W, r.addr, std::move(d)};
}
inline Frame W(sx1276::Reg r, std::uint8_t v) {
    return {Dir::W, r.addr, {v}};
}
inline Frame R(sx1276::Reg r, std::uint8_t v) {
    return {Dir::R, r.addr, {v}};
}
inline Frame Rn(sx1276::Reg r, std::vector<std::uint8_t> d) {
    return {Dir::R, r.addr, std::move(d)};
}

struct Bus {
    std::array<std::uint8_t, 128> common{};
    std::array<std::uint8_t, 128> fsk{};
    std::array<std::uint8_t, 128> lora{};
    // Values answered to successive reads of (page, address) before the stored value.
    std::map<std::pair<sx1276::Page, std::uint8_t>, std::deque<std::uint8_t>> scripted;
    std::deque<std::uint8_t> fifoIn;    // bytes the chip's FIFO answers
    std::vector<std::uint8_t> fifoOut;  // bytes written to the FIFO
    std::vector<Frame> frames;
    std::vector<std::string> hooks;  // board hook calls in order
    std::vector<std::pair<std::string, std::int32_t>> configErrors;
    std::vector<std::string> chipErrors;
    std::uint32_t dio0Level = 1;  // the DIO0 handler acts only while its line is high
    std::uint32_t dio1Level = 0;
    // DIO2..DIO4: high, as when their event has just been raised.
    std::uint32_t dio2Level = 1;
    std::uint32_t dio3Level = 1;
    std::uint32_t dio4Level = 1;
    DioIrqHandler** installed = nullptr;
    // The DIO guard as the driver holds it: current depth, outermost holds taken, and
    // the depth at each recorded frame (parallel to `frames`).
    std::uint32_t guardDepth = 0;
    std::uint32_t guardHolds = 0;
    std::vector<std::uint32_t> frameDepths;

    std::uint8_t& cell(std::uint8_t addr);  // on the page RegOpMode selects
    void script(sx1276::Reg r, std::vector<std::uint8_t> values);
    void clearLog() {
        frames.clear();
        frameDepths.clear();
        guardHolds = 0;
        hooks.clear();
        fifoOut.clear();
    }
    std::size_t wireBytes() const;  // SPI bytes of the recorded frames
};

Bus& bus();

// Test-controlled millisecond tick: each read returns the tick and then advances it by
// `step`, so busy waits end.
void setTick(std::uint32_t tick, std::uint32_t step = 1);

// Callback recorder behind the driver's event record.
struct Events {
    std::vector<std::string> log;
    std::vector<std::uint8_t> payload;
    std::uint16_t size = 0;
    std::int16_t rssi = 0;
    std::int8_t snr = 0;
    std::vector<std::uint32_t> guardDepth;  // DIO guard depth as each callback saw it
};
Events& events();
RadioEvents_t& eventRecord();  // the record handed to SX1276Init

// Runs SX1276Init once per process (the timer list keeps its records) on a chip in its
// reset state, and returns that run's transcript.
const std::vector<Frame>& initOnce();

// Fresh register file, empty logs, driver settings zeroed, timers stopped.
void freshChip();

// Compares the recorded frames with `expected` and names the first differing row.
::testing::AssertionResult transcriptIs(const std::vector<Frame>& expected);

}  // namespace radiotest
