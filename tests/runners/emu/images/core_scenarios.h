/* The scenarios of the emulator's core test image, one per run, chosen through the test
 * device: the image (core_test.c) runs them and the tests (core_test.cpp) ask for them. */
#ifndef LORAPROBE_CORE_SCENARIOS_H
#define LORAPROBE_CORE_SCENARIOS_H

enum Scenario {
    kStacking = 1,
    kPreempt = 2,
    kPrimask = 3,
    kSysTickWfi = 4,
    kBusyWait = 5,
    kUndefined = 6,
    kUnmapped = 7,
    kErrorHandler = 8,
    kThreadExcReturn = 9,
    kLockup = 10,
    kDeepStack = 11,
    kAlignedFrame = 12,
    kSvc = 13,
    kChainedBusy = 14,
    kUnalignedLdm = 15,
    kUnalignedStm = 16,
    kUnalignedLdrd = 17,
    kUnalignedStrd = 18,
    kUnalignedLdr = 19,
    kUnalignedLdrTrapped = 20,
    kDivByZero = 21,
    kDivByZeroTrapped = 22,
    kUsageFaultEnabled = 23,
    kSystemReset = 24,
    kTailChain = 25,
    kBasepri = 26,
    kBasepriMax = 27,
    kPrigroup = 28,
    kFaultmask = 29,
    kUsageCases = 100, /* 100 + 2 * case + (1 in SRAM, 0 in flash) */
};

#endif
