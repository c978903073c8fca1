// The driver under interrupts and faults: which operations hold the DIO guard and for how
// long, that no callback runs under it, and the defined results for inputs and chip
// answers that would otherwise overrun a buffer, divide by zero or overflow.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recording_board.h"
#include "sx1276.h"
#include "sx1276Regs.h"
#include "timer.h"

using namespace radiotest;
using namespace sx1276;

namespace {

class Discipline : public ::testing::Test {
  protected:
    void SetUp() override { freshChip(); }
    void TearDown() override { EXPECT_EQ(bus().guardDepth, 0u) << "a guard was left held"; }
};

// ---------------------------------------------------------------- one guard per operation

struct GuardedOp {
    const char* name;
    bool lora;  // the modem selected before the call
    std::function<void()> call;
};

void PrintTo(const GuardedOp& op, std::ostream* os) {
    *os << op.name;
}

std::uint8_t gPayload[80] = {'h', 'e', 'l', 'l', 'o'};

class WholeOperation : public Discipline, public ::testing::WithParamInterface<GuardedOp> {};

// Every frame of the operation is made under one outermost hold, so a DIO handler sees
// the chip and the settings either before or after it, and the hold is given back.
TEST_P(WholeOperation, HoldsOneGuardAcrossAllItsFrames) {
    const GuardedOp& op = GetParam();
    if (op.lora) {
        bus().common[RegOpMode.addr] = 0x89;  // LoRa standby
        SX1276.Settings.Modem = MODEM_LORA;
    } else {
        bus().common[RegOpMode.addr] = 0x09;  // FSK standby
        SX1276.Settings.Modem = MODEM_FSK;
    }
    SX1276.Settings.FskPacketHandler.FifoThresh = 31;
    bus().clearLog();
    op.call();
    ASSERT_FALSE(bus().frames.empty()) << op.name << " made no frame";
    EXPECT_EQ(bus().guardHolds, 1u) << op.name << ": the guard was dropped in between";
    for (std::size_t i = 0; i < bus().frameDepths.size(); ++i) {
        EXPECT_GE(bus().frameDepths[i], 1u)
            << op.name << ": frame " << i << " " << describe(bus().frames[i]) << " unguarded";
    }
    EXPECT_EQ(bus().guardDepth, 0u) << op.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WholeOperation,
    ::testing::Values(
        GuardedOp{"SetModemLoRa", false, [] { SX1276SetModem(MODEM_LORA); }},
        GuardedOp{"SetChannel", true, [] { SX1276SetChannel(470000000); }},
        GuardedOp{"SetOpMode", true, [] { SX1276SetOpMode(OpMode::Receiver); }},
        GuardedOp{"Sleep", true, [] { SX1276SetSleep(); }},
        GuardedOp{"Standby", true, [] { SX1276SetStby(); }},
        GuardedOp{"PublicNetwork", true, [] { SX1276SetPublicNetwork(true); }},
        GuardedOp{"MaxPayloadLength", true, [] { SX1276SetMaxPayloadLength(MODEM_LORA, 255); }},
        GuardedOp{"TxConfigLoRa", true,
                  [] {
                      SX1276SetTxConfig(MODEM_LORA, 20, 0, 0, 9, 1, 8, false, true, false, 0, false,
                                        3000);
                  }},
        GuardedOp{"RxConfigLoRa", true,
                  [] {
                      SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0,
                                        false, true);
                  }},
        GuardedOp{"RxConfigFsk", false,
                  [] {
                      SX1276SetRxConfig(MODEM_FSK, 50000, 4800, 0, 83333, 5, 5, false, 0, true,
                                        false, 0, false, false);
                  }},
        GuardedOp{"SendLoRa", true, [] { SX1276Send(gPayload, 5); }},
        GuardedOp{"SendFskLong", false, [] { SX1276Send(gPayload, 70); }},
        GuardedOp{"SetTx", true, [] { SX1276SetTx(1000); }},
        GuardedOp{"SetRxLoRa", true, [] { SX1276SetRx(0); }},
        GuardedOp{"SetRxFskSingle", false, [] { SX1276SetRx(100); }},
        GuardedOp{"StartCad", true, [] { SX1276StartCad(); }},
        GuardedOp{"ContinuousWave", true, [] { SX1276SetTxContinuousWave(470000000, 20, 10); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A LoRa send from sleep waits 1 ms inside its guard: the tick is not held off, so the
// wait ends (the recording tick advances on every read).
TEST_F(Discipline, SendFromSleepWaitsInsideItsGuard) {
    bus().common[RegOpMode.addr] = 0x88;
    SX1276.Settings.Modem = MODEM_LORA;
    bus().clearLog();
    SX1276Send(gPayload, 5);
    EXPECT_EQ(bus().guardHolds, 1u);
    EXPECT_EQ(SX1276.Settings.State, RF_TX_RUNNING);
}

// ---------------------------------------------------------------- callbacks run unguarded

TEST_F(Discipline, TransmitTimeoutRecoversUnderTheGuardAndReportsWithoutIt) {
    bus().common[RegOpMode.addr] = 0x8B;
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276.Settings.State = RF_TX_RUNNING;
    bus().clearLog();
    SX1276OnTimeoutIrq(nullptr);
    ASSERT_EQ(events().log, std::vector<std::string>{"TxTimeout"});
    EXPECT_EQ(events().guardDepth, std::vector<std::uint32_t>{0u});
    EXPECT_EQ(bus().guardHolds, 1u) << "the recovery is one guarded step";
    for (std::size_t i = 0; i < bus().frameDepths.size(); ++i) {
        EXPECT_GE(bus().frameDepths[i], 1u) << "recovery frame " << i;
    }
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
}

TEST_F(Discipline, ReceiveTimeoutReportsWithoutTheGuard) {
    bus().common[RegOpMode.addr] = 0x0D;
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276.Settings.State = RF_RX_RUNNING;
    SX1276OnTimeoutIrq(nullptr);
    ASSERT_EQ(events().log, std::vector<std::string>{"RxTimeout"});
    EXPECT_EQ(events().guardDepth, std::vector<std::uint32_t>{0u});
}

// The DIO handler ended the transmission first: the time-out that was already taken by
// the timer service finds nothing to time out, resets nothing and reports nothing.
TEST_F(Discipline, TimeoutAfterTheDioHandlerEndedTheOperationDoesNothing) {
    bus().common[RegOpMode.addr] = 0x8B;
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276.Settings.State = RF_TX_RUNNING;
    SX1276OnDio0Irq(nullptr);
    ASSERT_EQ(events().log, std::vector<std::string>{"TxDone"});
    bus().clearLog();
    SX1276OnTimeoutIrq(nullptr);
    EXPECT_EQ(events().log, std::vector<std::string>{"TxDone"});
    EXPECT_TRUE(bus().frames.empty());
    EXPECT_TRUE(bus().hooks.empty()) << "no chip reset";
}

TEST_F(Discipline, DioHandlersTakeNoGuardAndCallBackWithoutOne) {
    bus().common[RegOpMode.addr] = 0x8D;
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276.Settings.State = RF_RX_RUNNING;
    SX1276.Settings.LoRa.RxContinuous = true;
    bus().lora[RegIrqFlags.addr] = IrqFlags::RxDone;
    bus().lora[RegRxNbBytes.addr] = 2;
    bus().fifoIn = {1, 2};
    bus().clearLog();
    SX1276OnDio0Irq(nullptr);
    ASSERT_EQ(events().log, std::vector<std::string>{"RxDone"});
    EXPECT_EQ(events().guardDepth, std::vector<std::uint32_t>{0u});
    EXPECT_EQ(bus().guardHolds, 0u);
}

// ---------------------------------------------------------------- bounded chip waits

TEST_F(Discipline, CalibrationThatNeverEndsIsReportedAsAChipError) {
    bus().fsk[RegImageCal.addr] = ImageCal::ImageCalRunning;
    bus().common[RegOpMode.addr] = 0x09;
    RxChainCalibration();
    ASSERT_EQ(bus().chipErrors.size(), 1u)
        << "the second point is not tried after the first failed";
    EXPECT_EQ(bus().chipErrors[0], "image calibration did not finish");
}

TEST_F(Discipline, CalibrationThatEndsReportsNothing) {
    initOnce();
    bus().common[RegOpMode.addr] = 0x09;
    RxChainCalibration();
    EXPECT_TRUE(bus().chipErrors.empty());
}

// ---------------------------------------------------------------- bad inputs

TEST_F(Discipline, FskSendOfZeroBytesIsAConfigErrorAndSendsNothing) {
    for (const bool fixLen : {false, true}) {
        freshChip();
        bus().common[RegOpMode.addr] = 0x09;
        SX1276.Settings.Modem = MODEM_FSK;
        SX1276.Settings.Fsk.FixLen = fixLen;
        SX1276.Settings.State = RF_RX_RUNNING;
        SX1276Send(gPayload, 0);
        ASSERT_EQ(bus().configErrors.size(), 1u) << "fixLen " << fixLen;
        EXPECT_EQ(bus().configErrors[0].first, "FSK payload size");
        EXPECT_EQ(bus().configErrors[0].second, 0);
        EXPECT_TRUE(bus().frames.empty()) << "fixLen " << fixLen;
        EXPECT_EQ(SX1276.Settings.State, RF_RX_RUNNING) << "nothing changed";
        EXPECT_FALSE(TxTimeoutTimer.IsStarted);
    }
}

TEST_F(Discipline, FskSendOfOneByteIsAnOrdinaryPacket) {
    bus().common[RegOpMode.addr] = 0x09;
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276Send(gPayload, 1);
    EXPECT_TRUE(bus().configErrors.empty());
    EXPECT_EQ(bus().fifoOut, (std::vector<std::uint8_t>{1, 'h'}));
    EXPECT_EQ(SX1276.Settings.State, RF_TX_RUNNING);
}

// A bus that reads the threshold as 0 must not turn the drain step FifoThresh - 1 into
// 255 bytes past the end of the buffer.
TEST_F(Discipline, FifoThresholdZeroFromABrokenBusIsTakenAsOne) {
    bus().common[RegOpMode.addr] = 0x09;
    SX1276.Settings.Modem = MODEM_FSK;
    bus().fsk[RegFifoThresh.addr] = 0x80;  // start condition set, threshold 0
    SX1276SetRx(0);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.FifoThresh, 1);

    // A 255-byte packet drained on DIO1: each step stays inside the packet.
    bus().fifoIn = {255};
    bus().dio1Level = 1;
    bus().clearLog();
    for (int i = 0; i < 300; ++i) {
        SX1276OnDio1Irq(nullptr);
    }
    const auto& h = SX1276.Settings.FskPacketHandler;
    EXPECT_EQ(h.Size, 255);
    EXPECT_LE(h.NbBytes, h.Size);
    std::size_t fifoBytes = 0;
    for (const Frame& f : bus().frames) {
        fifoBytes += f.dir == Dir::R && f.addr == RegFifo.addr ? f.data.size() : 0;
    }
    EXPECT_LE(fifoBytes, 1u + 255u) << "length byte and at most the packet";

    freshChip();
    bus().common[RegOpMode.addr] = 0x09;
    SX1276.Settings.Modem = MODEM_FSK;
    bus().fsk[RegFifoThresh.addr] = 0x80;
    SX1276SetTx(100);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.FifoThresh, 1) << "transmit routing";
}

// ---------------------------------------------------------------- time on air

struct BigToaRow {
    const char* name;
    RadioModems_t modem;
    std::uint32_t bandwidth;
    std::uint32_t datarate;
    std::uint8_t coderate;
    std::uint16_t preambleLen;
    std::uint8_t payloadLen;
};

void PrintTo(const BigToaRow& r, std::ostream* os) {
    *os << r.name;
}

// The exact airtime, from the chip count in 64-bit arithmetic.
std::uint64_t exactMs(const BigToaRow& r) {
    const std::uint64_t chips = SX1276GetLoRaTimeOnAirNumerator(
        r.bandwidth, r.datarate, r.coderate, r.preambleLen, false, r.payloadLen, true);
    const std::uint64_t hz = SX1276GetLoRaBandwidthInHz(r.bandwidth);
    return (chips * 1000 + hz - 1) / hz;
}

class LongTimeOnAir : public ::testing::TestWithParam<BigToaRow> {};

// Past the old 32-bit bound (about 34 s at 125 kHz) the result is still exact.
TEST_P(LongTimeOnAir, IsExactBeyondTheOld32BitBound) {
    const BigToaRow& r = GetParam();
    const std::uint32_t got = SX1276GetTimeOnAir(r.modem, r.bandwidth, r.datarate, r.coderate,
                                                 r.preambleLen, false, r.payloadLen, true);
    EXPECT_EQ(got, exactMs(r)) << r.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LongTimeOnAir,
    ::testing::Values(BigToaRow{"Sf12At125kHzLongPreamble", MODEM_LORA, 0, 12, 4, 65535, 255},
                      BigToaRow{"Sf12At250kHzLongPreamble", MODEM_LORA, 1, 12, 4, 65535, 255},
                      BigToaRow{"Sf12At500kHzLongPreamble", MODEM_LORA, 2, 12, 4, 65535, 255},
                      BigToaRow{"Sf13At125kHzLargestCodingRate", MODEM_LORA, 0, 13, 255, 65535,
                                255},
                      BigToaRow{"Sf9TestPacket", MODEM_LORA, 0, 9, 1, 8, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeOnAirLimits, SpreadingFactorsOutsideTheFormulaGiveZero) {
    for (const std::uint32_t sf : {0u, 1u, 2u, 4u, 14u, 15u, 31u, 32u, 0xFFFFFFFFu}) {
        EXPECT_EQ(SX1276GetTimeOnAir(MODEM_LORA, 0, sf, 1, 8, false, 5, true), 0u) << "SF " << sf;
        EXPECT_EQ(SX1276GetLoRaTimeOnAirNumerator(0, sf, 1, 8, false, 5, true), 0u) << "SF " << sf;
    }
    EXPECT_NE(SX1276GetTimeOnAir(MODEM_LORA, 0, 5, 1, 8, false, 5, true), 0u);
    EXPECT_NE(SX1276GetTimeOnAir(MODEM_LORA, 0, 13, 1, 8, false, 5, true), 0u);
}

TEST(TimeOnAirLimits, FskExtremesDoNotWrap) {
    // 65535 preamble bytes at the slowest programmable rate: 1000 x bits still fits.
    const std::uint32_t bits = SX1276GetGfskTimeOnAirNumerator(65535, false, 255, true);
    EXPECT_EQ(SX1276GetTimeOnAir(MODEM_FSK, 0, 489, 0, 65535, false, 255, true),
              (static_cast<std::uint64_t>(bits) * 1000 + 488) / 489);
    // A bit rate near 2^32: the ceiling of a fraction below one is 1, not a wrapped sum.
    EXPECT_EQ(SX1276GetTimeOnAir(MODEM_FSK, 0, 0xFFFFFFFFu, 0, 5, false, 10, true), 1u);
}

}  // namespace
