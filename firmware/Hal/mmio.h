// The one seam between the firmware and the hardware.
//
// Every peripheral register access and every core operation of the firmware goes
// through these functions. On the target they are single volatile accesses and single
// instructions. On the host build (LORAPROBE_HOST) they are calls into the virtual MCU,
// which decodes the address, forwards it to the peripheral model, and uses the call as
// an interrupt check point.
#pragma once

#include <cstdint>

#if defined(LORAPROBE_HOST)
extern "C" {
// Implemented by the simulator's host seam; declared here so that the firmware never
// includes simulator headers.
std::uint32_t lp_host_mmio_read32(std::uint32_t address);
void lp_host_mmio_write32(std::uint32_t address, std::uint32_t value);
void lp_host_irq_disable(void);
void lp_host_irq_enable(void);
std::uint32_t lp_host_primask(void);
void lp_host_wait_for_interrupt(void);
void lp_host_tick_poll(void);
void lp_host_tick_idle(std::uint32_t ticks);
}
#endif

namespace mmio {

[[gnu::always_inline]] inline std::uint32_t read32(std::uint32_t address) {
#if defined(LORAPROBE_HOST)
    return lp_host_mmio_read32(address);
#else
    return *reinterpret_cast<volatile std::uint32_t*>(address);
#endif
}

[[gnu::always_inline]] inline void write32(std::uint32_t address, std::uint32_t value) {
#if defined(LORAPROBE_HOST)
    lp_host_mmio_write32(address, value);
#else
    *reinterpret_cast<volatile std::uint32_t*>(address) = value;
#endif
}

}  // namespace mmio

namespace core {

// Sets PRIMASK: every exception with configurable priority is held off.
inline void disable_irq() {
#if defined(LORAPROBE_HOST)
    lp_host_irq_disable();
#else
    asm volatile("cpsid i" ::: "memory");
#endif
}

inline void enable_irq() {
#if defined(LORAPROBE_HOST)
    lp_host_irq_enable();
#else
    asm volatile("cpsie i" ::: "memory");
#endif
}

// True while PRIMASK is set.
inline bool irq_disabled() {
#if defined(LORAPROBE_HOST)
    return lp_host_primask() != 0;
#else
    std::uint32_t primask;
    asm volatile("mrs %0, primask" : "=r"(primask));
    return (primask & 1u) != 0;
#endif
}

inline void wait_for_interrupt() {
#if defined(LORAPROBE_HOST)
    lp_host_wait_for_interrupt();
#else
    asm volatile("wfi" ::: "memory");
#endif
}

// Makes a preceding register write take effect before the next instruction (Cortex-M3
// programming manual: DSB then ISB after masking an interrupt at the NVIC), and keeps the
// compiler from moving memory accesses across it. The host seam applies every access at
// once, so only the compiler barrier is left there.
inline void sync_barrier() {
#if defined(LORAPROBE_HOST)
    asm volatile("" ::: "memory");
#else
    asm volatile("dsb\n\tisb" ::: "memory");
#endif
}

// Marks a read of the millisecond tick. The core has nothing to do here; the host seam
// uses it as an interrupt check point and to skip idle time.
inline void tick_poll() {
#if defined(LORAPROBE_HOST)
    lp_host_tick_poll();
#endif
}

// True where the core calls land in the host seam rather than in the core itself.
#if defined(LORAPROBE_HOST)
inline constexpr bool kHostSeam = true;
#else
inline constexpr bool kHostSeam = false;
#endif

// Tells the host seam, right after a tick read, that this wait has nothing to do until the
// tick has advanced `ticks` more times (only another interrupt could end it sooner). If no
// other code reads the tick, the seam may let the ticks before the last one pass at once
// (their handler only counts). No effect on the core; callers compute the argument under
// `if constexpr (kHostSeam)` so the target pays nothing.
inline void tick_idle([[maybe_unused]] std::uint32_t ticks) {
#if defined(LORAPROBE_HOST)
    lp_host_tick_idle(ticks);
#endif
}

}  // namespace core
