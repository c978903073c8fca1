// Records a board's pins into a Value Change Dump as the run goes: the transceiver's SPI
// lines (NSS, SCK, MOSI, MISO), its reset and DIO lines, and both USART1 lines.
//
// To use it: create it on a board before the code runs; it follows the board through its
// observers and writes as virtual time passes; end_at() (or the destructor, for a run that
// ends before its time) writes the rest at the end of the run and ends the file with the
// run's end time as its last timestamp.
// Timing: NSS, NRESET and DIO edges at the time the pin changed; each SPI byte and each
// UART character is drawn bit by bit at the clock or bit rate it was sent with (the
// synthesis of sim/trace/waveform.h). Those are only known once a byte is complete, so
// the file trails virtual time by twice the longest byte or character seen so far (about
// 0.2 ms at 115200 bit/s); a run that is killed keeps a valid file up to there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "sim/board/board.h"

namespace sim {

class VcdRecorder {
  public:
    using ErrorHandler = std::function<void(const std::system_error&)>;

    // Creates `path`; throws std::system_error if it cannot be written. A write error
    // during the run (a disk that fills up) goes to `on_error` and ends the recording;
    // without a handler it is thrown out of the board observer that wrote.
    VcdRecorder(Board& board, const std::string& path, ErrorHandler on_error = {});
    // Finishes at the board's current time (the time a run that ended early stopped at);
    // errors are swallowed here.
    ~VcdRecorder();
    VcdRecorder(const VcdRecorder&) = delete;
    VcdRecorder& operator=(const VcdRecorder&) = delete;

    // Writes everything recorded, ends the file at virtual time `end` and stops recording;
    // a write error goes where the constructor says.
    void finish(Nanos end);
    // finish(until) just before virtual time `until`, the end of the run (which takes no
    // step at its end time), so that the file is complete in the process that runs the
    // board.
    void end_at(Nanos until);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the board's observers
};

}  // namespace sim
