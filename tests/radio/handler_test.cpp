// DIO and time-out handlers: state changes, callbacks and the register accesses behind
// them, one test per row of the handler overview, plus the chip recovery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_board.h"
#include "sx1276.h"
#include "sx1276Regs.h"
#include "timer.h"

using namespace radiotest;
using namespace sx1276;

namespace {

using Log = std::vector<std::string>;

// Puts the driver's settings and the chip's register images straight into a chosen state, calls
// one interrupt or time-out handler, then checks three results: the bus frames made, the callbacks
// logged and the state left in SX1276.Settings. Each test starts from freshChip, and the register
// images are set without making frames, so transcriptIs sees the handler's own accesses only.
// Tests that call a handler twice clear the log in between where the second transcript must stand
// alone. The DIO levels matter too: handlers that check their line ignore a low or high level that
// does not fit the event.
class Handlers : public ::testing::Test {
  protected:
    void SetUp() override { freshChip(); }

    // Stands in for a started LoRa reception without calling SX1276SetRx, whose frames would
    // otherwise be in the transcript. The timer is really armed, so a later check that it is
    // stopped proves the handler did it. The channel matters because the RSSI offset depends on
    // the band.
    static void loraRx(bool continuous, std::uint32_t channel = 470000000) {
        bus().common[RegOpMode.addr] = 0x8D;
        SX1276.Settings.Modem = MODEM_LORA;
        SX1276.Settings.State = RF_RX_RUNNING;
        SX1276.Settings.LoRa.RxContinuous = continuous;
        SX1276.Settings.Channel = channel;
        TimerSetValue(&RxTimeoutTimer, 1000);
        TimerStart(&RxTimeoutTimer);
    }
    // The FSK counterpart of loraRx. It arms RxTimeoutSyncWord, the timer that the sync word or
    // the packet must stop. FifoThresh is set by hand because no SX1276SetRx runs here to load it
    // from the register; 31 gives drain steps of 30 bytes.
    static void fskRx(bool continuous, bool crcOn, bool fixLen = false) {
        bus().common[RegOpMode.addr] = 0x0D;
        SX1276.Settings.Modem = MODEM_FSK;
        SX1276.Settings.State = RF_RX_RUNNING;
        SX1276.Settings.Fsk.RxContinuous = continuous;
        SX1276.Settings.Fsk.CrcOn = crcOn;
        SX1276.Settings.Fsk.FixLen = fixLen;
        SX1276.Settings.FskPacketHandler.FifoThresh = 31;
        TimerSetValue(&RxTimeoutSyncWord, 50);
        TimerStart(&RxTimeoutSyncWord);
    }
};

// Values go up by 7 modulo 256: index 0 gives 1, index 1 gives 8, index 37 gives 260 - 256 = 4. As
// 7 is odd, no value repeats within 256 bytes, so a lost, doubled or shifted chunk shows up in a
// comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}

TEST_F(Handlers, Dio0LoRaGoodPacketReportsSnrRssiAndPayload) {
    loraRx(false);
    // ValidHeader is set as well to show that the handler clears RxDone alone: after the write of
    // 0x40 the flags still read 0x10.
    bus().lora[RegIrqFlags.addr] = IrqFlags::RxDone | IrqFlags::ValidHeader;
    bus().lora[RegPktSnrValue.addr] = 0xF6;
    bus().lora[RegPktRssiValue.addr] = 60;
    bus().lora[RegRxNbBytes.addr] = 5;
    bus().lora[RegFifoRxCurrentAddr.addr] = 0x20;
    bus().fifoIn = {'h', 'e', 'l', 'l', 'o'};
    SX1276OnDio0Irq(nullptr);
    // The order is part of the check. The FIFO pointer must be moved to the packet's start, 0x20,
    // before the burst read, or the bytes would come from wherever the pointer stood.
    EXPECT_TRUE(transcriptIs({
        W(RegIrqFlags, 0x40),
        R(RegIrqFlags, 0x10),
        R(RegPktSnrValue, 0xF6),
        R(RegPktRssiValue, 60),
        R(RegRxNbBytes, 5),
        R(RegFifoRxCurrentAddr, 0x20),
        W(RegFifoAddrPtr, 0x20),
        Rn(RegFifo, {'h', 'e', 'l', 'l', 'o'}),
    }));
    EXPECT_EQ(events().log, (Log{"RxDone"}));
    EXPECT_EQ(events().payload, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // At 470 MHz the low-band offset is -164. The raw 60 adds 60 + 60/16 = 63, giving -101, and a
    // negative SNR is added on top: -101 - 2 = -103.
    EXPECT_EQ(events().rssi, -103);
    // The register holds signed quarters of a dB: 0xF6 is -10, so -2.5 dB, reported as -2.
    EXPECT_EQ(events().snr, -2);
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_FALSE(RxTimeoutTimer.IsStarted);
}

// Covers the other branch of both figures: the high band and a positive SNR, which does not enter
// the RSSI.
TEST_F(Handlers, Dio0LoRaContinuousKeepsReceiving) {
    loraRx(true, 868000000);
    bus().lora[RegPktSnrValue.addr] = 0x0A;
    bus().lora[RegPktRssiValue.addr] = 100;
    SX1276OnDio0Irq(nullptr);
    EXPECT_EQ(events().log, (Log{"RxDone"}));
    // The high-band offset is -157, and the raw 100 adds 100 + 100/16 = 106, so the result is -51.
    EXPECT_EQ(events().rssi, -51);
    // 0x0A is 10 quarters, or 2.5 dB, reported as 3. Together with -2.5 becoming -2 this pins
    // halves as rounded upwards.
    EXPECT_EQ(events().snr, 3);
    EXPECT_EQ(SX1276.Settings.State, RF_RX_RUNNING);
}

TEST_F(Handlers, Dio0LoRaCrcErrorInContinuousReception) {
    loraRx(true);
    bus().lora[RegIrqFlags.addr] = IrqFlags::RxDone | IrqFlags::PayloadCrcError;
    SX1276OnDio0Irq(nullptr);
    // RxDone is cleared first, so the flags then read 0x20, the CRC error alone, which gets a
    // clearing write of its own. No SNR, RSSI or FIFO read follows: a bad packet's bytes are not
    // fetched.
    EXPECT_TRUE(transcriptIs({W(RegIrqFlags, 0x40), R(RegIrqFlags, 0x20), W(RegIrqFlags, 0x20)}));
    EXPECT_EQ(bus().lora[RegIrqFlags.addr], 0x00);  // both flags cleared
    EXPECT_EQ(events().log, (Log{"RxError"}));
    EXPECT_EQ(SX1276.Settings.State, RF_RX_RUNNING);
    // The reception goes on, yet its timer is stopped, just as a good packet would stop it.
    EXPECT_FALSE(RxTimeoutTimer.IsStarted);
}

// The same bad packet as in the continuous case; only RxContinuous differs, and it alone decides
// whether the state falls back to RF_IDLE.
TEST_F(Handlers, Dio0LoRaCrcErrorInSingleReceptionEndsIt) {
    loraRx(false);
    bus().lora[RegIrqFlags.addr] = IrqFlags::RxDone | IrqFlags::PayloadCrcError;
    SX1276OnDio0Irq(nullptr);
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_EQ(events().log, (Log{"RxError"}));
}

TEST_F(Handlers, Dio0TxDoneLoRa) {
    bus().common[RegOpMode.addr] = 0x8B;
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276.Settings.State = RF_TX_RUNNING;
    TimerSetValue(&TxTimeoutTimer, 3000);
    TimerStart(&TxTimeoutTimer);
    SX1276OnDio0Irq(nullptr);
    // In LoRa mode the handler trusts the edge: it clears TxDone (0x08) without reading the flags
    // first, unlike the FSK path, which reads PacketSent.
    EXPECT_TRUE(transcriptIs({W(RegIrqFlags, 0x08)}));
    EXPECT_EQ(events().log, (Log{"TxDone"}));
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_FALSE(TxTimeoutTimer.IsStarted);
}

TEST_F(Handlers, Dio0TxDoneFskOnlyWithPacketSent) {
    bus().common[RegOpMode.addr] = 0x0B;
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276.Settings.State = RF_TX_RUNNING;
    SX1276OnDio0Irq(nullptr);  // PacketSent clear: an edge of an event that is gone
    EXPECT_TRUE(transcriptIs({R(RegIrqFlags2, 0x00)}));
    EXPECT_TRUE(events().log.empty());
    EXPECT_EQ(SX1276.Settings.State, RF_TX_RUNNING);
    bus().clearLog();
    // The same call now finds the flag set. The first call left the state at RF_TX_RUNNING, so the
    // transmission can still complete here.
    bus().fsk[RegIrqFlags2.addr] = IrqFlags2::PacketSent;
    SX1276OnDio0Irq(nullptr);
    EXPECT_TRUE(transcriptIs({R(RegIrqFlags2, 0x08)}));
    EXPECT_EQ(events().log, (Log{"TxDone"}));
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
}

// PacketSent while bytes of the packet were never written: the chip ended a packet that
// was not the one asked for. That is a failed transmission, never TxDone.
TEST_F(Handlers, Dio0FskPacketSentBeforeThePacketWasAllInIsATxTimeout) {
    bus().common[RegOpMode.addr] = 0x0B;
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276.Settings.State = RF_TX_RUNNING;
    // Only 96 of 200 bytes have been written to the FIFO. The handler compares the two counts to
    // tell a whole packet from one cut short.
    SX1276.Settings.FskPacketHandler.Size = 200;
    SX1276.Settings.FskPacketHandler.NbBytes = 96;
    TimerSetValue(&TxTimeoutTimer, 3000);
    TimerStart(&TxTimeoutTimer);
    bus().fsk[RegIrqFlags2.addr] = IrqFlags2::PacketSent;
    SX1276OnDio0Irq(nullptr);
    EXPECT_EQ(events().log, (Log{"TxTimeout"}));
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    // The low three bits of RegOpMode are the mode, and 1 is standby. The mask leaves the modem
    // and band bits out of the check.
    EXPECT_EQ(bus().common[RegOpMode.addr] & 0x07, 0x01) << "transmitter stopped (standby)";
    EXPECT_FALSE(TxTimeoutTimer.IsStarted);
}

TEST_F(Handlers, Dio0WhileIdleOrCadDoesNothing) {
    // Neither state expects a DIO0 event, so the handler returns before any register access, even
    // before clearing a flag.
    for (RadioState_t st : {RF_IDLE, RF_CAD}) {
        SX1276.Settings.Modem = MODEM_LORA;
        SX1276.Settings.State = st;
        SX1276OnDio0Irq(nullptr);
        EXPECT_TRUE(transcriptIs({}));
        EXPECT_TRUE(events().log.empty());
    }
}

TEST_F(Handlers, NullCallbacksAreSkippedButStateStillChanges) {
    // An empty record makes every callback pointer null. The flag must still be cleared and the
    // state still change, or an application without a TxDone callback would leave the driver
    // transmitting for good.
    eventRecord() = RadioEvents_t{};
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276.Settings.State = RF_TX_RUNNING;
    SX1276OnDio0Irq(nullptr);
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_TRUE(transcriptIs({W(RegIrqFlags, 0x08)}));
    EXPECT_TRUE(events().log.empty());
}

// Unlike a CRC error, a chip time-out sets RF_IDLE even with RxContinuous set. The flag is read
// before it is cleared, so an edge without a current RxTimeout can be told apart.
TEST_F(Handlers, Dio1LoRaRxTimeoutEndsEvenContinuousReception) {
    loraRx(true);
    bus().dio1Level = 1;
    bus().lora[RegIrqFlags.addr] = IrqFlags::RxTimeout;
    SX1276OnDio1Irq(nullptr);
    EXPECT_TRUE(transcriptIs({R(RegIrqFlags, 0x80), W(RegIrqFlags, 0x80)}));
    EXPECT_EQ(events().log, (Log{"RxTimeout"}));
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_FALSE(RxTimeoutTimer.IsStarted);
}

TEST_F(Handlers, Dio1LoRaIgnoredWhileTheLineIsLow) {
    loraRx(true);
    // The level is checked before the bus is touched, so a stale edge costs no frame at all.
    bus().dio1Level = 0;
    SX1276OnDio1Irq(nullptr);
    EXPECT_TRUE(transcriptIs({}));
    EXPECT_TRUE(events().log.empty());
}

TEST_F(Handlers, FskShortPacketIsReadWholeOnDio0) {
    fskRx(false, true);
    bus().fsk[RegIrqFlags2.addr] = IrqFlags2::PayloadReady | IrqFlags2::CrcOk;
    const auto payload = pattern(10);
    // In variable-length mode the first FIFO byte is the length, here 10, and the payload follows.
    // The handler has to take that byte by itself before it knows how much to read.
    bus().fifoIn.push_back(10);
    bus().fifoIn.insert(bus().fifoIn.end(), payload.begin(), payload.end());
    // Normally the DIO2 handler stores this figure at the sync word. The packet report only passes
    // it on, and gives 0 for the SNR in FSK.
    SX1276.Settings.FskPacketHandler.RssiValue = -70;
    SX1276OnDio0Irq(nullptr);
    EXPECT_TRUE(transcriptIs({R(RegIrqFlags2, 0x06), Rn(RegFifo, {10}), Rn(RegFifo, payload)}));
    EXPECT_EQ(events().log, (Log{"RxDone"}));
    EXPECT_EQ(events().payload, payload);
    EXPECT_EQ(events().rssi, -70);
    EXPECT_EQ(events().snr, 0);
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);
    // Both counters go back to zero after the report. A leftover Size would make the next packet
    // skip its length byte.
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.Size, 0);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 0);
}

// While the line stays high (the drain came late and more than a threshold's worth
// waits), one DIO1 drains in steps of FifoThresh - 1 until the packet is in: a late
// service can never leave the line high with no edge to come.
TEST_F(Handlers, FskLongPacketIsDrainedIn30ByteStepsWhileDio1IsHigh) {
    fskRx(true, false);
    const auto payload = pattern(100);
    bus().fifoIn.push_back(100);
    bus().fifoIn.insert(bus().fifoIn.end(), payload.begin(), payload.end());
    bus().dio1Level = 1;
    SX1276OnDio1Irq(nullptr);
    std::vector<std::size_t> reads;
    for (const Frame& f : bus().frames) {
        reads.push_back(f.data.size());
    }
    // One length byte, then 100 = 30 + 30 + 30 + 10. The last step is cut to what remains, so the
    // read stays inside the packet.
    EXPECT_EQ(reads, (std::vector<std::size_t>{1, 30, 30, 30, 10}));
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 100);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.Size, 100);
    EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);
    // Draining the last byte does not report the packet. That waits for PayloadReady on DIO0,
    // where the CRC and overrun flags can be judged.
    EXPECT_TRUE(events().log.empty());
    bus().clearLog();
    bus().fsk[RegRxConfig.addr] = 0x1E;
    bus().fsk[RegIrqFlags2.addr] = IrqFlags2::PayloadReady;
    SX1276OnDio0Irq(nullptr);
    // No FIFO read appears, because the packet is already complete. As the reception is
    // continuous, the receiver is restarted by setting bit 0x40 in RegRxConfig: 0x1E becomes 0x5E
    // with the other bits kept.
    EXPECT_TRUE(transcriptIs({R(RegIrqFlags2, 0x04), R(RegRxConfig, 0x1E), W(RegRxConfig, 0x5E)}));
    EXPECT_EQ(events().log, (Log{"RxDone"}));
    EXPECT_EQ(events().payload, payload);
    EXPECT_EQ(SX1276.Settings.State, RF_RX_RUNNING);
}

TEST_F(Handlers, FskDrainWaitsWhileDio1IsLow) {
    fskRx(true, false);
    bus().dio1Level = 0;
    SX1276OnDio1Irq(nullptr);
    EXPECT_TRUE(transcriptIs({}));
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 0);
}

// With a fixed length there is no length byte in the FIFO. The size comes from
// RegPayloadLengthFsk, and all three FIFO bytes are payload.
TEST_F(Handlers, FskFixedLengthTakesTheSizeFromTheRegister) {
    fskRx(false, false, true);
    bus().fsk[RegPayloadLengthFsk.addr] = 3;
    bus().fsk[RegIrqFlags2.addr] = IrqFlags2::PayloadReady;
    bus().fifoIn = {7, 8, 9};
    SX1276OnDio0Irq(nullptr);
    EXPECT_TRUE(
        transcriptIs({R(RegIrqFlags2, 0x04), R(RegPayloadLengthFsk, 3), Rn(RegFifo, {7, 8, 9})}));
    EXPECT_EQ(events().size, 3);
}

// One row of the bad-packet table. flags2 serves twice: it is loaded into RegIrqFlags2 and is also
// the value the handler's first read must return.
struct FskRxFailure {
    const char* name;
    bool crcOn;
    std::uint8_t flags2;
};

// A failing CRC, or a FIFO that overran while the packet came in (bytes lost, though the
// CRC on the air was good): RxError, flags and FIFO cleared, never RxDone.
TEST_F(Handlers, FskBadPacketsClearFlagsAndReportRxError) {
    // With the CRC on, a missing CrcOk is enough to fail. With it off, CrcOk is not looked at and
    // only the overrun makes the packet bad.
    const FskRxFailure cases[] = {
        {"crc error", true, IrqFlags2::PayloadReady | IrqFlags2::FifoOverrun},
        {"overrun, crc ok", true,
         IrqFlags2::PayloadReady | IrqFlags2::CrcOk | IrqFlags2::FifoOverrun},
        {"overrun, crc off", false, IrqFlags2::PayloadReady | IrqFlags2::FifoOverrun},
        {"crc error, no overrun", true, IrqFlags2::PayloadReady},
    };
    for (const FskRxFailure& c : cases) {
        SCOPED_TRACE(c.name);
        bus().clearLog();
        events().log.clear();
        // Each round must set the reception up again, since the previous one ended in RF_IDLE with
        // the sync word timer stopped.
        fskRx(false, c.crcOn);
        bus().fsk[RegIrqFlags1.addr] = 0x0B;
        bus().fsk[RegIrqFlags2.addr] = c.flags2;
        SX1276OnDio0Irq(nullptr);
        // The clearing writes are the same in every row: 0x10 goes to RegIrqFlags2 even when no
        // overrun was flagged, because writing FifoOverrun also empties the FIFO of the bad
        // packet.
        EXPECT_TRUE(transcriptIs(
            {R(RegIrqFlags2, c.flags2), W(RegIrqFlags1, 0x0B), W(RegIrqFlags2, 0x10)}));
        EXPECT_EQ(events().log, (Log{"RxError"}));
        EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
        EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);
    }
}

TEST_F(Handlers, FskLongTransmissionIsRefilledWhileFifoLevelIsLow) {
    bus().common[RegOpMode.addr] = 0x09;
    // 0x9F holds the start condition in bit 7 and a threshold of 31 in the low bits. The send
    // reads the threshold from here, and the refill size follows from it.
    bus().fsk[RegFifoThresh.addr] = 0x9F;
    SX1276.Settings.Modem = MODEM_FSK;
    const auto payload = pattern(200);
    auto copy = payload;
    SX1276Send(copy.data(), 200);
    copy.assign(200, 0);  // the driver keeps its own copy of a long packet
    EXPECT_EQ(bus().common[RegDioMapping1.addr] & 0x30, 0x00);  // DIO1 = FifoLevel
    // The FIFO holds 64 bytes and the length byte takes one, so 63 payload bytes fit in the first
    // write.
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 63);

    bus().dio1Level = 1;  // above the threshold: nothing to do yet
    bus().clearLog();
    SX1276OnDio1Irq(nullptr);
    EXPECT_TRUE(transcriptIs({}));

    // Low (31 bytes left): refilled in chunks of the room above the threshold until the
    // packet is in (the line stays low here, as if the service came late).
    bus().dio1Level = 0;
    bus().clearLog();
    SX1276OnDio1Irq(nullptr);
    ASSERT_FALSE(bus().frames.empty());
    EXPECT_EQ(describe(bus().frames.front()), describe(R(RegIrqFlags2, 0x00)));
    std::vector<std::size_t> refills;
    std::vector<std::uint8_t> sent;
    // Starts at 1 because frame 0 is the flags read that checks for an empty FIFO; the rest are
    // FIFO writes.
    for (std::size_t i = 1; i < bus().frames.size(); ++i) {
        refills.push_back(bus().frames[i].data.size());
        sent.insert(sent.end(), bus().frames[i].data.begin(), bus().frames[i].data.end());
    }
    // The room above the threshold is 64 - 31 = 33 bytes. The 200 - 63 = 137 bytes left go in as 4
    // x 33 = 132 and a last 5.
    EXPECT_EQ(refills, (std::vector<std::size_t>{33, 33, 33, 33, 5}));
    EXPECT_EQ(sent, std::vector<std::uint8_t>(payload.begin() + 63, payload.end()));
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 200);
    EXPECT_TRUE(events().log.empty());
}

// A refill that finds the FIFO already empty came too late: the transmitter may have sent
// a filler byte. The packet is abandoned as a failed transmission, never TxDone.
TEST_F(Handlers, FskRefillThatFindsTheFifoEmptyIsATxTimeout) {
    bus().common[RegOpMode.addr] = 0x09;
    SX1276.Settings.Modem = MODEM_FSK;
    auto data = pattern(200);
    SX1276Send(data.data(), 200);
    bus().fsk[RegIrqFlags2.addr] = IrqFlags2::FifoEmpty;
    bus().dio1Level = 0;
    // Drops the send's own FIFO writes from the log, so the loop at the end judges the refill
    // alone.
    bus().clearLog();
    SX1276OnDio1Irq(nullptr);
    EXPECT_EQ(events().log, (Log{"TxTimeout"}));
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_EQ(bus().common[RegOpMode.addr] & 0x07, 0x01) << "transmitter stopped (standby)";
    EXPECT_FALSE(TxTimeoutTimer.IsStarted);
    for (const Frame& f : bus().frames) {
        EXPECT_NE(f.addr, RegFifo.addr) << "nothing more written to the FIFO";
    }
}

TEST_F(Handlers, Dio2FskCapturesSyncWordFiguresOnce) {
    fskRx(false, true);
    bus().fsk[RegRssiValueFsk.addr] = 0x81;
    bus().fsk[RegAfcMsb.addr] = 0x00;
    bus().fsk[RegAfcLsb.addr] = 0x10;
    bus().common[RegLna.addr] = 0x23;
    SX1276OnDio2Irq(nullptr);
    EXPECT_TRUE(transcriptIs(
        {R(RegRssiValueFsk, 0x81), R(RegAfcLsb, 0x10), R(RegAfcMsb, 0x00), R(RegLna, 0x23)}));
    // A reference, not a copy: the checks after the second call read the live settings again.
    const auto& h = SX1276.Settings.FskPacketHandler;
    // The register counts half dB downwards: 0x81 is 129, and 129 / 2 = 64 after truncation, so
    // -64 dBm.
    EXPECT_EQ(h.RssiValue, -64);
    // The AFC value 0x0010 is 16 frequency steps of about 61.035 Hz (32 MHz / 2^19), which is
    // 976.56 and rounds to 977.
    EXPECT_EQ(h.AfcValue, 977);
    // The gain is the top three bits of RegLna: 0x23 >> 5 = 1.
    EXPECT_EQ(h.RxGain, 1);
    EXPECT_EQ(h.SyncWordDetected, 1);
    EXPECT_EQ(h.PreambleDetected, 1);
    EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);

    bus().clearLog();
    // A different RSSI makes a second capture visible. SyncWordDetected is already set, so the
    // handler reads nothing and the figures stay those of the packet's start.
    bus().fsk[RegRssiValueFsk.addr] = 0x20;
    SX1276OnDio2Irq(nullptr);
    EXPECT_TRUE(transcriptIs({}));
    EXPECT_EQ(h.RssiValue, -64);
    EXPECT_EQ(h.AfcValue, 977);
    EXPECT_TRUE(events().log.empty());
}

TEST_F(Handlers, Dio2LoRaHoppingReportsTheChannel) {
    bus().common[RegOpMode.addr] = 0x8B;
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276.Settings.State = RF_TX_RUNNING;
    SX1276.Settings.LoRa.FreqHopOn = true;
    // The channel number is in the low six bits: 0xC5 & 0x3F = 5. The two upper bits are status
    // and must not reach the callback.
    bus().lora[RegHopChannel.addr] = 0xC5;
    bus().lora[RegIrqFlags.addr] = IrqFlags::FhssChangeChannel;
    SX1276OnDio2Irq(nullptr);
    EXPECT_TRUE(transcriptIs({R(RegIrqFlags, 0x02), W(RegIrqFlags, 0x02), R(RegHopChannel, 0xC5)}));
    EXPECT_EQ(events().log, (Log{"Fhss 5"}));
}

// Two ways for DIO2 to mean nothing: LoRa with FreqHopOn left off, and FSK while transmitting,
// where there is no sync word to capture.
TEST_F(Handlers, Dio2LoRaWithoutHoppingOrFskTransmitDoesNothing) {
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276.Settings.State = RF_RX_RUNNING;
    SX1276OnDio2Irq(nullptr);
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276.Settings.State = RF_TX_RUNNING;
    SX1276OnDio2Irq(nullptr);
    EXPECT_TRUE(transcriptIs({}));
    EXPECT_TRUE(events().log.empty());
}

TEST_F(Handlers, Dio3CadDetectedAndNot) {
    bus().common[RegOpMode.addr] = 0x8F;
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276.Settings.State = RF_CAD;
    bus().lora[RegIrqFlags.addr] = IrqFlags::CadDone | IrqFlags::CadDetected;
    SX1276OnDio3Irq(nullptr);
    // CadDone (0x04) and CadDetected (0x01) are cleared in one write. A CadDetected left set would
    // turn the next, empty scan into a detection.
    EXPECT_TRUE(transcriptIs({R(RegIrqFlags, 0x05), W(RegIrqFlags, 0x05)}));
    bus().clearLog();
    bus().lora[RegIrqFlags.addr] = IrqFlags::CadDone;
    SX1276OnDio3Irq(nullptr);
    EXPECT_TRUE(transcriptIs({R(RegIrqFlags, 0x04), W(RegIrqFlags, 0x04)}));
    EXPECT_EQ(events().log, (Log{"CadDone 1", "CadDone 0"}));
    // The handler reports but leaves the state at RF_CAD, which is also why the second call above
    // is accepted without setting the state again.
    EXPECT_EQ(SX1276.Settings.State, RF_CAD);
}

TEST_F(Handlers, Dio3AndDio4OnTheOtherModemDoNothing) {
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276OnDio3Irq(nullptr);
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276OnDio4Irq(nullptr);
    EXPECT_TRUE(transcriptIs({}));
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.PreambleDetected, 0);
    // The counter-check: DIO4 on the FSK modem during a reception does set the flag, so the zero
    // above comes from the modem check.
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276.Settings.State = RF_RX_RUNNING;
    SX1276OnDio4Irq(nullptr);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.PreambleDetected, 1);
}

// Edges whose event is not current: the line already low, no CAD running, the flag
// clear. None of them may reach the application.
TEST_F(Handlers, StaleEdgesOnDio2ToDio4AreNoEvents) {
    bus().common[RegOpMode.addr] = 0x8D;
    SX1276.Settings.Modem = MODEM_LORA;
    // Hopping is on so that the DIO2 calls below are not turned away for that reason and reach the
    // checks of level and flag.
    SX1276.Settings.LoRa.FreqHopOn = true;
    bus().lora[RegIrqFlags.addr] = IrqFlags::CadDone | IrqFlags::FhssChangeChannel;
    for (RadioState_t st : {RF_IDLE, RF_RX_RUNNING, RF_TX_RUNNING}) {
        SX1276.Settings.State = st;
        SX1276OnDio3Irq(nullptr);  // CadDone flag set, but no CAD runs
    }
    SX1276.Settings.State = RF_CAD;
    bus().dio3Level = 0;
    SX1276OnDio3Irq(nullptr);  // a CAD runs, but the line is low
    bus().dio3Level = 1;
    bus().lora[RegIrqFlags.addr] = 0;
    SX1276OnDio3Irq(nullptr);  // line high, flag already cleared
    SX1276.Settings.State = RF_RX_RUNNING;
    bus().dio2Level = 0;
    SX1276OnDio2Irq(nullptr);
    bus().dio2Level = 1;
    SX1276OnDio2Irq(nullptr);  // FhssChangeChannel flag clear
    SX1276.Settings.Modem = MODEM_FSK;
    bus().dio4Level = 0;
    SX1276OnDio4Irq(nullptr);
    EXPECT_TRUE(events().log.empty());
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.PreambleDetected, 0);
    // Reads are allowed, since the flag has to be read to find it clear. A write could wipe out an
    // event that arrives just then.
    for (const Frame& f : bus().frames) {
        EXPECT_EQ(f.dir, Dir::R) << "nothing cleared for a stale edge: " << describe(f);
    }
}

TEST_F(Handlers, TimeoutLoRaReceptionOnlyReports) {
    loraRx(false);
    SX1276OnTimeoutIrq(nullptr);
    EXPECT_TRUE(transcriptIs({}));
    EXPECT_EQ(events().log, (Log{"RxTimeout"}));
    // The LoRa time-out leaves the state and the chip alone, so the reception counts as running
    // until the application acts on the report.
    EXPECT_EQ(SX1276.Settings.State, RF_RX_RUNNING);
}

TEST_F(Handlers, TimeoutFskSingleReceptionEndsIt) {
    fskRx(false, true);
    // Stands for a packet caught half drained. The count must return to zero, or the next packet
    // would be stored from offset 30.
    SX1276.Settings.FskPacketHandler.NbBytes = 30;
    SX1276OnTimeoutIrq(nullptr);
    EXPECT_TRUE(transcriptIs({W(RegIrqFlags1, 0x0B), W(RegIrqFlags2, 0x10)}));
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 0);
    EXPECT_EQ(events().log, (Log{"RxTimeout"}));
}

TEST_F(Handlers, TimeoutFskContinuousReceptionRestartsTheReceiver) {
    fskRx(true, true);
    bus().fsk[RegRxConfig.addr] = 0x1E;
    SX1276OnTimeoutIrq(nullptr);
    // After the same two clearing writes as in single reception, the restart bit 0x40 is set in
    // RegRxConfig and the state stays at reception.
    EXPECT_TRUE(transcriptIs({W(RegIrqFlags1, 0x0B), W(RegIrqFlags2, 0x10), R(RegRxConfig, 0x1E),
                              W(RegRxConfig, 0x5E)}));
    EXPECT_EQ(SX1276.Settings.State, RF_RX_RUNNING);
}

TEST_F(Handlers, TimeoutWhileTransmittingRecoversTheChipThenReports) {
    bus().common[RegOpMode.addr] = 0x0B;
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276.Settings.State = RF_TX_RUNNING;
    // Chosen before the time-out so that the recovery's last write is known: the private network's
    // sync word, 0x12.
    SX1276.Settings.LoRa.PublicNetwork = false;
    SX1276OnTimeoutIrq(nullptr);
    EXPECT_EQ(bus().hooks.front(), "Reset");
    ASSERT_FALSE(bus().frames.empty());
    EXPECT_EQ(describe(bus().frames.back()), describe(W(RegSyncWord, 0x12)));
    // This value and the FIFO threshold below show that the reset was followed by a full set-up on
    // both register pages, not left at chip defaults.
    EXPECT_EQ(bus().lora[RegMaxPayloadLength.addr], 0x40);
    EXPECT_EQ(bus().fsk[RegFifoThresh.addr], 0x9F);
    EXPECT_EQ(bus().common[RegOpMode.addr], 0x88);  // LoRa page, asleep
    // The test began in FSK. The recovery leaves the LoRa modem selected, so an application that
    // used FSK has to configure it again.
    EXPECT_EQ(SX1276.Settings.Modem, MODEM_LORA);
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_EQ(events().log, (Log{"TxTimeout"}));
}

TEST_F(Handlers, ContinuousWaveEndsThroughTheTransmitTimeout) {
    bus().common[RegOpMode.addr] = 0x88;
    SX1276.Settings.Modem = MODEM_LORA;
    SX1276SetTxContinuousWave(470000000, 20, 0);
    ASSERT_TRUE(TxTimeoutTimer.IsStarted);
    // Moves the tick past the carrier's time-out, and TimerService then runs the expired timer's
    // callback. A carrier has no packet end, so this timer is what stops it.
    setTick(5000, 0);
    TimerService();
    EXPECT_EQ(events().log, (Log{"TxTimeout"}));
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_EQ(SX1276.Settings.Modem, MODEM_LORA);
}

// An FSK send ends the reception it interrupts: no receive timer is left running to
// expire during the transmission.
TEST_F(Handlers, FskSendStopsTheReceiveTimers) {
    fskRx(false, true);  // arms RxTimeoutSyncWord
    SX1276.Settings.Fsk.TxTimeout = 3000;
    std::uint8_t one[] = {1};
    SX1276Send(one, 1);
    EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);
    EXPECT_FALSE(RxTimeoutTimer.IsStarted);
    // 60 ticks is past the receive timer's 50 but well short of the transmit time-out of 3000. A
    // receive timer left running would therefore fire here, while the transmission must go on
    // undisturbed.
    setTick(RxTimeoutSyncWord.Timestamp + 60, 0);
    TimerService();
    EXPECT_TRUE(events().log.empty());
    EXPECT_EQ(SX1276.Settings.State, RF_TX_RUNNING);
}

}  // namespace
