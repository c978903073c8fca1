/*
 * Lets gdb debug a Target over a TCP connection, speaking its remote serial protocol. The
 * GdbServer constructor opens the listening socket, and serve() waits for one client and runs a
 * Session on it until that yields an Ending. In the Session, next_event() turns received bytes
 * into events queued in pending_, run() acknowledges packets, and handle() sends back what
 * dispatch() answers. A resumed target runs in slices on the same thread, so Ctrl-C, a lost
 * connection and the stop flag are noticed between slices. The listening socket outlives the
 * session, so serve() can be called again for the next client.
 */
#include "sim/probe/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <system_error>
#include <variant>

#include "sim/probe/rsp_packet.h"
#include "sim/probe/target_description.h"

namespace sim::probe {

namespace {

// Largest packet we take and send, in bytes; announced as PacketSize (hex).
constexpr std::size_t kPacketSize = 0x4000;
// Each byte takes two hex digits in a reply, and 16 characters are left for the framing: (16384 -
// 16) / 2 = 8184 bytes.
constexpr std::uint32_t kMaxMemoryTransfer = (kPacketSize - 16) / 2;
// Signal numbers gdb expects in stop replies.
constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;

// Reads errno when called, so it has to run before any cleanup that could overwrite it.
std::system_error socket_error(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Always two digits, as the S reply requires: 5 gives "S05" and 11 gives "S0b".
std::string signal_reply(int signal) {
    const char digits[] = "0123456789abcdef";
    return std::string("S") + digits[(signal >> 4) & 0xF] + digits[signal & 0xF];
}

// Written without leading zeros; the largest value takes eight digits, which with the terminator
// fill the buffer exactly.
std::string hex32(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string stop_reply(const Stop& stop) {
    switch (stop.kind) {
        // The reply names the kind of access and the data address, so that gdb can tell which
        // watchpoint fired: a write at 0x20000010 gives "T05watch:20000010;".
        case Stop::Kind::Watchpoint: {
            const char* kind = stop.watch == PointKind::ReadWatch    ? "rwatch"
                               : stop.watch == PointKind::WriteWatch ? "watch"
                                                                     : "awatch";
            return std::string("T05") + kind + ":" + hex32(stop.address) + ";";
        }
        case Stop::Kind::Fault:
            return signal_reply(kSigSegv);
        case Stop::Kind::Exited:
            // Only the low byte of the exit code fits the reply: 3 gives "W03", and 259 gives the
            // same.
            return "W" + to_hex(std::string(1, static_cast<char>(stop.code & 0xFF)));
        case Stop::Kind::Running:
        case Stop::Kind::Step:
        case Stop::Kind::Breakpoint:
            break;
    }
    return signal_reply(kSigTrap);
}

// "addr,length" as in m, M, X and Z packets (the Z "kind" is the length).
struct Range {
    std::uint32_t address;
    std::uint32_t length;
};

// Both numbers are hex without a prefix: "20000000,40" is 64 bytes at 0x20000000. A value wider
// than 32 bits is refused rather than cut, since the casts below would silently turn it into
// another address.
std::optional<Range> parse_range(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    const auto address = parse_hex(text.substr(0, comma));
    const auto length = parse_hex(text.substr(comma + 1));
    if (!address || !length || *address > 0xFFFF'FFFF || *length > 0xFFFF'FFFF) {
        return std::nullopt;
    }
    return Range{static_cast<std::uint32_t>(*address), static_cast<std::uint32_t>(*length)};
}

// The state of one connection, from accept to Ending. It uses the socket but does not close it,
// and the target must outlive it.
class Session {
  public:
    Session(int fd, Target& target, std::uint32_t slice, const volatile int* stop)
        : fd_(fd), target_(target), slice_(slice), stop_(stop) {}

    GdbServer::Ending run() {
        while (true) {
            // A waiting next_event() comes back empty only after a disconnection or a stop
            // request; lost() tells the two apart.
            const auto event = next_event(true);
            if (!event) {
                return lost();
            }
            switch (event->kind) {
                case RspReader::Event::Kind::Packet: {
                    // The acknowledgement goes out before the packet is handled, because a
                    // continue may not answer for a long time and gdb would otherwise send the
                    // packet again.
                    if (!no_ack_) {
                        send_raw("+");
                    }
                    if (const auto ending = handle(event->payload)) {
                        return *ending;
                    }
                    break;
                }
                case RspReader::Event::Kind::BadChecksum:
                    // Asks gdb to repeat the damaged packet; nothing of it has been acted on.
                    send_raw("-");
                    break;
                case RspReader::Event::Kind::Nack:
                    // Repeats the last framed reply without running its command again, so a lost
                    // reply does not step the target twice.
                    send_raw(last_sent_);
                    break;
                case RspReader::Event::Kind::Ack:
                case RspReader::Event::Kind::Interrupt:
                    // A Ctrl-C that crossed our stop reply: the core is halted already.
                    break;
            }
        }
    }

  private:
    using Reply = std::variant<std::string, GdbServer::Ending>;

    // Sends the reply for one packet. A returned Ending closes the session; nullopt keeps it
    // going.
    std::optional<GdbServer::Ending> handle(const std::string& packet) {
        Reply reply = dispatch(packet);
        if (auto* ending = std::get_if<GdbServer::Ending>(&reply)) {
            return *ending;
        }
        send_packet(std::get<std::string>(reply));
        if (packet == "QStartNoAckMode") {
            no_ack_ = true;  // from the next packet on, after acknowledging this one
        }
        // Checked after the reply is sent, so that gdb still receives the exit code before the
        // connection closes.
        if (exited_) {
            return GdbServer::Ending::TargetExited;
        }
        return std::nullopt;
    }

    // Picks the handler by the packet's first letter. A text result is sent by handle(), while an
    // Ending is not, so a command that ends the session has to send its own reply first. An
    // unknown or empty packet gets an empty reply, which in this protocol means "not supported".
    Reply dispatch(const std::string& p) {
        const std::string_view args = std::string_view(p).substr(p.empty() ? 0 : 1);
        switch (p.empty() ? '\0' : p[0]) {
            case '?':
                return last_stop_reply_;
            case 'g':
                return read_registers();
            case 'G':
                return write_registers(args);
            case 'p':
                return read_register(args);
            case 'P':
                return write_register(args);
            case 'm':
                return read_memory(args);
            case 'M':
                return write_memory(args, true);
            case 'X':
                return write_memory(args, false);
            case 'c':
                return resume(args, false);
            case 's':
                return resume(args, true);
            case 'Z':
            case 'z':
                return point(p[0] == 'Z', args);
            case 'D':
                send_packet("OK");
                return GdbServer::Ending::Detached;
            case 'k':
                return GdbServer::Ending::Killed;
            // H selects a thread for later commands; no threads are tracked here, so every choice
            // is accepted.
            case 'H':
                return std::string("OK");
            case 'q':
            case 'Q':
            case 'v':
                return query(p);
            default:
                return std::string();
        }
    }

    Reply query(const std::string& p) {
        // gdb sizes its packets and picks its requests from this answer. The memory map is offered
        // only when the target has one.
        if (p.starts_with("qSupported")) {
            return "PacketSize=" + hex32(kPacketSize) + ";qXfer:features:read+;QStartNoAckMode+" +
                   (target_.memory_map_xml().empty() ? "" : ";qXfer:memory-map:read+");
        }
        if (p == "QStartNoAckMode" || p.starts_with("qSymbol")) {
            return std::string("OK");
        }
        if (p == "qAttached") {
            return std::string("1");
        }
        constexpr std::string_view kXfer = "qXfer:features:read:";
        if (p.starts_with(kXfer)) {
            return read_feature(std::string_view(p).substr(kXfer.size()));
        }
        // The object name between the last two colons is empty for a memory map, so what follows
        // the prefix is already "offset,length".
        constexpr std::string_view kMemoryMap = "qXfer:memory-map:read::";
        if (p.starts_with(kMemoryMap)) {
            const std::string map = target_.memory_map_xml();
            return map.empty() ? std::string()
                               : read_chunk(map, std::string_view(p).substr(kMemoryMap.size()));
        }
        if (p.starts_with("vKill")) {
            send_packet("OK");
            return GdbServer::Ending::Killed;
        }
        return std::string();
    }

    std::string read_feature(std::string_view args) {
        // The arguments look like "target.xml:0,ffb": the document's name, then the part wanted.
        // Any other name is refused.
        const auto colon = args.find(':');
        if (colon == std::string_view::npos || args.substr(0, colon) != "target.xml") {
            return "E00";
        }
        return read_chunk(arm_m_target_xml(), args.substr(colon + 1));
    }

    // The part "offset,length" of a qXfer object asks for: 'm' and the chunk while more
    // follows, 'l' and the last chunk.
    static std::string read_chunk(std::string_view xml, std::string_view offset_length) {
        const auto range = parse_range(offset_length);
        if (!range) {
            return "E01";
        }
        // An offset at or past the end is a normal way to finish a transfer, not an error; the
        // check also keeps substr() within range.
        if (range->address >= xml.size()) {
            return "l";
        }
        // A shorter chunk than requested is allowed, because gdb asks again from where it ended.
        // With large requests, an object of 20000 bytes goes out as 8192 and 8192 with 'm', then
        // 3616 with 'l'.
        const std::size_t length = std::min<std::size_t>(range->length, kPacketSize / 2);
        const std::string_view chunk = xml.substr(range->address, length);
        const bool last = range->address + chunk.size() >= xml.size();
        return (last ? "l" : "m") + std::string(chunk);
    }

    std::string read_registers() {
        std::string out;
        // Registers go out in the order of their numbers, the same numbers that p and P use, as
        // eight hex digits each with the low byte first.
        for (std::size_t r = 0; r < kRegisterCount; ++r) {
            out += le32_hex(target_.read_register(static_cast<Register>(r)));
        }
        return out;
    }

    std::string write_registers(std::string_view hex) {
        if (hex.size() != kRegisterCount * 8) {
            return "E01";
        }
        // All values are parsed before the first is written, so a malformed packet leaves every
        // register as it was.
        std::array<std::uint32_t, kRegisterCount> values{};
        for (std::size_t r = 0; r < kRegisterCount; ++r) {
            const auto v = parse_le32_hex(hex.substr(r * 8, 8));
            if (!v) {
                return "E01";
            }
            values[r] = *v;
        }
        for (std::size_t r = 0; r < kRegisterCount; ++r) {
            target_.write_register(static_cast<Register>(r), values[r]);
        }
        return "OK";
    }

    std::string read_register(std::string_view args) {
        const auto n = parse_hex(args);
        if (!n || *n >= kRegisterCount) {
            return "E01";
        }
        return le32_hex(target_.read_register(static_cast<Register>(*n)));
    }

    std::string write_register(std::string_view args) {
        const auto eq = args.find('=');
        // Without '=' this takes the whole text; the test below rejects that case before eq + 1 is
        // used.
        const auto n = parse_hex(args.substr(0, eq));
        if (eq == std::string_view::npos || !n || *n >= kRegisterCount) {
            return "E01";
        }
        const auto value = parse_le32_hex(args.substr(eq + 1));
        if (!value) {
            return "E01";
        }
        target_.write_register(static_cast<Register>(*n), *value);
        return "OK";
    }

    std::string read_memory(std::string_view args) {
        const auto range = parse_range(args);
        // The limit is checked before the buffer is allocated, and it keeps the hex reply within
        // the announced packet size.
        if (!range || range->length > kMaxMemoryTransfer) {
            return "E01";
        }
        std::string bytes(range->length, '\0');
        auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
        if (!target_.read_memory(range->address, {data, bytes.size()})) {
            return "E14";  // EFAULT
        }
        return to_hex(bytes);
    }

    // M carries hex, X binary (already unescaped by the reader).
    std::string write_memory(std::string_view args, bool hex) {
        const auto colon = args.find(':');
        const auto range = parse_range(args.substr(0, colon));
        if (colon == std::string_view::npos || !range) {
            return "E01";
        }
        const std::string_view data = args.substr(colon + 1);
        std::optional<std::string> bytes = hex ? from_hex(data) : std::string(data);
        // The data has to match the announced length exactly: "20000000,2:abcd" is valid for M,
        // since four digits make two bytes. Nothing is written otherwise.
        if (!bytes || bytes->size() != range->length) {
            return "E01";
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
        // gdb sends an X of length 0 to find out whether binary writes are supported, so an empty
        // write answers OK without reaching the target.
        if (!bytes->empty() && !target_.write_memory(range->address, {p, bytes->size()})) {
            return "E14";
        }
        return "OK";
    }

    // Takes "type,address,kind": "2,20000010,4" is a write watchpoint on 4 bytes. A type outside 0
    // to 4 gets the empty reply for "not supported", while a malformed address or length is an
    // error.
    std::string point(bool insert, std::string_view args) {
        if (args.size() < 2 || args[0] < '0' || args[0] > '4' || args[1] != ',') {
            return "";
        }
        // The cast relies on PointKind's values matching the protocol's numbers: 0 software and 1
        // hardware breakpoint, 2 write, 3 read and 4 access watchpoint.
        const auto kind = static_cast<PointKind>(args[0] - '0');
        // Conditions and commands after ';' are evaluated by gdb itself here.
        const auto range = parse_range(args.substr(2, args.find(';') - 2));
        if (!range) {
            return "E01";
        }
        const PointResult result = insert
                                       ? target_.insert_point(kind, range->address, range->length)
                                       : target_.remove_point(kind, range->address, range->length);
        switch (result) {
            case PointResult::Ok:
                return "OK";
            // An empty reply tells gdb that this type of point does not exist here; E01 says that
            // it does but this one failed.
            case PointResult::Unsupported:
                return "";
            case PointResult::Failed:
                break;
        }
        return "E01";
    }

    // Continues or steps, and answers only once the target has stopped. An address in the packet
    // replaces the PC first; without one, execution goes on from where it is.
    Reply resume(std::string_view args, bool single) {
        if (!args.empty()) {
            const auto address = parse_hex(args);
            if (!address || *address > 0xFFFF'FFFF) {
                return std::string("E01");
            }
            target_.write_register(Register::Pc, static_cast<std::uint32_t>(*address));
        }
        if (single) {
            last_stop_ = target_.step();
        } else {
            const auto stop = run_until_stopped();
            if (!stop) {
                return lost();
            }
            last_stop_ = *stop;
        }
        exited_ = last_stop_.kind == Stop::Kind::Exited;
        // After a Ctrl-C the stop record is only a placeholder breakpoint, so the reply is built
        // from the flag: "S02" instead of "S05". The text is kept because '?' asks for it again.
        last_stop_reply_ = interrupted_ ? signal_reply(kSigInt) : stop_reply(last_stop_);
        // Cleared so that the next stop reports its own reason.
        interrupted_ = false;
        return last_stop_reply_;
    }

    // Runs slice by slice, looking for a Ctrl-C in between; nullopt if gdb went away.
    // Packets that arrive meanwhile (all-stop gdb sends none) are answered after the stop.
    std::optional<Stop> run_until_stopped() {
        // Packets are set aside here rather than put back in pending_, where next_event() would
        // return them at once and the inner loop would never end.
        std::deque<RspReader::Event> deferred;
        const auto keep_deferred = [&] {
            // They go back to the front, ahead of events queued after them, so that run()
            // acknowledges and answers them in the order they arrived.
            pending_.insert(pending_.begin(), deferred.begin(), deferred.end());
        };
        while (true) {
            // Everything received is drained before each slice, so a Ctrl-C waits for one slice at
            // most.
            while (const auto event = next_event(false)) {
                if (event->kind == RspReader::Event::Kind::Interrupt) {
                    interrupted_ = true;
                    keep_deferred();
                    return Stop{Stop::Kind::Breakpoint, 0, PointKind::Software, 0};
                }
                if (event->kind == RspReader::Event::Kind::Packet) {
                    deferred.push_back(*event);
                }
            }
            // An empty result above can mean a quiet line or a closed one, hence the first test.
            // The stop flag is tested here because next_event() looks at it only when waiting.
            if (disconnected_ || check_stop_flag()) {
                return std::nullopt;
            }
            const Stop stop = target_.run(slice_);
            if (stop.kind != Stop::Kind::Running) {
                keep_deferred();
                return stop;
            }
        }
    }

    // The next event from gdb; when not `wait`ing, nullopt as soon as nothing is buffered.
    std::optional<RspReader::Event> next_event(bool wait) {
        // Repeats until the reader yields a whole event: a packet split over several reads gives
        // none at first, and reader_ keeps the part already fed.
        while (pending_.empty()) {
            pollfd pfd{fd_, POLLIN, 0};
            // Even a waiting poll has a time limit, so that the stop flag is noticed while gdb is
            // silent.
            const int ready = ::poll(&pfd, 1, wait ? GdbServer::kStopCheckMs : 0);
            if (wait && check_stop_flag()) {
                return std::nullopt;
            }
            if (ready <= 0) {
                if (wait) {
                    continue;  // a time-out or a signal: look at the stop flag again
                }
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // 0 means that gdb closed the connection; errors other than an interrupted call are
            // treated alike.
            if (n <= 0) {
                disconnected_ = true;
                return std::nullopt;
            }
            std::vector<RspReader::Event> events;
            reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), events);
            // One read can bring several events, such as an acknowledgement followed by the next
            // packet, so they are queued and handed out singly.
            pending_.insert(pending_.end(), events.begin(), events.end());
        }
        RspReader::Event event = std::move(pending_.front());
        pending_.pop_front();
        return event;
    }

    // Whether the program asked the run to stop; the session then ends as Stopped.
    bool check_stop_flag() {
        if (stop_ != nullptr && *stop_ != 0) {
            // Latched, so the session still ends as Stopped if the flag is cleared in the
            // meantime.
            stopped_ = true;
        }
        return stopped_;
    }

    // How the session ends when gdb is no longer served.
    GdbServer::Ending lost() const {
        return stopped_ ? GdbServer::Ending::Stopped : GdbServer::Ending::Disconnected;
    }

    void send_packet(const std::string& payload) {
        // Kept with its framing, ready to be repeated when gdb reports a bad checksum.
        last_sent_ = rsp_frame(payload);
        send_raw(last_sent_);
    }

    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
            // connection an error return instead of a SIGPIPE that would end the process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;  // gdb went away; the next read reports the disconnection
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_;
    Target& target_;
    std::uint32_t slice_;
    RspReader reader_;
    // Events received but not yet handled, oldest first.
    std::deque<RspReader::Event> pending_;
    std::string last_sent_;
    Stop last_stop_;
    // A probe that has just attached reports the core as stopped by a trap.
    std::string last_stop_reply_ = signal_reply(kSigTrap);
    bool no_ack_ = false;
    // Set by run_until_stopped() on a Ctrl-C and consumed by resume() when it builds the reply.
    bool interrupted_ = false;
    bool disconnected_ = false;
    // May be null, when nobody can ask for a stop. It is volatile because the value changes
    // outside this code's control, so each check has to read it anew.
    const volatile int* stop_;
    bool stopped_ = false;
    bool exited_ = false;
};

}  // namespace

GdbServer::GdbServer(std::uint16_t port, std::uint32_t slice_instructions)
    : slice_(slice_instructions) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw socket_error("gdb server: socket");
    }
    // Lets a restarted program bind the same port while connections of the previous run are still
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only debuggers on the same machine can connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        // The exception is built before close(), which could change errno.
        const auto error = socket_error(
            ("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port)).c_str());
        ::close(listen_fd_);
        throw error;
    }
    // With port 0 the system picks a free port, so the real number has to be read back for port_.
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

GdbServer::~GdbServer() {
    ::close(listen_fd_);
}

// Blocks until a client connects and its session is over, or until the stop flag is set.
GdbServer::Ending GdbServer::serve(Target& target) {
    int fd = -1;
    while (fd < 0) {
        if (stop_flag_ != nullptr && *stop_flag_ != 0) {
            return Ending::Stopped;
        }
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, kStopCheckMs) <= 0) {
            continue;  // a time-out or a signal
        }
        fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // An interrupted call, or a client that gave up before being accepted, is no reason to
        // fail: the loop waits for the next one.
        if (fd < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            throw socket_error("gdb server: accept");
        }
    }
    // Replies are small and answer a waiting debugger: do not let Nagle hold them back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A new Session for each client means that its acknowledgement mode and queued packets do not
    // carry over to the next.
    const Ending ending = Session(fd, target, slice_, stop_flag_).run();
    ::close(fd);
    return ending;
}

const char* to_string(GdbServer::Ending ending) {
    switch (ending) {
        case GdbServer::Ending::Detached:
            return "detached";
        case GdbServer::Ending::Killed:
            return "killed";
        case GdbServer::Ending::Disconnected:
            return "disconnected";
        case GdbServer::Ending::Stopped:
            return "stopped: the run was asked to end";
        case GdbServer::Ending::TargetExited:
            return "target exited";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

}  // namespace sim::probe
