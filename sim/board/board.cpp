/*
 * Assembles one simulated board from a scheduler, a microcontroller, a radio chip and a probe on
 * the SPI bus between them, joined by callbacks that wire() installs. Pin changes drive the probe
 * and the chip, the chip's DIO changes come back as microcontroller inputs, and console bytes and
 * warnings go to the result record and to observers. A board either owns its air and scripted
 * peers or is given a channel from outside. snapshot() completes a copy of the record with the
 * histories held by the probe, the air and the peers.
 */
#include "sim/board/board.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "sim/sx1276/sx1276.h"

namespace sim {

namespace {
constexpr Port kNssPort = wiring::kNss.port;
constexpr int kNssPin = wiring::kNss.pin;
constexpr Port kResetPort = wiring::kReset.port;
constexpr int kResetPin = wiring::kReset.pin;
constexpr Port kDioPort = wiring::kDioPort;
constexpr int kDioCount = wiring::kDioCount;
}  // namespace

// Sits between SPI1 and the chip: records every NSS-framed transfer and applies the bus
// faults of the configuration.
class BusProbe : public SpiDevice {
  public:
    using Warn = std::function<void(Nanos, const std::string&)>;
    using ByteObserver = std::function<void(std::uint8_t, std::uint8_t, Nanos)>;
    BusProbe(Scheduler& scheduler, ChipFault fault, SpiDevice* chip, Mcu& mcu, Warn warn, bool keep)
        : scheduler_(scheduler),
          fault_(fault),
          chip_(chip),
          mcu_(mcu),
          warn_(std::move(warn)),
          keep_(keep) {}

    void on_frame(std::function<void(const SpiFrame&)> observer) {
        observers_.push_back(std::move(observer));
    }

    // A falling edge opens a frame and a rising edge closes it. Whether frame_ holds a value tells
    // if one is open, so a repeated level changes nothing.
    void nss(bool level) {
        if (!level && !frame_) {
            frame_ = SpiFrame{};
            frame_->start = scheduler_.now();
            opened_in_ = mcu_.current_exception();
        } else if (level && frame_) {
            frame_->end = scheduler_.now();
            const int closed_in = mcu_.current_exception();
            // Only the contexts at the two edges are compared. A frame opened in thread mode and
            // closed in a handler is reported and still delivered; a handler that merely runs
            // between the edges goes unnoticed.
            if (closed_in != opened_in_) {
                torn("frame opened in " + context_name(opened_in_) + " closed in " +
                     context_name(closed_in) + " after " + std::to_string(frame_->mosi.size()) +
                     " bytes");
            }
            // Observers run before the frame is moved into the history, and their reference is
            // good only for the duration of the call.
            for (const auto& observer : observers_) {
                observer(*frame_);
            }
            if (keep_) {
                frames_.push_back(std::move(*frame_));
            }
            // Needed even after the move, because a moved-from optional still holds a value and
            // the next falling edge would then open no frame.
            frame_.reset();
        }
    }

    std::uint8_t exchange(std::uint8_t mosi) override {
        // A chip that is present takes the byte even when the fault hides its answer: with MISO
        // stuck high it still acts on the command while the microcontroller reads 0xFF.
        std::uint8_t miso = chip_ != nullptr ? chip_->exchange(mosi) : 0x00;
        if (fault_ == ChipFault::Absent) {
            miso = 0x00;
        } else if (fault_ == ChipFault::MisoStuckHigh) {
            miso = 0xFF;
        }
        // These observers see the answer after the fault is applied, and also see bytes clocked
        // outside a frame.
        for (const ByteObserver& observer : byte_observers_) {
            observer(mosi, miso, scheduler_.now());
        }
        if (frame_) {
            frame_->mosi.push_back(mosi);
            frame_->miso.push_back(miso);
        } else {
            // The byte still goes out on the wire; the chip ignores it (NSS high).
            char text[48];
            std::snprintf(text, sizeof text, "byte 0x%02X clocked with NSS high", mosi);
            torn(text);
        }
        return miso;
    }

    const std::vector<SpiFrame>& frames() const { return frames_; }
    void add_byte_observer(ByteObserver observer) {
        byte_observers_.push_back(std::move(observer));
    }

  private:
    static std::string context_name(int exception) {
        return exception == 0 ? "thread mode" : "exception " + std::to_string(exception);
    }
    void torn(const std::string& what) {
        if (warn_) {
            warn_(scheduler_.now(), std::string(kTornSpiFrame) + ": " + what);
        }
    }

    Scheduler& scheduler_;
    ChipFault fault_;
    // Null when the chip is absent; exchange() then answers 0x00.
    SpiDevice* chip_;
    Mcu& mcu_;
    Warn warn_;
    bool keep_;
    std::vector<std::function<void(const SpiFrame&)>> observers_;
    // Exception number at the falling edge, 0 for thread mode. It has meaning only while a frame
    // is open.
    int opened_in_ = 0;
    std::optional<SpiFrame> frame_;
    std::vector<SpiFrame> frames_;
    std::vector<ByteObserver> byte_observers_;
};

// Declaration order matters, since members are destroyed in reverse. Peers detach from the air in
// their destructor, so own_air is declared before them, and the scheduler and microcontroller come
// before the parts that hold references to them.
struct Board::Impl {
    Impl(const BoardConfig& c, Nanos power_on)
        : config(c), scheduler(power_on), mcu(scheduler, c.mcu) {}

    BoardConfig config;
    Scheduler scheduler;
    Mcu mcu;
    std::unique_ptr<Air> own_air;  // a board alone owns its air and peers
    // Points to own_air, or to whatever the second constructor was given. It may be null, in which
    // case air() throws and snapshot() leaves out the air log.
    Air* air = nullptr;
    std::vector<std::unique_ptr<Peer>> peers;
    std::unique_ptr<Sx1276> chip;  // null when the chip is absent
    std::unique_ptr<BusProbe> probe;
    RunResult result;
    // A single slot that on_console() overwrites; the extra observers below add up instead.
    std::function<void(std::uint8_t, Nanos)> console_observer;
    std::vector<std::function<void(std::uint8_t, Nanos)>> extra_console_observers;
    std::vector<std::function<void(Port, int, bool)>> extra_pin_observers;
    std::vector<std::function<void(const Warning&)>> warning_observers;

    // The warning is stored first, so observers get a reference into the result. It holds only
    // until a later warning makes the vector grow.
    void warn(Nanos time, std::string text) {
        result.warnings.push_back({time, std::move(text)});
        for (const auto& observer : warning_observers) {
            observer(result.warnings.back());
        }
    }
    std::vector<std::function<void(std::uint8_t, Nanos, Nanos)>> usart1_rx_observers;
    std::vector<std::shared_ptr<void>> attachments;  // after the scheduler: destroyed first
    Nanos usart1_rx_free_at = 0;  // when the RX line has finished its last character
    std::vector<Event> usart1_rx_arrivals;
};

// Peers are built before wire() creates the chip, so they attach first and their random crystal
// errors are drawn first. Another order would give different draws from the same seed.
Board::Board(const BoardConfig& config) : impl_(std::make_unique<Impl>(config, 0)) {
    Impl& b = *impl_;
    b.own_air = std::make_unique<Air>(b.scheduler, config.seed);
    b.air = b.own_air.get();
    for (const PeerConfig& peer : config.peers) {
        b.peers.push_back(std::make_unique<Peer>(b.scheduler, *b.air, peer));
    }
    wire(b.air);
    // An absent chip has no port, so there is no crystal error or link loss to set.
    if (Sx1276* chip = b.chip.get()) {
        b.air->set_crystal_ppm(chip->air_port(), config.chip_crystal_ppm
                                                     ? *config.chip_crystal_ppm
                                                     : b.air->random_crystal_ppm());
        // A peer's loss is its loss to this board, exactly as given.
        for (std::size_t i = 0; i < b.peers.size(); ++i) {
            // The peers were created in the order of config.peers, so one index serves both lists.
            b.air->set_link_loss(b.peers[i]->port(), chip->air_port(),
                                 config.peers[i].path_loss_db.value_or(config.board_path_loss_db));
        }
    }
}

// Starts the clock at power_on instead of 0. The peers in the configuration are not created here,
// and neither crystal error nor link losses are set.
Board::Board(const BoardConfig& config, Air* air, Channel& link, Nanos power_on)
    : impl_(std::make_unique<Impl>(config, power_on)) {
    impl_->air = air;
    wire(&link);
}

// Shared by both constructors. The chip comes first because the probe wraps it, and the probe must
// exist before it is attached to SPI1 and before pin changes are passed to it.
void Board::wire(Channel* channel) {
    Impl& b = *impl_;
    const BoardConfig& config = b.config;
    b.result.seed = config.seed;
    SpiDevice* device = nullptr;
    if (config.chip_fault != ChipFault::Absent) {
        Sx1276::Options options;
        options.calibration_never_ends = config.calibration_never_ends;
        options.path_loss_db = config.board_path_loss_db;
        options.version = config.chip_version;
        options.tx_never_ends = config.chip_tx_never_ends;
        b.chip = std::make_unique<Sx1276>(b.scheduler, channel, options);
        Sx1276* chip = b.chip.get();
        chip->on_dio_change([this](int dio, bool level) {
            if (dio >= 0 && dio < kDioCount && (impl_->config.dio_disconnected >> dio & 1u) == 0) {
                impl_->mcu.set_input(kDioPort, dio, level);
            }
        });
        chip->on_warning([this](Nanos time, const std::string& text) { impl_->warn(time, text); });
        // Set once here; the pin callback below skips the reset line for this fault, so the
        // firmware cannot release the chip.
        if (config.chip_fault == ChipFault::HeldInReset) {
            chip->set_reset(false);  // the MCU's reset line no longer reaches the chip
        }
        device = chip;
    }
    b.probe = std::make_unique<BusProbe>(
        b.scheduler, config.chip_fault, device, b.mcu,
        [this](Nanos time, const std::string& text) { impl_->warn(time, text); },
        config.keep_history);
    b.mcu.attach_spi1(b.probe.get());

    // The module pulls NSS and NRESET up while the MCU pins float (before they become
    // outputs, the chip is deselected and out of reset).
    b.mcu.set_input(kNssPort, kNssPin, true);
    b.mcu.set_input(kResetPort, kResetPin, true);
    b.mcu.on_pin_change([this](Port port, int pin, bool level) {
        Impl& self = *impl_;
        if (port == kNssPort && pin == kNssPin) {
            // The probe sees the edge before the chip does, so frame observers have run by the
            // time the chip handles the end of a transfer.
            self.probe->nss(level);
            if (self.chip) {
                self.chip->set_nss(level);
            }
        } else if (port == kResetPort && pin == kResetPin && self.chip &&
                   self.config.chip_fault != ChipFault::HeldInReset) {
            self.chip->set_reset(level);
        }
        // Called after the chip has handled the change, and for pins the board itself does not use
        // as well.
        for (const auto& observer : self.extra_pin_observers) {
            observer(port, pin, level);
        }
    });
    b.mcu.on_usart1_tx([this](std::uint8_t byte, Nanos when) {
        // The setting affects only the stored copy; observers get the byte either way. Both
        // containers grow together, so one index finds a byte and its time.
        if (impl_->config.keep_history) {
            impl_->result.console.push_back(static_cast<char>(byte));
            impl_->result.console_times.push_back(when);
        }
        if (impl_->console_observer) {
            impl_->console_observer(byte, when);
        }
        for (const auto& observer : impl_->extra_console_observers) {
            observer(byte, when);
        }
    });
    b.mcu.on_warning(
        [this](Nanos time, const std::string& text) { impl_->warn(time, "mcu: " + text); });
}

// Defined here because deleting through the unique_ptr needs the complete Impl.
Board::~Board() = default;

Scheduler& Board::scheduler() {
    return impl_->scheduler;
}
Mcu& Board::mcu() {
    return impl_->mcu;
}
Air& Board::air() {
    if (impl_->air == nullptr) {
        throw std::logic_error("board: its air runs in another process");
    }
    return *impl_->air;
}

Sx1276* Board::chip() {
    return impl_->chip.get();
}

void Board::on_console(std::function<void(std::uint8_t, Nanos)> observer) {
    impl_->console_observer = std::move(observer);
}

void Board::add_console_observer(std::function<void(std::uint8_t, Nanos)> observer) {
    impl_->extra_console_observers.push_back(std::move(observer));
}

void Board::add_warning_observer(std::function<void(const Warning&)> observer) {
    impl_->warning_observers.push_back(std::move(observer));
}

void Board::add_pin_observer(std::function<void(Port, int, bool)> observer) {
    impl_->extra_pin_observers.push_back(std::move(observer));
}

void Board::on_spi_frame(std::function<void(const SpiFrame&)> observer) {
    impl_->probe->on_frame(std::move(observer));
}

// Each peer gets its own copy of the observer, bound to that peer's name. On a board without peers
// nothing is registered.
void Board::on_peer_heard(std::function<void(const std::string& peer, const PeerHeard&)> observer) {
    for (const auto& peer : impl_->peers) {
        peer->on_heard(
            [observer, name = peer->log().name](const PeerHeard& heard) { observer(name, heard); });
    }
}

// A port that belongs to no peer is reported as "board", even if the number is unknown.
std::string Board::radio_name(int port) const {
    for (const auto& peer : impl_->peers) {
        if (peer->port() == port) {
            return peer->log().name;
        }
    }
    return "board";
}

const char* to_string(RunResult::End end) {
    switch (end) {
        case RunResult::End::TimeReached:
            return "time reached";
        case RunResult::End::Halted:
            return "halted";
        case RunResult::End::Crashed:
            return "core locked up";
        case RunResult::End::Stopped:
            return "stopped";
        case RunResult::End::Failed:
            return "simulator failed";
    }
    return "?";
}

void Board::add_spi_observer(std::function<void(std::uint8_t, std::uint8_t, Nanos)> observer) {
    impl_->probe->add_byte_observer(std::move(observer));
}

// Shares ownership until the board is destroyed. A shared_ptr<void> made from a typed one still
// runs the right deleter.
void Board::keep(std::shared_ptr<void> attachment) {
    impl_->attachments.push_back(std::move(attachment));
}

// Characters follow one another on the line without overlapping. If one lasts 100, two sent at
// time 0 arrive at 100 and 200, and one sent at 500 starts at once and arrives at 600.
void Board::send_to_usart1(std::uint8_t byte) {
    Impl& b = *impl_;
    const Nanos start = std::max(b.scheduler.now(), b.usart1_rx_free_at);
    const Nanos end = start + b.mcu.usart1_char_time();
    b.usart1_rx_free_at = end;
    // Observers are told now, not on arrival, so the times they get may lie in the future.
    for (const auto& observer : b.usart1_rx_observers) {
        observer(byte, start, end);
    }
    // Drops the handles of characters already delivered, so the list does not grow with the whole
    // input.
    std::erase_if(b.usart1_rx_arrivals, [](const Event& e) { return !e.pending(); });
    b.usart1_rx_arrivals.push_back(
        b.scheduler.at(end, [this, byte] { impl_->mcu.usart1_receive(byte); }));
}

void Board::add_usart1_rx_observer(std::function<void(std::uint8_t, Nanos, Nanos)> observer) {
    impl_->usart1_rx_observers.push_back(std::move(observer));
}

// Works on a copy, so it can be called repeatedly during a run. With keep_history off, the console
// text and SPI frames are empty, while warnings and peer logs are still there.
RunResult Board::snapshot() const {
    RunResult r = impl_->result;
    r.end_time = impl_->scheduler.now();
    r.spi_frames = impl_->probe->frames();
    if (impl_->air != nullptr) {
        r.air_log = impl_->air->log();
    }
    for (const auto& peer : impl_->peers) {
        r.peer_logs.push_back(peer->log());
    }
    return r;
}

}  // namespace sim
