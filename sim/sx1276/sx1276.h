// Behavioural model of the SX1276 LoRa/FSK transceiver as seen from its pins: the SPI slave
// framed by NSS, the NRESET line, DIO0..DIO5, and the antenna (the air).
//
// Needs: a Scheduler (virtual time; the model schedules its own mode, packet and interrupt
// events) and, optionally, an Air to transmit on and receive from (null = no radio traffic:
// transmissions still take their time on air, receivers hear nothing).
// Assumes: the board calls set_nss / exchange / set_reset at the virtual times the pins move
// and SPI bytes complete; the Air and the Scheduler outlive the chip. The chip is powered
// when constructed and answers SPI 10 ms later.
// Built from the chip's documented behaviour only, in the datasheet's structure: the
// register map (registers.h) and the DIO mapping (dio_map.h) are data tables the tests
// share; the mode sequencer, the front end, the LoRa modem and the FSK engine are units of
// their own (chip.h). Where the documentation is silent the choice is written where it is
// made. It checks the datasheet's access and timing rules and records each breach as a
// warning (never silently accepted).
// Does not model: the FSK top-level sequencer, OOK on the air (sent as FSK), Manchester
// timing, the FSK/LoRa packet contents' bit-level coding (CRC values, whitening), the
// AGC, temperature and battery monitoring.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/propagation.h"
#include "sim/mcu/spi_device.h"
#include "sim/time/scheduler.h"

namespace sim {

// Leading text of each datasheet-rule warning (a warning's text starts with one of these,
// followed by ": " and the details).
namespace sx1276_rule {
constexpr std::string_view kShortReset = "reset pulse shorter than 100 us";
constexpr std::string_view kNotReady = "SPI access before the chip is ready after reset";
constexpr std::string_view kPageChange = "page change outside sleep";
constexpr std::string_view kFifoInSleep = "LoRa FIFO access in sleep";
constexpr std::string_view kImageCal = "ImageCalStart outside standby";
constexpr std::string_view kReadOnly = "write to a read-only register";
constexpr std::string_view kOscillator = "access before the oscillator settled";
constexpr std::string_view kOverCurrent = "PA current above the over-current limit";
constexpr std::string_view kDutyCycle = "+20 dBm above 1 % duty cycle";
constexpr std::string_view kSf6Explicit = "SF6 with an explicit header";
constexpr std::string_view kLdroOff = "low data rate optimisation off where mandatory";
constexpr std::string_view kLowBandBandwidth = "LoRa bandwidth not supported in the low band";
// Not a datasheet rule: the firmware used a feature this model does not simulate.
constexpr std::string_view kNotModelled = "feature not modelled";
}  // namespace sx1276_rule

// Sx1276::Options (declared outside the class so it can be a default argument of the
// constructor).
struct Sx1276Options {
    bool calibration_never_ends = false;      // ImageCalRunning never returns to 0
    std::uint8_t miso_during_address = 0x00;  // decision 14.2
    // RegRssiWideband random bits when the chip has no air (on an air it draws from the
    // air's generator).
    std::uint64_t seed = 1;
    double path_loss_db = kDefaultPathLossDb;  // this radio's loss to the others on the air
    std::uint8_t version = 0x12;               // RegVersion (silicon revision)
    bool tx_never_ends = false;                // a LoRa transmission never finishes (no TxDone)
};

class Sx1276 : public SpiDevice, public AirPort {
  public:
    using Options = Sx1276Options;

    // RegOpMode mode field (bits 2-0); FSK uses 0..5.
    enum class Mode : std::uint8_t {
        Sleep = 0,
        Standby = 1,
        FsTx = 2,
        Tx = 3,
        FsRx = 4,
        RxContinuous = 5,
        RxSingle = 6,
        Cad = 7
    };

    using FrameObserver =
        std::function<void(Nanos start, Nanos end, const std::vector<std::uint8_t>& mosi,
                           const std::vector<std::uint8_t>& miso)>;

    Sx1276(Scheduler& scheduler, Channel* air, Options options = {});  // air may be null
    ~Sx1276() override;
    Sx1276(const Sx1276&) = delete;
    Sx1276& operator=(const Sx1276&) = delete;

    // --- Pins ---
    void set_nss(bool level);    // a frame is the bytes between NSS falling and rising
    void set_reset(bool level);  // NRESET: low holds the chip in reset
    std::uint8_t exchange(std::uint8_t mosi) override;
    void on_dio_change(std::function<void(int dio, bool level)> observer);  // DIO0..DIO5
    bool dio(int n) const;

    // --- Logs ---
    void on_warning(std::function<void(Nanos time, const std::string& text)> observer);
    const std::vector<std::pair<Nanos, std::string>>& warnings() const;
    void on_frame(FrameObserver observer);

    // --- Air ---
    int air_port() const;  // -1 without an air
    // The earliest virtual time at which this radio could start or stop a transmission, as
    // its state stands now (whatever the MCU writes from now on): at once while it is in
    // Tx; otherwise the shortest way into Tx (oscillator from sleep, synthesiser unless on
    // the transmit side, the transmitter's start-up). Boards sharing an air run ahead of
    // each other by this much.
    Nanos earliest_air_change() const;
    void on_air_start(const Transmission& tx, double rssi_dbm) override;
    void on_air_end(const Reception& rx, bool received) override;
    void on_air_bytes(const Transmission& tx) override;

    // --- Introspection for tests (no side effects) ---
    // Register value on a page (false = FSK/OOK, true = LoRa); common addresses read the
    // same on both. Address 0x00 reads the next FIFO byte without consuming it.
    std::uint8_t peek(bool lora_page, std::uint8_t address) const;
    Mode mode() const;
    bool lora_mode() const;
    bool in_reset() const;
    bool ready() const;  // answers SPI (out of reset and past the start-up time)
    const std::array<std::uint8_t, 256>& lora_fifo() const;
    std::vector<std::uint8_t> fsk_fifo() const;

    // LoRa time on air from the datasheet formula (chip-facts 7.3), in ns. `bw_code` is the
    // RegModemConfig1 bandwidth code, `cr` 1..4.
    static Nanos lora_time_on_air(int sf, int bw_code, int cr, bool implicit_header, bool crc,
                                  bool ldro, int preamble, int payload_bytes);
    static Nanos lora_symbol_time(int sf, int bw_code);
    static std::uint32_t lora_bandwidth_hz(int bw_code);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
