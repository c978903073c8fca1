// Datasheet rules the chip model enforces and warns about (chip-facts 15.4, 15.5, 15.10,
// 15.12), and the receiver outcomes the air decides (15.4, 15.6, 15.7).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/air/peer.h"
#include "tests/sx1276/sx1276_rig.h"

namespace sim::test {
namespace {

// The jammer in the collision test reuses this frequency, so its carrier falls on the channel
// configure() tunes.
constexpr std::uint32_t kFreq = 470'000'000;
// All three keep bit 7 (LoRa) and bit 3 (low-frequency registers) set; they differ in the low
// three bits, the mode: 1 standby, 3 Tx, 5 continuous Rx.
constexpr std::uint8_t kLoRaStandby = 0x89, kLoRaTx = 0x8B, kLoRaRxContinuous = 0x8D;

// LoRa standby on 470 MHz; `config1..3` RegModemConfig1..3.
void configure(Rig& r, std::uint8_t config1, std::uint8_t config2, std::uint8_t config3) {
    // Both FIFO bases go to 0 and the length to 4, which has to agree with the four bytes send()
    // loads at address 0. With an implicit header the receiver has only its own length register to
    // go by, so two-rig tests pass sender and receiver through this same function.
    r.to_lora_standby();
    r.set_frequency(kFreq);
    r.wr(reg::ModemConfig1, config1);
    r.wr(reg::ModemConfig2, config2);
    r.wr(reg::ModemConfig3, config3);
    r.wr(reg::FifoTxBaseAddr, 0x00);
    r.wr(reg::FifoRxBaseAddr, 0x00);
    r.wr(reg::FifoAddrPtr, 0x00);
    r.wr(reg::PayloadLengthLora, 4);
}

// Needs configure() first. The pointer is rewound to the transmit base before the burst, otherwise
// the bytes land elsewhere in the FIFO. The default wait outlasts an SF9 packet: 30.25 symbols of
// 4.096 ms, about 124 ms. At SF12 the four bytes take about 827 ms, so those callers pass seconds.
void send(Rig& r, Nanos wait = 400 * kNsPerMs) {
    r.wr(reg::FifoAddrPtr, 0x00);
    r.wr_burst(reg::Fifo, {1, 2, 3, 4});
    r.wr(reg::OpMode, kLoRaTx);
    r.run_for(wait);
}

// SF9 / 125 kHz / 4/5 / explicit / CRC on.
constexpr std::uint8_t kSf9Config1 = 0x72, kSf9Config2 = 0x94;

// ---------------------------------------------------------------- power (15.5)

struct PowerRow {
    const char* name;
    std::uint8_t pa_config, pa_dac, ocp;
    int radiated_dbm;
    bool warned;
};

class PowerLimit : public ::testing::TestWithParam<PowerRow> {};

// The limited power has to show on the air, not just in a warning: the test reads the power the
// air logged and checks that the warning appears only in the row where that power was cut.
TEST_P(PowerLimit, OverCurrentProtectionHoldsThePowerDown_15_5) {
    const PowerRow& row = GetParam();
    Rig r(true);
    r.boot();
    configure(r, kSf9Config1, kSf9Config2, 0x04);
    r.wr(reg::PaConfig, row.pa_config);
    r.wr(reg::PaDac, row.pa_dac);
    r.wr(reg::Ocp, row.ocp);
    send(r);
    ASSERT_EQ(r.air()->log().size(), 1u);
    EXPECT_EQ(r.air()->log()[0].power_dbm, row.radiated_dbm) << row.name;
    EXPECT_EQ(r.warned(std::string(sx1276_rule::kOverCurrent)), row.warned) << row.name;
}

// PaConfig 0xFF selects PA_BOOST with output setting 15: 2 + 15 = 17 dBm, or 20 dBm once PaDac is
// 0x87. RegOcp 0x3B has the protection on with trim 27, -30 + 10 * 27 = 240 mA; 0x0B has its
// enable bit clear. The RFO row expects 15 dBm whatever its name says: 0x7F gives 10.8 + 0.6 * 7 =
// 15, with nothing taken off.
INSTANTIATE_TEST_SUITE_P(
    Table, PowerLimit,
    ::testing::Values(
        // +20 dBm needs about 120 mA; RegOcp at reset (0x2B) allows 100 mA: about +18 dBm.
        PowerRow{"plus20_ocp_reset", 0xFF, 0x87, 0x2B, 18, true},
        PowerRow{"plus20_ocp_240mA", 0xFF, 0x87, 0x3B, 20, false},
        PowerRow{"plus20_ocp_off", 0xFF, 0x87, 0x0B, 20, false},
        PowerRow{"plus17_ocp_reset", 0xFF, 0x84, 0x2B, 17, false},
        PowerRow{"rfo_plus14", 0x7F, 0x84, 0x2B, 15, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DutyCycle, CarrierAtPlus20DbmBeyondOnePercentWarns_15_5) {
    // The +17 dBm pass is the control: the same 37 seconds of carrier must stay silent, so the
    // rule depends on power and not on airtime alone.
    for (bool high_power : {false, true}) {
        Rig r(true);
        r.boot();
        r.to_fsk_standby();
        r.wr(reg::PaConfig, 0xFF);
        r.wr(reg::PaDac, high_power ? 0x87 : 0x84);
        // The 240 mA limit leaves the full +20 dBm available; a tighter one would reduce the power
        // and the duty rule would not be what is tested.
        r.wr(reg::Ocp, 0x3B);
        r.wr(reg::PacketConfig2, 0x00);  // continuous mode: Tx sends a carrier
        r.wr(reg::OpMode, 0x0B);
        r.run_for(35 * kNsPerS);
        EXPECT_FALSE(r.warned(std::string(sx1276_rule::kDutyCycle))) << "36 s is 1 % of an hour";
        r.run_for(2 * kNsPerS);
        EXPECT_EQ(r.warned(std::string(sx1276_rule::kDutyCycle)), high_power) << high_power;
    }
}

// ---------------------------------------------------------------- wake-up (15.10)

TEST(WakeUp, FifoAccessBeforeTheOscillatorSettledWarns_15_10) {
    // The limit is 250 us, so waits of 0 and 100 us must warn and 300 us must not. Each wait gets
    // a new rig, which keeps an earlier warning from counting for a later wait.
    for (Nanos wait : {Nanos(0), 100 * kNsPerUs, 300 * kNsPerUs}) {
        Rig r(true);
        r.boot();
        r.to_lora_standby();
        r.wr(reg::OpMode, 0x88);  // sleep
        r.run_for(1 * kNsPerMs);
        r.wr(reg::OpMode, kLoRaStandby);
        r.run_for(wait);
        r.wr(reg::FifoAddrPtr, 0);
        r.rd(reg::Fifo);
        EXPECT_EQ(r.warned(std::string(sx1276_rule::kOscillator)), wait < 250 * kNsPerUs)
            << wait << " ns after leaving sleep";
    }
}

// ---------------------------------------------------------------- modem rules (15.4, 15.12)

struct ModemRuleRow {
    const char* name;
    std::uint8_t config1, config2, config3;
    // An empty rule equals neither name in the test's loop, so such a row demands that both
    // warnings stay away.
    std::string_view rule;  // empty: no warning
};

class ModemRules : public ::testing::TestWithParam<ModemRuleRow> {};

TEST_P(ModemRules, WarnedWhenATransmissionStarts_15_4_15_12) {
    const ModemRuleRow& row = GetParam();
    Rig r(true);
    r.boot();
    configure(r, row.config1, row.config2, row.config3);
    send(r, 5 * kNsPerS);
    // Both rules are checked for every row, so a row that expects one warning also fails if the
    // other one appears.
    for (std::string_view rule : {sx1276_rule::kSf6Explicit, sx1276_rule::kLdroOff}) {
        EXPECT_EQ(r.warned(std::string(rule)), rule == row.rule) << row.name << ": " << rule;
    }
}

// In ModemConfig1 the high nibble is the bandwidth (7 is 125 kHz, 8 is 250 kHz) and bit 0 the
// implicit header; the high nibble of ModemConfig2 is the spreading factor; bit 3 of ModemConfig3
// is LDRO, so 0x0C has it on and 0x04 off.
INSTANTIATE_TEST_SUITE_P(
    Table, ModemRules,
    ::testing::Values(ModemRuleRow{"sf6_explicit", 0x72, 0x64, 0x04, sx1276_rule::kSf6Explicit},
                      ModemRuleRow{"sf6_implicit", 0x73, 0x64, 0x04, {}},
                      // SF12 at 125 kHz: 32.768 ms symbols, above 16 ms.
                      ModemRuleRow{"sf12_125k_ldro_off", 0x72, 0xC4, 0x04, sx1276_rule::kLdroOff},
                      ModemRuleRow{"sf12_125k_ldro_on", 0x72, 0xC4, 0x0C, {}},
                      // SF11 at 250 kHz: 8.192 ms symbols, LDRO not needed.
                      ModemRuleRow{"sf11_250k_ldro_off", 0x82, 0xB4, 0x04, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sf6, AnExplicitHeaderPacketIsNeverReceived_15_12) {
    for (std::uint8_t config1 : {std::uint8_t{0x72}, std::uint8_t{0x73}}) {
        Rig a(true);
        Rig b(a, {});
        a.boot();
        configure(a, config1, 0x64, 0x04);
        configure(b, config1, 0x64, 0x04);
        b.wr(reg::OpMode, kLoRaRxContinuous);
        a.run_for(1 * kNsPerMs);
        send(a);
        const bool implicit = (config1 & 0x01) != 0;
        EXPECT_EQ(b.rd(reg::IrqFlags) & 0x40, implicit ? 0x40 : 0x00) << int(config1);
    }
}

// ---------------------------------------------------------------- receiver outcomes

TEST(LowDataRate, MismatchGivesValidHeaderThenPayloadCrcError_15_4) {
    // The sender keeps LDRO on while the receiver has it on, then off. ValidHeader (0x10) is
    // expected both times; the mismatch adds only PayloadCrcError: 0x50 + 0x20 = 0x70.
    for (std::uint8_t rx_config3 : {std::uint8_t{0x0C}, std::uint8_t{0x04}}) {
        Rig a(true);
        Rig b(a, {});
        a.boot();
        configure(a, 0x72, 0xC4, 0x0C);  // SF12 125 kHz, LDRO on
        configure(b, 0x72, 0xC4, rx_config3);
        b.wr(reg::OpMode, kLoRaRxContinuous);
        a.run_for(1 * kNsPerMs);
        send(a, 3 * kNsPerS);
        const bool match = rx_config3 == 0x0C;
        // RxDone + ValidHeader, with PayloadCrcError when the two disagree.
        EXPECT_EQ(b.rd(reg::IrqFlags), match ? 0x50 : 0x70) << int(rx_config3);
    }
}

TEST(Collision, AfterTheHeaderRxDoneWithPayloadCrcError_15_7) {
    Rig a(true);
    Rig b(a, {});
    TestTransmitter jammer(*a.air());
    a.boot();
    configure(a, kSf9Config1, kSf9Config2, 0x04);
    configure(b, kSf9Config1, kSf9Config2, 0x04);
    b.wr(reg::DioMapping1, 0x00);
    b.wr(reg::OpMode, kLoRaRxContinuous);
    a.run_for(1 * kNsPerMs);
    // send() is not used because it would let the whole packet pass before returning. The packet
    // lasts about 124 ms, so at 100 ms the header is in and roughly 24 ms of payload remain for
    // the jammer to hit.
    a.wr(reg::FifoAddrPtr, 0x00);
    a.wr_burst(reg::Fifo, {1, 2, 3, 4});
    a.wr(reg::OpMode, kLoRaTx);
    // Preamble 12.25 + header 8 symbols of 4.096 ms: the header is in after 83 ms.
    a.run_for(100 * kNsPerMs);
    ASSERT_EQ(b.rd(reg::IrqFlags) & 0x10, 0x10) << "ValidHeader before the hit";
    Transmission hit;
    hit.modulation = Modulation::ContinuousWave;
    hit.frequency_hz = kFreq;
    hit.power_dbm = 30;
    // The carrier has no end of its own here, so the id is kept to stop it once the packet is
    // over.
    const auto id = jammer.send(hit);
    a.run_for(300 * kNsPerMs);
    a.air()->stop(id);
    EXPECT_EQ(b.rd(reg::IrqFlags), 0x70);  // RxDone, PayloadCrcError, ValidHeader
}

TEST(PreambleLock, AReceiverStartedDuringThePreambleStillReceives_15_6) {
    // Preamble 8 symbols of 4.096 ms. Started after 2 symbols: 6 left, it locks; after
    // 5 symbols: 3 left, it does not.
    for (int late_symbols : {2, 5}) {
        Rig a(true);
        Rig b(a, {});
        a.boot();
        configure(a, kSf9Config1, kSf9Config2, 0x04);
        configure(b, kSf9Config1, kSf9Config2, 0x04);
        a.wr(reg::FifoAddrPtr, 0x00);
        a.wr_burst(reg::Fifo, {1, 2, 3, 4});
        a.wr(reg::OpMode, kLoRaTx);
        ASSERT_EQ(a.air()->log().size(), 0u);
        // The log gains its entry when the transmission starts, some time after the OpMode write,
        // so the loop steps in 10 us until it appears. The timing below uses the logged start,
        // which the polling step does not blur.
        while (a.air()->log().empty()) {
            a.run_for(10 * kNsPerUs);
        }
        // For 2 symbols the receiver is switched on at 8.192 - 0.060 = 8.132 ms after the start,
        // for 5 symbols at 20.420 ms.
        const Nanos start = a.air()->log()[0].start;
        // The receiver is ready 60 us (TS_FS) after it is asked.
        a.run_until(start + Nanos(late_symbols) * 4'096'000 - 60 * kNsPerUs);
        b.wr(reg::OpMode, kLoRaRxContinuous);
        a.run_for(400 * kNsPerMs);
        EXPECT_EQ(b.rd(reg::IrqFlags) & 0x40, late_symbols == 2 ? 0x40 : 0x00) << late_symbols;
    }
}

// ---------------------------------------------------------------- chip options

TEST(Options, VersionAndATransmissionThatNeverEnds) {
    Sx1276::Options options;
    options.version = 0x11;
    options.tx_never_ends = true;
    Rig r(true, options);
    r.boot();
    EXPECT_EQ(r.rd(reg::Version), 0x11);
    configure(r, kSf9Config1, kSf9Config2, 0x04);
    // Five seconds is far beyond the 124 ms this packet needs, so a missing TxDone cannot be mere
    // lateness.
    send(r, 5 * kNsPerS);
    EXPECT_EQ(r.rd(reg::IrqFlags) & 0x08, 0x00) << "no TxDone";
    EXPECT_EQ(r.rd(reg::OpMode), kLoRaTx);
    ASSERT_EQ(r.air()->log().size(), 1u);
    EXPECT_EQ(r.air()->log()[0].end, 0u) << "still on the air";
    // Leaving Tx by hand is what ends the transmission here; the air then fills in its end time,
    // which was 0 until now.
    r.wr(reg::OpMode, kLoRaStandby);
    EXPECT_NE(r.air()->log()[0].end, 0u);
}

}  // namespace
}  // namespace sim::test
