/*
 * Builds the capture record of one transmission: its radio settings first, then the level and
 * direction at the board's antenna, then payload and CRC state. The modulation branch also picks
 * the receive bandwidth, which the noise floor further down depends on, so it has to run before
 * the level is worked out.
 */
#include "tools/loraprobe-sim/air_capture.h"

#include <cmath>

namespace sim::cli {

namespace {
constexpr int kCodingRateOffset = 4;  // coding rate 1..4 means 4/5..4/8
constexpr double kQuarterDbPerDb = 4.0;
}  // namespace

trace::AirPacket capture_record(const Transmission& tx, Air& air, int board_port) {
    trace::AirPacket packet{.at = tx.start,
                            .modulation = tx.modulation == Modulation::Fsk
                                              ? trace::Modulation::Fsk
                                              : trace::Modulation::Lora,
                            .frequency_hz = tx.frequency_hz};
    std::uint32_t bandwidth_hz = 0;
    if (tx.modulation == Modulation::Fsk) {
        packet.bitrate = tx.fsk.bitrate;
        packet.frequency_deviation_hz = tx.fsk.fdev_hz;
        bandwidth_hz = Air::fsk_bandwidth_hz(tx.fsk);
    } else {
        packet.bandwidth_hz = tx.lora.bandwidth_hz;
        packet.spreading_factor = tx.lora.spreading_factor;
        packet.coding_rate = static_cast<std::uint8_t>(tx.lora.coding_rate + kCodingRateOffset);
        packet.sync_word = tx.lora.sync_word;
        bandwidth_hz = tx.lora.bandwidth_hz;
    }
    if (board_port >= 0 && tx.source == board_port) {
        // The board's own transmitter: at its antenna, the power it sends.
        packet.direction = trace::Direction::Outbound;
        // The zero is the SNR; no path loss or noise enters into the board's own packet.
        packet.reception = trace::Reception{tx.power_dbm, 0};
    } else if (board_port >= 0) {
        // A packet sent at 14 dBm over a path losing 80 dB arrives at -66 dBm.
        const double rssi = tx.power_dbm - air.path_loss_db(tx.source, board_port);
        const double snr = rssi - Air::noise_floor_dbm(bandwidth_hz);
        packet.direction = trace::Direction::Inbound;
        // The SNR is stored in quarter decibels, so 7.3 dB becomes 29.2 and is rounded to 29.
        packet.reception = trace::Reception{static_cast<int>(std::lround(rssi)),
                                            static_cast<int>(std::lround(snr * kQuarterDbPerDb))};
    }
    packet.bad_crc = tx.corrupt_crc;
    packet.payload = tx.payload;
    return packet;
}

}  // namespace sim::cli
