// Test rig for the SX1276 model: a scheduler, an optional air, the chip, and SPI helpers
// that frame each access with NSS the way a bus master does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/time/scheduler.h"
#include "sim/sx1276/sx1276.h"

namespace sim::test {

// Register addresses used by the tests (datasheet names).
namespace reg {
// Provides register addresses, a simulated bench around one chip, and a plain radio that can share
// its air. SPI helpers build a byte list and pass it through one framing routine, which holds NSS
// low for the whole access. Simulated time does not move during an access, so tests advance it
// explicitly, while a callback logs DIO changes with their times. Names for the two pages reuse
// the same addresses (0x0D is both RxConfig and FifoAddrPtr), so the selected page decides which
// register an access reaches.
constexpr std::uint8_t Fifo = 0x00, OpMode = 0x01, BitrateMsb = 0x02, BitrateLsb = 0x03,
                       FrfMsb = 0x06, FrfMid = 0x07, FrfLsb = 0x08, PaConfig = 0x09, PaRamp = 0x0A,
                       Ocp = 0x0B;
// FSK page
constexpr std::uint8_t RxConfig = 0x0D, RssiConfig = 0x0E, RssiValueFsk = 0x11, RxBw = 0x12,
                       PreambleLsbFsk = 0x26, SyncConfig = 0x27, SyncValue1 = 0x28,
                       PacketConfig1 = 0x30, PacketConfig2 = 0x31, PayloadLengthFsk = 0x32,
                       FifoThresh = 0x35, ImageCal = 0x3B, IrqFlags1 = 0x3E, IrqFlags2 = 0x3F;
// LoRa page
constexpr std::uint8_t FifoAddrPtr = 0x0D, FifoTxBaseAddr = 0x0E, FifoRxBaseAddr = 0x0F,
                       FifoRxCurrentAddr = 0x10, IrqFlagsMask = 0x11, IrqFlags = 0x12,
                       RxNbBytes = 0x13, RxHeaderCntLsb = 0x15, RxPacketCntLsb = 0x17,
                       PktSnrValue = 0x19, PktRssiValue = 0x1A, RssiValueLora = 0x1B,
                       HopChannel = 0x1C, ModemConfig1 = 0x1D, ModemConfig2 = 0x1E,
                       SymbTimeoutLsb = 0x1F, PreambleMsbLora = 0x20, PreambleLsbLora = 0x21,
                       PayloadLengthLora = 0x22, MaxPayloadLength = 0x23, HopPeriod = 0x24,
                       FifoRxByteAddr = 0x25, ModemConfig3 = 0x26, RssiWideband = 0x2C,
                       InvertIQ = 0x33, SyncWord = 0x39;
// These lie outside the paged range 0x0D to 0x3F, so they need no page selection.
constexpr std::uint8_t DioMapping1 = 0x40, DioMapping2 = 0x41, Version = 0x42, PaDac = 0x4D;
}  // namespace reg

struct DioEdge {
    Nanos time;
    int dio;
    bool level;
};

// The scheduler, the air and the chip are declared in that order because members are built in
// declaration order and the chip takes the other two in its constructor. Moving chip above them
// would hand it objects that do not exist yet.
class Rig {
  public:
    explicit Rig(bool with_air = false, Sx1276::Options options = {})
        : air_(with_air ? std::make_unique<Air>(sched) : nullptr),
          chip(sched, air_.get(), options) {
        // Captures this, so the rig must stay where it was built. Changes made before this
        // registration are not in the log.
        chip.on_dio_change([this](int dio, bool level) {
            edges.push_back({sched.now(), dio, level});
        });
    }
    // Shares another rig's scheduler and air (a second radio on the same channel).
    Rig(Rig& other, Sx1276::Options options)
        : chip(other.sched_ref(), other.air(), options), shared_(&other) {
        // Edge times come from the borrowed scheduler, because this rig's own sched is not the one
        // its chip runs on.
        chip.on_dio_change([this](int dio, bool level) {
            edges.push_back({shared_->sched.now(), dio, level});
        });
    }

    Scheduler& sched_ref() { return shared_ ? shared_->sched : sched; }
    Air* air() { return shared_ ? shared_->air() : air_.get(); }
    Nanos now() { return sched_ref().now(); }
    void run_until(Nanos t) { sched_ref().advance_to(t); }
    // With a shared scheduler this also moves time for the other rig.
    void run_for(Nanos d) { sched_ref().advance_by(d); }
    // An absolute time, not a delay counted from when the rig was built.
    void boot() { run_until(10 * kNsPerMs); }

    // Returns one MISO byte for each MOSI byte. Index 0 belongs to the address, so data starts at
    // index 1.
    std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& mosi) {
        std::vector<std::uint8_t> miso;
        chip.set_nss(false);
        for (auto b : mosi) {
            miso.push_back(chip.exchange(b));
        }
        chip.set_nss(true);
        return miso;
    }
    // The top bit marks a write: address 0x06 goes out as 0x86.
    void wr(std::uint8_t a, std::uint8_t v) { frame({static_cast<std::uint8_t>(a | 0x80), v}); }
    void wr_burst(std::uint8_t a, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> f{static_cast<std::uint8_t>(a | 0x80)};
        f.insert(f.end(), data.begin(), data.end());
        frame(f);
    }
    // The 0x00 only clocks the answer out. The address must be below 0x80, or the frame becomes a
    // write of 0x00.
    std::uint8_t rd(std::uint8_t a) { return frame({a, 0x00})[1]; }
    std::vector<std::uint8_t> rd_burst(std::uint8_t a, std::size_t n) {
        // One extra byte for the address, whose MISO byte is cut off again below; n = 0 gives an
        // empty result.
        std::vector<std::uint8_t> f(n + 1, 0x00);
        f[0] = a;
        auto m = frame(f);
        return {m.begin() + 1, m.end()};
    }

    // Sleep, page select, standby (the page bit changes only in sleep).
    void to_lora_standby() {
        wr(reg::OpMode, 0x08);
        wr(reg::OpMode, 0x88);
        wr(reg::OpMode, 0x89);
        run_for(1 * kNsPerMs);
    }
    void to_fsk_standby() {
        wr(reg::OpMode, 0x08);
        wr(reg::OpMode, 0x09);
        run_for(1 * kNsPerMs);
    }
    // 24-bit Frf for a frequency (Fstep = 32 MHz / 2^19).
    void set_frequency(std::uint32_t hz) {
        // Widened to 64 bits because the shift by 19 would overflow 32 bits. 434 MHz gives
        // 0x6C8000, matching the reset bytes 0x6C, 0x80, 0x00. The division rounds down, so the
        // result can be up to one step (about 61 Hz) low.
        const std::uint64_t frf = (std::uint64_t{hz} << 19) / 32'000'000;
        wr(reg::FrfMsb, static_cast<std::uint8_t>(frf >> 16));
        wr(reg::FrfMid, static_cast<std::uint8_t>(frf >> 8));
        wr(reg::FrfLsb, static_cast<std::uint8_t>(frf));
    }
    std::vector<DioEdge> rising(int dio) const {
        std::vector<DioEdge> r;
        for (const auto& e : edges) {
            if (e.dio == dio && e.level) {
                r.push_back(e);
            }
        }
        return r;
    }
    bool warned(const std::string& prefix) const {
        for (const auto& [t, text] : chip.warnings()) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            // Warnings from any earlier point in the rig's life count too.
            if (text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    Scheduler sched;

  private:
    std::unique_ptr<Air> air_;

  public:
    Sx1276 chip;
    std::vector<DioEdge> edges;

  private:
    // Null means the rig uses its own scheduler and air. Otherwise it points to a rig that this
    // one does not own and that must outlive it.
    Rig* shared_ = nullptr;
};

// A plain radio on the air that sends hand-made transmissions and records what it hears.
class TestTransmitter : public AirPort {
  public:
    TestTransmitter(Air& air, double path_loss_db = 80.0)
        : air_(air), port_(air.attach(this, path_loss_db)) {}
    void on_air_start(const Transmission&, double) override {}
    void on_air_end(const Reception& rx, bool received) override {
        // Receptions that failed are dropped. The transmission is copied into heard, so the record
        // stays valid whatever happens to rx afterwards.
        if (received) {
            heard.push_back(*rx.tx);
        }
    }
    std::uint64_t send(Transmission tx) { return air_.transmit(port_, std::move(tx)); }
    int port() const { return port_; }
    std::vector<Transmission> heard;

  private:
    Air& air_;
    int port_;
};

}  // namespace sim::test
