/*
 * Defines the output options as one table and carries each from the command line to an open file.
 * Help text, path expansion and binding all read that table, so a new row reaches them together.
 * For a run, output_files() first settles which files are wanted, and bound_sinks() later pairs
 * each row with its staged path, using the same option labels as keys. Failed writes meet in
 * SinkHealth, whose memory is shared between processes so that the program sees what the board's
 * process reports.
 */
#include "tools/loraprobe-sim/sinks.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "tools/loraprobe-sim/cli_options.h"

namespace sim::cli {

// The units, one file each (sink_NAME.cpp).
void spi_trace_on_board(Board&, const SinkSetup&);
void air_log_on_air(const AirView&, const SinkSetup&);
void air_log_at_world_end(const WorldAir&, const SinkSetup&);
void pcap_on_air(const AirView&, const SinkSetup&);
void vcd_on_board(Board&, const SinkSetup&);
void console_log_on_board(Board&, const SinkSetup&);
void warnings_on_board(Board&, const SinkSetup&);

namespace {

// Help lines are wrapped to fit 88 columns beside the option column.
constexpr SinkRow kSinks[] = {
    {.option = "--spi-trace",
     .value = "FILE",
     .help = "write every SPI frame as JSON Lines: {\"t_ns\",\"end_ns\",\n"
             "\"op\":\"R\"|\"W\",\"addr\",\"data\":[bytes on the wire]}",
     .on_board = spi_trace_on_board},
    {.option = "--air-log",
     .value = "FILE",
     .help = "write every transmission, and what each peer received, as\n"
             "JSON Lines (\"event\":\"tx\" or \"rx\")",
     .boards = PerBoard::OneFile,
     .on_air = air_log_on_air,
     .at_world_end = air_log_at_world_end},
    {.option = "--pcap",
     .value = "FILE",
     .help = "capture every transmission on the air as it starts, for\n"
             "Wireshark/tshark (pcapng; LoRa as LoRaTap on interface \"lora\",\n"
             "FSK payloads on interface \"fsk\"): frequency, bandwidth, SF, RSSI\n"
             "and SNR at the board's antenna (its own packets outbound, with\n"
             "the transmit power), sync word, payload, a failing CRC in the\n"
             "packet flags; coding rate, FSK settings and values beyond\n"
             "LoRaTap's range (SNR above +31.75 dB, the header's top) in each\n"
             "packet's comment (frame.comment)",
     .device = DeviceSharing::Refused,
     .on_air = pcap_on_air},
    {.option = "--vcd",
     .value = "FILE",
     .help = "write the board's pins as a Value Change Dump for PulseView,\n"
             "GTKWave or sigrok-cli (1 ns): nss, sck, mosi, miso, nreset,\n"
             "dio0..dio5, usart1_tx, usart1_rx, SPI at its clock and the UART at\n"
             "its bit rate; idle stretches add nothing, the last timestamp is\n"
             "the run's end (for sigrok-cli on long runs:\n"
             "-I vcd:compress=1000000)",
     .device = DeviceSharing::Refused,
     .on_board = vcd_on_board},
    {.option = "--console-log",
     .value = "FILE",
     .help = "(with boards) each board's console alone, one file per board",
     .several_boards_only = true,
     .on_board = console_log_on_board},
    {.option = "--warnings",
     .value = "FILE",
     .help = "write each datasheet-rule warning as it happens, as JSON Lines:\n"
             "{\"t_ns\",\"text\"} (the text stderr shows after the run)",
     .on_board = warnings_on_board},
};

constexpr std::size_t kOptionColumn = 23;

}  // namespace

std::span<const SinkRow> sink_table() {
    return kSinks;
}

// Matches the plain option exactly and returns null otherwise, so a label such as "--vcd [a]" is
// not found. The pointer leads into the static table and stays valid.
const SinkRow* find_sink(std::string_view option) {
    for (const SinkRow& row : kSinks) {
        if (row.option == option) {
            return &row;
        }
    }
    return nullptr;
}

std::string sinks_help() {
    std::string text;
    for (const SinkRow& row : kSinks) {
        std::string head = "  " + std::string(row.option) + " " + std::string(row.value);
        // Pads the head to column 23, or by one space if it is longer: "  --spi-trace FILE" has 18
        // characters and gets five. Continuation lines are indented to the same column.
        head.resize(std::max(kOptionColumn, head.size() + 1), ' ');
        text += head;
        for (const char c : row.help) {
            text += c;
            if (c == '\n') {
                text += std::string(kOptionColumn, ' ');
            }
        }
        text += '\n';
    }
    return text;
}

std::string per_board_options() {
    std::vector<std::string_view> options;
    for (const SinkRow& row : kSinks) {
        if (row.boards == PerBoard::OwnFile) {
            options.push_back(row.option);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < options.size(); ++i) {
        // The separator goes in front of each name but the first: three names read "x, y and z",
        // two read "x and y".
        text += i == 0 ? "" : i + 1 == options.size() ? " and " : ", ";
        text += options[i];
    }
    return text;
}

// Puts the board's name before the last extension: "out/run.vcd" for board "a" becomes
// "out/run.a.vcd". A dot in a directory name or at the start of the file name is no extension, so
// "out.d/run" gives "out.d/run.a" and ".trace" gives ".trace.a".
std::string board_path(const std::string& path, const std::string& board) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        return path + "." + board;
    }
    return path.substr(0, dot) + "." + board + path.substr(dot);
}

// output_files() and bound_sinks() both build their key here; if the two spellings differed, a
// board's staged path would not be found.
std::string board_option(std::string_view option, const std::string& board) {
    return std::string(option) + " [" + board + "]";
}

// --- SinkHealth ---

struct SinkHealth::Shared {
    // A fixed array, because a std::string's heap pointer would mean nothing in the other process.
    static constexpr std::size_t kTextBytes = 1024;
    std::atomic<int> state{0};  // 0 none, 1 being written, 2 set
    char text[kTextBytes] = {};
};

SinkHealth::SinkHealth() {
    // A shared anonymous mapping stays common to parent and child across a fork, so the object has
    // to exist before the board's process is started.
    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "shared memory for outputs");
    }
    shared_ = new (memory) Shared();
}

SinkHealth::~SinkHealth() {
    shared_->~Shared();
    ::munmap(shared_, sizeof(Shared));
}

void SinkHealth::fail(std::string_view what) {
    int none = 0;
    // The first failure wins: one caller moves the state from 0 to 1 and the others return without
    // waiting. The text is cut to 1023 bytes, and state 2 is stored last, so whoever sees it finds
    // the text complete.
    if (!shared_->state.compare_exchange_strong(none, 1)) {
        return;
    }
    const std::size_t n = std::min(what.size(), Shared::kTextBytes - 1);
    std::memcpy(shared_->text, what.data(), n);
    shared_->text[n] = '\0';
    shared_->state.store(2);
}

std::optional<std::string> SinkHealth::failure() const {
    // State 1 counts as no failure yet, since the text may be half copied; a later call picks it
    // up.
    if (shared_->state.load() != 2) {
        return std::nullopt;
    }
    return std::string(shared_->text);
}

void SinkSetup::failed(const std::system_error& e) const {
    // Without a SinkHealth the failure goes unrecorded. For a board's own file the option holds
    // the board's label, so the message tells whose file it was.
    if (health != nullptr) {
        health->fail(option + ": cannot write \"" + path + "\": " + e.code().message());
    }
}

// --- SinkFile ---

SinkFile::SinkFile(const SinkSetup& setup) : setup_(setup) {
    // If opening fails, file_ stays null and append() does nothing.
    setup_.guard([&] { file_ = std::make_unique<trace::OutputFile>(setup_.path); });
}

SinkFile::~SinkFile() = default;

void SinkFile::append(std::string_view record) {
    // The first failed write closes the file for good, so later records are dropped rather than
    // written after a gap.
    if (file_ && !setup_.guard([&] { file_->append(record); })) {
        file_.reset();
    }
}

// --- Files of a run ---

namespace {

bool is_null_device(const struct stat& st) {
    struct stat null_st {};
    // Compares device numbers, not paths, so another name for the null device counts as well.
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_st) == 0 &&
           null_st.st_rdev == st.st_rdev;
}

}  // namespace

std::vector<NamedPath> output_files(const std::vector<NamedPath>& requested,
                                    const std::vector<std::string>& boards) {
    std::vector<NamedPath> files;
    for (const NamedPath& output : requested) {
        const SinkRow* row = find_sink(output.option);
        // These go through unchanged: a run without named boards, an option not asked for, one
        // outside the table, and one whose boards share a file.
        if (boards.empty() || output.path.empty() || row == nullptr ||
            row->boards == PerBoard::OneFile) {
            files.push_back(output);
            continue;
        }
        struct stat st {};
        // A path that does not exist yet is treated like a regular file and split by board:
        // "--vcd" with "run.vcd" and boards a and b gives run.a.vcd and run.b.vcd.
        if (::stat(output.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (row->device == DeviceSharing::Refused && !is_null_device(st)) {
                throw UsageError(output.option + " \"" + output.path +
                                 "\": not a regular file, and several boards cannot share it "
                                 "(each board's file has a header of its own); give a file "
                                 "name (each board's then takes its name) or /dev/null");
            }
            files.push_back(output);  // every board writes there
            continue;
        }
        for (const std::string& board : boards) {
            files.push_back({board_option(output.option, board), board_path(output.path, board)});
        }
    }
    return files;
}

std::vector<BoundSink> bound_sinks(const StagedOutputs& outputs, const std::string& board,
                                   bool timestamps, Nanos until, SinkHealth* health) {
    std::vector<BoundSink> sinks;
    for (const SinkRow& row : kSinks) {
        SinkSetup setup{.option = std::string(row.option),
                        .path = {},
                        .board = board.empty() ? "board" : board,
                        .timestamps = timestamps,
                        .until = until,
                        .health = health};
        // The board's own label is looked up first, and an empty answer leads to the plain option,
        // under which output_files() enters a shared device. setup.option keeps the board's label
        // even then.
        if (!board.empty() && row.boards == PerBoard::OwnFile) {
            // A file of its own, or a device every board shares under the plain option.
            setup.option = board_option(row.option, board);
            setup.path = outputs.write_path(setup.option);
            if (setup.path.empty()) {
                setup.path = outputs.write_path(row.option);
            }
        } else {
            setup.path = outputs.write_path(row.option);
        }
        // An empty path means the option was not given, so its row gets no sink.
        if (!setup.path.empty()) {
            sinks.push_back({&row, std::move(setup)});
        }
    }
    return sinks;
}

}  // namespace sim::cli
