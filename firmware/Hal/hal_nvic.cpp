// Interrupt controller operations (NVIC and the system-handler priorities of the SCB).
#include "stm32f1xx_hal.h"

namespace {

constexpr std::uint32_t kFirstDeviceException = 16;  // exception number of IRQ 0
constexpr std::uint32_t kMaxPriorityGroup = 7;

// Negative numbers are core exceptions, which have no NVIC enable or pending bits, so the enable,
// disable and pending calls below silently do nothing for them.
bool is_device_irq(IRQn_Type irqn) {
    return irqn >= 0 && static_cast<std::uint32_t>(irqn) < kDeviceIrqCount;
}

// (PM0056, AIRCR.PRIGROUP) group g splits the priority byte after bit g: pre-emption
// bits above, sub-priority bits at and below; only the upper nibble is implemented.
std::uint32_t encode_priority(std::uint32_t group, std::uint32_t preempt, std::uint32_t sub) {
    // With 4 implemented bits, group 5 leaves 7 - 5 = 2 pre-emption bits and 2 sub-priority bits,
    // so preempt 1, sub 2 encodes as (1 << 2) | 2 = 6. Groups 0 to 3 all give 4 pre-emption bits
    // and no sub-priority.
    const std::uint32_t byte_pre_bits = kMaxPriorityGroup - group;
    const std::uint32_t pre_bits =
        byte_pre_bits > nvic::kPriorityBits ? nvic::kPriorityBits : byte_pre_bits;
    const std::uint32_t sub_bits = nvic::kPriorityBits - pre_bits;
    const std::uint32_t pre_mask = (1u << pre_bits) - 1u;
    const std::uint32_t sub_mask = (1u << sub_bits) - 1u;
    // Oversized values are masked, not clamped: under group 3 a preempt of 16 becomes 0, the most
    // urgent level.
    return ((preempt & pre_mask) << sub_bits) | (sub & sub_mask);
}

}  // namespace

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup) {
    // The core ignores an AIRCR write without the key, and the key field does not read back as the
    // key, so it must be supplied each time.
    reg::modify(scb::SCB_AIRCR, scb::VECTKEY.value(scb::kVectKey) |
                                    scb::PRIGROUP.value(PriorityGroup) | scb::SYSRESETREQ.value(0));
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority,
                          std::uint32_t SubPriority) {
    // The split comes from the register, so the grouping must be set first; priorities already
    // written are not re-encoded when it changes.
    const std::uint32_t group = reg::get(scb::SCB_AIRCR, scb::PRIGROUP);
    const std::uint32_t priority = encode_priority(group, PreemptPriority, SubPriority);
    if (is_device_irq(IRQn)) {
        const auto irq = static_cast<std::uint32_t>(IRQn);
        reg::modify(nvic::NVIC_IPR(irq), nvic::PRI(irq).value(priority));
        return;
    }
    const std::int32_t exception = static_cast<std::int32_t>(kFirstDeviceException) + IRQn;
    // SysTick (-1) becomes exception 15. Exceptions below the first SHPR one have fixed priorities
    // and are skipped; the sign test keeps out device numbers past kDeviceIrqCount.
    if (exception >= static_cast<std::int32_t>(scb::kFirstShprException) && IRQn < 0) {
        const auto exc = static_cast<std::uint32_t>(exception);
        reg::modify(scb::SCB_SHPR(exc), scb::PRI_N(exc).value(priority));
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (is_device_irq(IRQn)) {
        const auto irq = static_cast<std::uint32_t>(IRQn);
        // Zeros written here have no effect, so a plain write leaves the other interrupts alone.
        reg::write(nvic::NVIC_ISER(irq), nvic::SETENA(irq).all());
    }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
    if (is_device_irq(IRQn)) {
        const auto irq = static_cast<std::uint32_t>(IRQn);
        reg::write(nvic::NVIC_ICER(irq), nvic::CLRENA(irq).all());
    }
}

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if (is_device_irq(IRQn)) {
        const auto irq = static_cast<std::uint32_t>(IRQn);
        reg::write(nvic::NVIC_ISPR(irq), nvic::SETPEND(irq).all());
    }
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    if (is_device_irq(IRQn)) {
        const auto irq = static_cast<std::uint32_t>(IRQn);
        // Drops only the pending state; a peripheral still asserting its request pends it again.
        reg::write(nvic::NVIC_ICPR(irq), nvic::CLRPEND(irq).all());
    }
}
