// --console-log: a board's console alone, whole lines (with --timestamps, each after the
// virtual time it started at), one write(2) per line; a line the run left unfinished is
// written when the board goes.
#include "sim/board/console_stream.h"
#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

namespace {

class ConsoleLog {
  public:
    explicit ConsoleLog(const SinkSetup& setup) : file_(setup), timestamps_(setup.timestamps) {}
    ~ConsoleLog() {
        if (!text_.empty()) {
            emit();
        }
    }
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;

    void put(std::uint8_t byte, Nanos when) {
        if (text_.empty()) {
            start_ = when;
        }
        text_.push_back(static_cast<char>(byte));
        if (byte == '\n') {
            emit();
        }
    }

  private:
    void emit() {
        file_.append(timestamps_ ? console_stamp(start_) + text_ : text_);
        text_.clear();
    }

    SinkFile file_;
    bool timestamps_;
    std::string text_;
    Nanos start_ = 0;
};

}  // namespace

void console_log_on_board(Board& board, const SinkSetup& setup) {
    auto log = std::make_shared<ConsoleLog>(setup);
    board.add_console_observer([log](std::uint8_t byte, Nanos when) { log->put(byte, when); });
    board.keep(log);
}

}  // namespace sim::cli
