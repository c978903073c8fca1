// Debugging for the probe: a per-instruction hook, installed only while debugging is on,
// pauses before break points, after a budget of instructions, or after one step; the
// block already counted is trimmed back to the instruction where the core paused.

#include <algorithm>
#include <stdexcept>

#include "runners/emu/core_impl.h"

namespace emu {

void Core::Impl::debug_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    static_cast<Impl*>(user)->on_instruction(static_cast<std::uint32_t>(address));
}

void Core::Impl::on_instruction(std::uint32_t addr) {
    if (!debug.armed) {
        return;
    }
    const bool first = !debug.first_seen;
    debug.first_seen = true;
    if (first && addr == debug.start_pc) {
        --debug.budget;
        return;
    }
    // Any other instruction ends a step: the one instruction ran, or an exception was
    // taken before it and this is the handler's first.
    const bool pause =
        debug.single_step || debug.budget == 0 || debug.breakpoints.contains(canonical(addr));
    if (!pause) {
        --debug.budget;
        return;
    }
    // The block hook counted the whole block; what follows this instruction has not run.
    const std::uint32_t end = debug.block_addr + debug.block_size;
    if (addr >= debug.block_addr && addr < end) {
        const std::uint16_t rest = count_insns(addr, end);
        cycles -= rest;
        executed -= rest;
    }
    cause = Cause::Debug;
    stop_pc = addr;
    uc_emu_stop(uc);
}

void Core::enable_debugging() {
    if (impl_->debug.enabled) {
        return;
    }
    check(uc_hook_add(impl_->uc, &impl_->debug.hook, UC_HOOK_CODE,
                      reinterpret_cast<void*>(&Impl::debug_hook), impl_.get(), 1, 0),
          "debug hook");
    // Blocks translated before the hook would not call it.
    check(uc_ctl_remove_cache(impl_->uc, 0, 0xFFFF'FFFFull), "flush translations");
    impl_->debug.enabled = true;
}

void Core::disable_debugging() {
    if (!impl_->debug.enabled) {
        return;
    }
    check(uc_hook_del(impl_->uc, impl_->debug.hook), "remove debug hook");
    check(uc_ctl_remove_cache(impl_->uc, 0, 0xFFFF'FFFFull), "flush translations");
    impl_->debug = {};
}

void Core::insert_breakpoint(std::uint32_t address) {
    impl_->debug.breakpoints.insert(Impl::canonical(address & ~1u));
}

bool Core::remove_breakpoint(std::uint32_t address) {
    return impl_->debug.breakpoints.erase(Impl::canonical(address & ~1u)) != 0;
}

CoreStop Core::debug_run(sim::Nanos until, std::uint32_t max_instructions, bool single_step) {
    if (!impl_->debug.enabled) {
        throw std::logic_error("emulator: debug_run without enable_debugging");
    }
    auto& d = impl_->debug;
    d.armed = true;
    d.single_step = single_step;
    d.first_seen = false;
    d.start_pc = impl_->pc_next;
    d.budget = std::max<std::uint32_t>(max_instructions, 1);
    const CoreStop stop = impl_->run_until(until, until);
    d.armed = false;
    return stop;
}

}  // namespace emu
