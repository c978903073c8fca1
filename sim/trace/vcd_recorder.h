// Records a board's pins into a Value Change Dump as the run goes: the transceiver's SPI
// lines (NSS, SCK, MOSI, MISO), its reset and DIO lines, and both USART1 lines.
//
// To use it: create it on a board before the code runs; it follows the board through its
// observers and writes as virtual time passes; finish() (or the destructor) writes the
// rest at the end of the run.
// Timing: NSS, NRESET and DIO edges at the time the pin changed; each SPI byte and each
// UART character is drawn bit by bit at the clock or bit rate it was sent with (the
// synthesis of sim/trace/waveform.h). Those are only known once a byte is complete, so
// the file trails virtual time by twice the longest byte or character seen so far (about
// 0.2 ms at 115200 bit/s); a run that is killed keeps a valid file up to there.
#pragma once

#include <memory>
#include <string>

#include "sim/board/board.h"

namespace sim {

class VcdRecorder {
  public:
    // Creates `path`; throws std::system_error if it cannot be written.
    VcdRecorder(Board& board, const std::string& path);
    ~VcdRecorder();
    VcdRecorder(const VcdRecorder&) = delete;
    VcdRecorder& operator=(const VcdRecorder&) = delete;

    // Writes everything recorded and stops recording; throws std::system_error on a write
    // error.
    void finish();
    // finish() at virtual time `at` (the end of the run, so that the file is complete
    // in the process that runs the board).
    void finish_at(Nanos at);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the board's observers
};

}  // namespace sim
