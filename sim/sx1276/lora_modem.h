// The SX1276's LoRa modem: the 256-byte data buffer and its pointers, packet transmission
// (TxDone after the time on air, TxContinuousMode), reception (preamble lock, header,
// payload, CRC, the packet's RSSI and SNR registers, RXSINGLE's timeout, RXCONTINUOUS's
// wrapping buffer), CAD, frequency hopping, the interrupt flags with their mask, and the
// modem-configuration rules it warns about. Whether a packet can be decoded is the air's
// call, never the modem's. Part of the chip model (chip.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/air/air.h"
#include "sim/sx1276/sx1276.h"

namespace sim::sx1276 {

struct Chip;

// RegIrqFlags / RegIrqFlagsMask bits (write 1 to clear; mask 1 = event suppressed).
namespace lirq {
constexpr std::uint8_t RxTimeout = 0x80;
constexpr std::uint8_t RxDone = 0x40;
constexpr std::uint8_t PayloadCrcError = 0x20;
constexpr std::uint8_t ValidHeader = 0x10;
constexpr std::uint8_t TxDone = 0x08;
constexpr std::uint8_t CadDone = 0x04;
constexpr std::uint8_t FhssChangeChannel = 0x02;
constexpr std::uint8_t CadDetected = 0x01;
}  // namespace lirq

class LoRaModem {
  public:
    explicit LoRaModem(Chip& chip) : chip_(chip) {}

    void reset();
    // A page change: the buffer RAM is shared with the FSK FIFO and starts afresh.
    void clear_buffer() { fifo_.fill(0); }
    // Every mode change drops a packet being received.
    void abandon_reception();
    // Entering `to` from `from`: what sleep and the receive modes reset.
    void on_enter_mode(Sx1276::Mode from, Sx1276::Mode to);
    // The mode is ready: TX, RX or CAD starts.
    void on_mode_ready(Sx1276::Mode active);

    // Register access with side effects (the register table's effects).
    std::uint8_t fifo_read(bool advance);
    void fifo_write(std::uint8_t value);
    std::uint8_t peek_fifo() const;
    std::uint8_t modem_status() const;
    std::uint8_t rssi_read(bool sample);
    std::uint8_t random_read(bool fresh);

    bool flag(std::uint8_t bit) const;
    bool receiving() const;
    const std::array<std::uint8_t, 256>& buffer() const { return fifo_; }

    void air_start(const Transmission& tx);
    void air_end(const Reception& rx, bool received);

  private:
    struct Config {
        int sf, bw_code, cr;
        bool implicit, crc, ldro;
        int preamble;
        std::uint8_t sync;
        bool iq_tx_inverted, iq_rx_inverted;
    };
    Config config() const;
    LoRaSettings settings(const Config& c, bool for_tx) const;
    void raise(std::uint8_t bits);
    void start_tx();
    void tx_done();
    void schedule_hops(const Config& c, int preamble, Nanos start, Nanos end,
                       std::optional<std::uint64_t> rx_id);
    void check_rules(const Config& c);
    void start_rx();
    void header(std::uint64_t id);
    std::uint8_t packet_rssi_register(double dbm, double snr_db) const;
    double rssi_offset() const;
    void start_cad();
    void count(std::uint8_t msb_address);
    void clear_counters();

    Chip& chip_;
    std::array<std::uint8_t, 256> fifo_{};
    std::uint8_t rx_write_ptr_ = 0;
    bool rx_single_window_open_ = false;
    // The packet the receiver is locked onto.
    struct Lock {
        bool active = false;
        std::uint64_t tx_id = 0;
        bool header_done = false;
        bool header_ok = false;
        std::size_t length = 0;  // what the transmitter's header announces
        bool tx_implicit = false;
        std::uint8_t tx_cr = 1;
    } lock_;
    std::uint8_t last_rx_cr_ = 0;
    // The modem configuration the rule warnings were last given for.
    std::optional<std::uint32_t> warned_for_;
};

}  // namespace sim::sx1276
