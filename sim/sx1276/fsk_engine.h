// The SX1276's FSK/OOK packet engine: the 64-byte FIFO with its level, empty, full and
// overrun flags, the transmit start condition, packets sent at the bit rate (fixed or
// variable length; on the air from the first preamble bit, each byte given to the air as
// it leaves the FIFO; an underrun ends the packet there), reception byte by byte at the
// bit rate (preamble detection, sync word, address filtering, length limit, CRC with or
// without auto clear, auto restart), the Rx timeouts, RSSI and its threshold, the
// frequency error indicator and automatic frequency correction, and a carrier in
// continuous mode. Whether a packet can be decoded is the air's call. Part of the chip
// model (chip.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/air/air.h"
#include "sim/sx1276/dio_map.h"
#include "sim/sx1276/sx1276.h"

namespace sim::sx1276 {

struct Chip;

constexpr std::size_t kFskFifoSize = 64;

// RegIrqFlags1 / RegIrqFlags2 bits.
namespace firq1 {
constexpr std::uint8_t ModeReady = 0x80;
constexpr std::uint8_t RxReady = 0x40;
constexpr std::uint8_t TxReady = 0x20;
constexpr std::uint8_t PllLock = 0x10;
constexpr std::uint8_t Rssi = 0x08;
constexpr std::uint8_t Timeout = 0x04;
constexpr std::uint8_t PreambleDetect = 0x02;
constexpr std::uint8_t SyncAddressMatch = 0x01;
}  // namespace firq1
namespace firq2 {
constexpr std::uint8_t FifoFull = 0x80;
constexpr std::uint8_t FifoEmpty = 0x40;
constexpr std::uint8_t FifoLevel = 0x20;
constexpr std::uint8_t FifoOverrun = 0x10;
constexpr std::uint8_t PacketSent = 0x08;
constexpr std::uint8_t PayloadReady = 0x04;
constexpr std::uint8_t CrcOk = 0x02;
// Bit 0 LowBat stays 0: the battery monitor is not modelled.
}  // namespace firq2

class FskEngine {
  public:
    explicit FskEngine(Chip& chip) : chip_(chip) {}

    void reset();
    // Every mode change: packet state and the mode-following flags start afresh.
    void abandon(Sx1276::Mode from);
    // Entering `to` from `from`: the FIFO rules of mode changes.
    void on_enter_mode(Sx1276::Mode from, Sx1276::Mode to);
    void on_mode_ready(Sx1276::Mode active);
    // Time from the end of the synthesizer start-up to TxReady (TS_TR), and the
    // receiver's wake-up time (TS_RE).
    Nanos transmitter_startup() const;
    Nanos receiver_wakeup() const;
    // A page change: the FIFO RAM is shared with the LoRa buffer and starts afresh.
    void clear_on_page_change();

    bool packet_mode() const;
    bool ook() const;
    FskSettings settings() const;
    // Whether a DIO signal of this engine is high now.
    bool signal(DioSignal s) const;

    // Register access with side effects (the register table's effects).
    std::uint8_t fifo_read(bool take);
    void fifo_write(std::uint8_t value);
    std::uint8_t peek_fifo() const;
    std::uint8_t rssi_read(bool sample);
    std::uint8_t irq_flags1() const;
    std::uint8_t irq_flags2() const;
    void clear_irq_flags1(std::uint8_t written);
    void clear_irq_flags2(std::uint8_t written);
    void restart_receiver(bool relock);
    void try_start_tx();
    void clear_afc();  // RegAfcFei AfcClear
    std::vector<std::uint8_t> fifo() const { return {fifo_.begin(), fifo_.end()}; }

    void air_start(const Transmission& tx, double rssi_dbm);
    void air_end(const Reception& rx, bool received);
    void air_bytes(const Transmission& tx);

  private:
    template <class F>
    void post_rx(Nanos when, F fn);

    std::uint64_t bitrate16() const;
    Nanos bits(std::uint64_t n) const;
    std::uint32_t bitrate() const;
    std::vector<std::uint8_t> sync_word() const;
    int rssi_offset_db() const;
    std::size_t fixed_length() const;  // PayloadLength(10:0)

    void refresh_fifo_level();
    void fifo_clear();
    void fifo_became_empty();
    void fifo_push(std::uint8_t b);
    std::uint8_t fifo_pop();

    void start_continuous_wave();
    void announce(std::size_t known);
    void tx_take_byte();
    void tx_underrun();
    void tx_end();

    void rx_start();
    void rx_timeout();
    double sample_rssi_dbm();
    void check_rssi_threshold(double dbm);
    void sync_match();
    void rx_byte(std::size_t k);
    void abort_packet();
    void finish_reception(bool good);
    void measure_offset();

    Chip& chip_;
    std::deque<std::uint8_t> fifo_;
    bool fifo_level_ = false;  // refreshed only on FIFO traffic
    bool fifo_overrun_ = false;
    bool packet_sent_ = false;
    bool payload_ready_ = false;
    bool crc_ok_ = false;
    bool timeout_ = false;
    bool tx_ready_ = false;
    bool rx_ready_ = false;
    std::uint8_t irq1_latched_ = 0;  // Rssi, PreambleDetect, SyncAddressMatch

    enum class Tx : std::uint8_t { Idle, Waiting, Sending, Done } tx_ = Tx::Idle;
    std::vector<std::uint8_t> tx_bytes_;  // bytes taken from the FIFO for this packet
    std::size_t tx_total_ = 0;
    std::size_t tx_known_ = 0;  // bytes the air was given with the packet's start
    Nanos tx_start_ = 0, tx_end_ = 0;

    enum class Rx : std::uint8_t { Idle, Searching, Receiving, Done } rx_ = Rx::Idle;
    std::uint64_t rx_gen_ = 0;  // changes on every receiver (re)start: stale events do nothing
    std::uint64_t rx_tx_id_ = 0;
    std::vector<std::uint8_t> rx_stream_;  // what the receiver will shift in
    std::size_t rx_expected_ = 0;          // bytes of this packet that go to the FIFO
    std::size_t rx_pushed_ = 0;
    std::size_t rx_known_ = 0;  // bytes of rx_stream_ the sender has given the air so far
    Nanos rx_planned_end_ = 0;
    double rx_offset_hz_ = 0;  // the carrier's offset as this receiver sees it
    bool rx_measured_ = false;
    bool rx_cut_ = false;   // the packet left the air early: the rest is noise
    bool rx_late_ = false;  // a byte was due before the air knew it
    bool rx_mismatch_ = false;
    bool seen_rssi_ = false, seen_preamble_ = false, seen_sync_ = false;
};

}  // namespace sim::sx1276
