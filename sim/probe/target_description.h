// The target description gdb reads (qXfer:features:read:target.xml) for an ARMv7-M core:
// feature org.gnu.gdb.arm.m-profile (r0-r12, sp, lr, pc, xpsr) and org.gnu.gdb.arm.m-system
// (msp, psp and the special registers primask, basepri, faultmask, control), numbered
// 0..22 in the order of probe::Register.
#pragma once

#include <string_view>

namespace sim::probe {

std::string_view arm_m_target_xml();

}  // namespace sim::probe
