/*
 * Runs an ELF image on a modelled board in two ways. run_image_on_emulator builds its own board
 * and core, runs to the time limit, a halt, a crash, a watch's stop or a debugger's kill, and then
 * gathers result and statistics. EmulatedBoard instead attaches a core to a board it is given and
 * is advanced step by step through run_until, remembering the stop once its code has ended. In
 * both, McuMachine carries the core's memory, interrupt and clock requests to the microcontroller
 * model, and the core is configured before it is reset.
 */
#include "runners/emu/emulator.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>

#include "runners/emu/core_target.h"
#include "sim/board/console_stream.h"
#include "sim/mcu/mcu.h"

namespace emu {
namespace {

// The core's view of the board's microcontroller model.
class McuMachine final : public Machine {
  public:
    explicit McuMachine(sim::Mcu& mcu) : mcu_(mcu) {}

    sim::Scheduler& scheduler() override { return mcu_.scheduler(); }
    std::uint32_t read(std::uint32_t address, unsigned size) override {
        return mcu_.read(address, size);
    }
    void write(std::uint32_t address, std::uint32_t value, unsigned size) override {
        mcu_.write(address, value, size);
    }
    std::optional<std::uint32_t> take_bus_error() override { return mcu_.take_bus_error(); }
    sim::mcu::Nvic& nvic() override { return mcu_.nvic(); }
    bool take_reset_request() override { return mcu_.take_reset_request(); }
    std::uint32_t hclk_hz() const override { return mcu_.hclk_hz(); }
    // SysTick passes zero once per tick period, so the model's count of zeros is the core's count
    // of periods.
    std::uint64_t pass_tick_periods(std::uint64_t max, sim::Nanos limit) override {
        return mcu_.pass_systick_zeros(max, limit);
    }
    std::uint64_t tick_periods_passable(sim::Nanos limit) override {
        return mcu_.passable_systick_zeros(limit);
    }

  private:
    sim::Mcu& mcu_;
};

// Paused falls in with TimeReached because RunResult has no use for it here: a run returns Paused
// only when a watch ended it, and run_image_on_emulator then overwrites the end with the watch's
// own.
sim::RunResult::End to_end(CoreStop::Kind kind) {
    switch (kind) {
        case CoreStop::Kind::Halted:
            return sim::RunResult::End::Halted;
        case CoreStop::Kind::Crashed:
            return sim::RunResult::End::Crashed;
        case CoreStop::Kind::TimeReached:
        case CoreStop::Kind::Paused:
            break;
    }
    return sim::RunResult::End::TimeReached;
}

// Runs the core on to the time limit. With a watch, the core pauses at each watch point
// and carries on from there; a pause bounds none of its skips, so where the watch points
// fall (they follow the wall clock) changes nothing the core does, not even how many
// instructions it emulates. A watch that ends the run leaves its step in
// `stopped_by_watch`.
CoreStop run_watched(Core& core, const sim::BoardConfig& config,
                     std::optional<sim::WatchStep>& stopped_by_watch) {
    if (!config.watch) {
        return core.run_until(config.until);
    }
    // The first watch point is the present time, which is also right when the run resumes after a
    // debugger has detached.
    sim::Nanos next_watch = core.now();
    for (;;) {
        CoreStop stop = core.run_until(config.until, next_watch);
        if (stop.kind != CoreStop::Kind::Paused) {
            return stop;
        }
        sim::WatchStep step = config.watch(core.now());
        if (config.on_time) {
            config.on_time(core.now());
        }
        if (step.stop) {
            stopped_by_watch = std::move(step);
            return stop;
        }
        // The next point must lie ahead of the core or the loop would make no progress: at time
        // 500, a step asking for 500 or earlier gets 501.
        next_watch = std::max(step.next, core.now() + 1);
    }
}

// `run_on` runs the core on to the end once the debugger has detached.
CoreStop run_under_debugger(Core& core, sim::Nanos until, sim::probe::GdbServer& gdb,
                            EmuStats& stats, const std::function<CoreStop()>& run_on) {
    // The inner scope ends the CoreTarget before run_on drives the core itself, so what it knows
    // of a finished run is copied out first. A run that finished under the debugger is returned as
    // it is, however the session ended.
    std::optional<CoreStop> finished;
    {
        CoreTarget target(core, until);
        stats.gdb_ending = gdb.serve(target);
        finished = target.finished();
    }
    if (finished) {
        return *finished;
    }
    if (*stats.gdb_ending == sim::probe::GdbServer::Ending::Killed) {
        return CoreStop{CoreStop::Kind::Halted,
                        "killed by the debugger in " + core.describe(core.pc()), core.now()};
    }
    // Detached (or the debugger went away): the run goes on as if it had never been there.
    return run_on();
}

}  // namespace

sim::RunResult run_image_on_emulator(const sim::BoardConfig& config, const std::string& elf_path) {
    EmuStats stats;
    return run_image_on_emulator(config, elf_path, stats);
}

sim::RunResult run_image_on_emulator(const sim::BoardConfig& config, const std::string& elf_path,
                                     EmuStats& stats, const EmuRunOptions& options) {
    // Loaded first, so a bad image throws before any board is built.
    const ElfImage image = ElfImage::load(elf_path);
    sim::Board board(config);
    sim::ConsoleStream stream(config.stream_console_fd, config.stream_timestamps);
    board.on_console([&stream](std::uint8_t byte, sim::Nanos when) { stream.put(byte, when); });
    McuMachine machine(board.mcu());
    Core core(machine, image);
    // The board's own switch too: stepping every tick turns off both kinds of skipping
    // (tick skipping needs idle skipping).
    core.set_idle_skipping(options.idle_skipping && config.skip_idle_ticks);
    core.pause_every(options.pauses.every, options.pauses.seed);
    // The order matters: reset gives the core its starting state, prepare then sees that state
    // before the first instruction, and config.setup acts on the board last.
    core.reset();
    if (options.prepare) {
        options.prepare(core, image);
    }
    if (config.setup) {
        config.setup(board);
    }
    std::optional<sim::WatchStep> stopped_by_watch;
    // Used directly or after a detach, so the watch works the same either way. It writes
    // stopped_by_watch by reference.
    const auto run_on = [&]() { return run_watched(core, config, stopped_by_watch); };
    const CoreStop stop = options.gdb != nullptr
                              ? run_under_debugger(core, config.until, *options.gdb, stats, run_on)
                              : run_on();

    sim::RunResult result = board.snapshot();
    result.end = to_end(stop.kind);
    result.reason = stop.reason;
    result.end_time = stop.kind == CoreStop::Kind::TimeReached ? config.until : stop.time;
    // A watch's stop replaces what was derived from the core's Paused stop, end time included.
    if (stopped_by_watch) {
        result.end = stopped_by_watch->end;
        result.reason = stopped_by_watch->reason;
        result.stop_signal = stopped_by_watch->signal;
        result.end_time = core.now();
    }
    stats.cycles = core.cycles();
    stats.instructions_executed = core.instructions_executed();
    stats.stack = core.stack();
    stats.faults = core.faults();
    result.stack_high_water_bytes = stats.stack.high_water_bytes;
    return result;
}

// Members are initialised in the order declared: machine and image must stand before core, which
// is built from them. The board is only referenced and must outlive this object.
struct EmulatedBoard::Impl {
    Impl(sim::Board& b, const std::string& elf_path)
        : board(b), image(ElfImage::load(elf_path)), machine(b.mcu()), core(machine, image) {}

    sim::Board& board;
    ElfImage image;
    McuMachine machine;
    Core core;
    std::optional<CoreStop> stop;  // set once the code halted or crashed
};

EmulatedBoard::EmulatedBoard(sim::Board& board, const std::string& elf_path, bool idle_skipping,
                             const EmuPauses& pauses)
    : impl_(std::make_unique<Impl>(board, elf_path)) {
    impl_->core.set_idle_skipping(idle_skipping);
    impl_->core.pause_every(pauses.every, pauses.seed);
    impl_->core.set_wait_reporting(true);  // the world bounds its steps by the code's waits
    impl_->core.reset();
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
EmulatedBoard::~EmulatedBoard() = default;

void EmulatedBoard::run_until(sim::Nanos until) {
    Impl& m = *impl_;
    if (!m.stop) {
        const CoreStop stop = m.core.run_until(until);
        // Only a halt or crash is kept; reaching the time leaves stop empty, so the next call runs
        // the core on.
        if (stop.kind == CoreStop::Kind::Halted || stop.kind == CoreStop::Kind::Crashed) {
            m.stop = stop;
        }
    }
    // With the code stopped, the board's models still have to keep up with the world. If the code
    // crashes at 400 in a call with until 1000, the scheduler is taken on to 1000 in that same
    // call, and later calls skip the core altogether.
    if (m.stop && m.board.scheduler().now() < until) {
        m.board.scheduler().advance_to(until);
    }
}

std::optional<sim::Nanos> EmulatedBoard::code_waits_until() const {
    if (impl_->stop) {
        return std::nullopt;  // the models go on alone; the radio's own bound holds
    }
    return impl_->core.waits_until();
}

sim::RunResult EmulatedBoard::result(const sim::World& world, std::size_t index,
                                     sim::Nanos until) const {
    const Impl& m = *impl_;
    sim::RunResult result = world.snapshot(index);
    // After a stop, end_time is the moment the code ended, though the board's clock may have gone
    // further. Otherwise the caller's until is reported unchecked, so it should be the time the
    // world was run to.
    if (m.stop) {
        result.end = to_end(m.stop->kind);
        result.reason = m.stop->reason;
        result.end_time = m.stop->time;
    } else {
        result.end = sim::RunResult::End::TimeReached;
        result.reason = "time reached";
        result.end_time = until;
    }
    result.stack_high_water_bytes = m.core.stack().high_water_bytes;
    return result;
}

EmuStats EmulatedBoard::stats() const {
    const Impl& m = *impl_;
    // gdb_ending stays empty, as no debugger is served on this path.
    EmuStats stats;
    stats.cycles = m.core.cycles();
    stats.instructions_executed = m.core.instructions_executed();
    stats.stack = m.core.stack();
    stats.faults = m.core.faults();
    return stats;
}

std::string summary_line(const EmuStats& stats) {
    std::string s = "stack: " + std::to_string(stats.stack.high_water_bytes) + " of " +
                    std::to_string(stats.stack.top - stats.stack.bottom) +
                    " bytes used (high-water mark)";
    if (stats.stack.reached_bottom) {
        s += ", painted region exhausted: stack overflow likely";
    }
    // Whole millions, rounded down: 2,882,999,999 cycles print as 2882 M, and fewer than a million
    // print as 0 M.
    s += ", " + std::to_string(stats.cycles / 1'000'000) + " M cycles, " +
         std::to_string(stats.instructions_executed / 1'000'000) + " M instructions emulated";
    return s;
}

}  // namespace emu
