// One virtual board: the STM32F103 model, the SX1276 model (or a stand-in), the wiring
// between them, the air with scripted peers, and the traces of a run.
//
// Board is only hardware; it runs no code. Two runners put code on it:
// - host_runner.h: the firmware built for the PC (the host seam), one process per run;
// - emu/: the real ARM image inside the CPU emulator.
// Both produce the same RunResult, so scenarios, consoles and traces compare directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/peer.h"
#include "sim/air/propagation.h"
#include "sim/mcu/mcu.h"
#include "sim/time/scheduler.h"

namespace sim {

// The module's wiring between the MCU and the transceiver.
namespace wiring {
struct PinId {
    Port port;
    int pin;
};
inline constexpr PinId kNss{Port::A, 4};
inline constexpr PinId kReset{Port::F, 6};
inline constexpr Port kDioPort = Port::F;  // DIO0..DIO5 on PF0..PF5
inline constexpr int kDioCount = 6;
}  // namespace wiring

enum class ChipFault : std::uint8_t {
    None,
    Absent,         // nothing on the bus: MISO reads 0x00, no DIO activity
    MisoStuckHigh,  // MISO reads 0xFF whatever the chip says
    HeldInReset,    // NRESET is held low on the module: the chip never answers
};

struct BoardConfig {
    Nanos until = 60 * kNsPerS;  // virtual time at which the run ends
    McuFaults mcu;
    ChipFault chip_fault = ChipFault::None;
    bool calibration_never_ends = false;
    // Seed of the simulation's one random generator: the same seed gives the same run.
    std::uint64_t seed = 1;
    std::uint8_t chip_version = 0x12;  // what the chip's RegVersion reads
    bool chip_tx_never_ends = false;   // the chip's LoRa transmissions never finish
    // The chip's crystal error in ppm; unset: drawn from the generator.
    std::optional<double> chip_crystal_ppm;
    // DIO lines (bit n = DIOn) whose trace to the MCU is broken: the MCU pin stays at its
    // pull whatever the chip drives.
    std::uint8_t dio_disconnected = 0;
    double board_path_loss_db = kDefaultPathLossDb;
    std::vector<PeerConfig> peers;
    // Extra set-up run in the process that runs the board, after the board is built and
    // before the code starts (tests use it to schedule pin edges or inspect state).
    std::function<void(class Board&)> setup;
    // When >= 0, console bytes are also written to this file descriptor as they leave
    // USART1 (the simulator streams them to its stdout).
    int stream_console_fd = -1;
    bool stream_timestamps = false;
    // Idle time is skipped in whole tick periods where the firmware says it only waits
    // for the tick; console, traces and timestamps are the same either way (off: one
    // tick handler run per millisecond, for comparison).
    bool skip_idle_ticks = true;

    // Keep every console byte, SPI frame and transmission in memory for snapshot(). A
    // program that streams them to files as they happen (observers below) turns it off,
    // so memory stays flat however long the run is.
    bool keep_history = true;
    // Run control, for a program that runs a board for a user. `watch` is called in the
    // process that runs the board when virtual time reaches the time its last call
    // returned (first at 0), between two steps of the code, and says whether to go on; a
    // run that never calls back (a core spinning without touching anything) ends only by
    // its process being killed. `on_time` is called after each watch point in the calling
    // process (the host runner's parent too) with the virtual time reached.
    std::function<struct WatchStep(Nanos now)> watch;
    std::function<void(Nanos now)> on_time;
    // A signal number written by the program's signal handler (0: none). The host
    // runner's parent passes it on to its child, whose watch then ends the run.
    const volatile int* interrupt = nullptr;
};

struct SpiFrame {
    Nanos start = 0;
    Nanos end = 0;
    std::vector<std::uint8_t> mosi;
    std::vector<std::uint8_t> miso;
};

// Leading text of the board's warning about a transceiver frame that is not one whole
// NSS-framed transfer of one execution context: a byte clocked while NSS is high (the
// frame was cut short), or a frame opened in one context (thread mode, an exception)
// and closed in another (another frame ran inside it).
constexpr std::string_view kTornSpiFrame = "torn SPI frame";

struct Warning {
    Nanos time = 0;
    std::string text;
};

struct RunResult {
    // Crashed: the core cannot go on (lockup, an unrecoverable fault). Stopped: ended from
    // outside before its time (a signal, the console's reader gone). Failed: the simulator
    // could not go on (an output that cannot be written, the run's process crashed).
    enum class End : std::uint8_t { TimeReached, Halted, Crashed, Stopped, Failed };
    End end = End::TimeReached;
    std::string reason;   // why the run ended, one line
    int stop_signal = 0;  // End::Stopped: the signal that asked for it (SIGPIPE: reader gone)
    Nanos end_time = 0;
    std::string console;                // every byte that left USART1
    std::vector<Nanos> console_times;   // time each byte's stop bit ended
    std::vector<Warning> warnings;      // datasheet-rule warnings of the chip model
    std::vector<SpiFrame> spi_frames;   // every NSS-framed transfer
    std::vector<Transmission> air_log;  // every transmission on the air
    std::vector<PeerLog> peer_logs;     // what each scripted peer heard
    std::uint64_t seed = 1;             // of the run's random generator
    // Deepest main-stack use seen (painted at reset); 0 where not measured (host build).
    std::uint32_t stack_high_water_bytes = 0;
};

// "time reached", "halted", "core locked up", "stopped", "simulator failed".
const char* to_string(RunResult::End end);

// A watch point's answer: go on until `next` (virtual time of the next call), or end the
// run here with `end`, `reason` and `signal` (see RunResult).
struct WatchStep {
    Nanos next = 0;
    bool stop = false;
    RunResult::End end = RunResult::End::Stopped;
    std::string reason;
    int signal = 0;
};

class Board {
  public:
    // A board alone: its own time line, its own air with the configuration's peers.
    explicit Board(const BoardConfig& config);
    // A board on an air it shares with others (sim/world): its own time line, starting at
    // `power_on` (the MCU leaves reset then), its transceiver reached through `link`. The
    // configuration's peers, path loss and crystal error are the world's business; `air` is
    // only watched (logs, captures), and may be null where the air runs in another process.
    Board(const BoardConfig& config, Air* air, Channel& link, Nanos power_on);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Scheduler& scheduler();
    Mcu& mcu();
    // The air the board's transceiver is on; throws std::logic_error where it is elsewhere.
    Air& air();
    // The transceiver model, or null when the chip is absent.
    class Sx1276* chip();

    // Called for each console byte as it leaves USART1 (after it is recorded).
    void on_console(std::function<void(std::uint8_t byte, Nanos when)> observer);
    // A further console observer beside the one of on_console (tests watch the console
    // while the runner streams it).
    void add_console_observer(std::function<void(std::uint8_t byte, Nanos when)> observer);
    // Called for each datasheet-rule warning of the board's models as it is given.
    void add_warning_observer(std::function<void(const Warning&)> observer);
    // Called on every change of a pin's level, after the board's own wiring has seen it
    // (the MCU's single pin observer belongs to the board).
    void add_pin_observer(std::function<void(Port port, int pin, bool level)> observer);
    // Called for every byte exchanged with the transceiver on SPI1, at the time its last
    // clock edge ends (the chip-select state does not matter: the wire carries it anyway).
    void add_spi_observer(
        std::function<void(std::uint8_t mosi, std::uint8_t miso, Nanos end)> observer);

    // Keeps `attachment` (a recorder, a session) alive as long as the board, and destroys
    // it before the board's scheduler, so that events it holds are cancelled safely.
    void keep(std::shared_ptr<void> attachment);

    // Puts a character on USART1's RX line: it starts as soon as the line is free (now, or
    // when the previous one has ended) and reaches the USART with its stop bit. What the
    // USART does with it (takes it, or loses it to an overrun) is the MCU's affair.
    void send_to_usart1(std::uint8_t byte);
    // Called when a character starts on USART1's RX line, with its start and end times.
    void add_usart1_rx_observer(
        std::function<void(std::uint8_t byte, Nanos start, Nanos end)> observer);

    // Called for each NSS-framed transfer when NSS rises.
    void on_spi_frame(std::function<void(const SpiFrame&)> observer);
    // Called for each packet a scripted peer receives, with the peer's name.
    void on_peer_heard(std::function<void(const std::string& peer, const PeerHeard&)> observer);
    // The name of the radio on an air port: "board" (the transceiver), or the peer's name.
    std::string radio_name(int port) const;

    // Collected so far (with keep_history off: no console, frames or air log).
    RunResult snapshot() const;

  private:
    // The models and the wiring between them, the transceiver on `channel`.
    void wire(Channel* channel);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// JSON (one object) form of a RunResult, used to hand results from a run's process to
// its parent, and to write traces.
std::string to_json(const RunResult& result);
RunResult run_result_from_json(const std::string& json);

}  // namespace sim
