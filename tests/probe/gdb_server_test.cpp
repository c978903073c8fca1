/*
 * Runs a GdbServer against a fake core over real loopback TCP and checks both what a debugger is
 * told and the state the core is left in. Some tests let gdb-multiarch be the client and search
 * its printed output; others speak the protocol through a small socket client built on rsp_frame
 * and RspReader. The server works on a second thread, so a session prepares the core first, starts
 * the server, talks to it, ends by detach, kill or program exit, and then collects the ending.
 */
#include "sim/probe/gdb_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "sim/probe/rsp_packet.h"
#include "support/command.h"
#include "tests/probe/fake_core.h"

namespace sim::probe {
namespace {

using testing_support::FakeCore;

// The server on an ephemeral port, serving one debugger on a thread of its own.
class ServedCore : public testing::Test {
  protected:
    // std::launch::async forces a real thread; a deferred task would not run before get(), leaving
    // the client without a server.
    void start() {
        ending_ = std::async(std::launch::async, [this] { return server_.serve(core_); });
    }
    // get() empties the future, so this works once per start(). After it returns, serve() is over
    // and the test can read core_ without racing the server thread.
    GdbServer::Ending ending() {
        EXPECT_EQ(ending_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return ending_.get();
    }

    FakeCore core_;
    GdbServer server_{0, 64};
    // Declared last so that it is destroyed first: the destructor of a future from std::async
    // waits for its task, so core_ and server_ still exist while the thread finishes, even when a
    // failed assertion leaves the test early.
    std::future<GdbServer::Ending> ending_;
};

// --- judged by gdb-multiarch ---------------------------------------------------------------

class GdbJudge : public ServedCore {
  protected:
    void SetUp() override {
        if (!test_support::on_path("gdb-multiarch")) {
            GTEST_SKIP() << "gdb-multiarch not installed (scripts/setup.sh installs it)";
        }
    }

    // Runs one whole gdb session and returns both output streams joined. -batch makes gdb exit
    // after the last command, and -nx ignores init files that could change its output. The port is
    // known before start() because the server takes it when constructed.
    std::string gdb(const std::vector<std::string>& commands) {
        std::vector<std::string> argv = {"gdb-multiarch",
                                         "-batch",
                                         "-nx",
                                         "-ex",
                                         "set architecture arm",
                                         "-ex",
                                         "target remote :" + std::to_string(server_.port())};
        for (const std::string& c : commands) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
        start();
        const auto result = test_support::run_command(argv);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return result.out + result.err;
    }
};

void expect_contains(const std::string& text, const std::string& what) {
    EXPECT_NE(text.find(what), std::string::npos) << "missing \"" << what << "\" in:\n" << text;
}

TEST_F(GdbJudge, RegistersMemoryBreakStepWatchDetach) {
    const std::string out = gdb({
        "info registers",
        "x/2xw 0x20000010",
        "set {int}0x20000010 = 0x12345678",
        "x/1xw 0x20000010",
        "set $r1 = 0x55",
        "break *0x08000010",
        "continue",
        "stepi",
        "print/x $pc",
        "watch *(int*)0x20000000",
        "continue",
        "delete",
        "detach",
    });
    // Every core register by its architectural name, with the core's values.
    for (const char* line :
         {"r1             0x1001", "r12            0x100c", "sp             0x20001000",
          "lr             0x100e", "pc             0x8000000", "xpsr           0x1000000",
          "msp            0x20001000", "psp            0x1012"}) {
        expect_contains(out, line);
    }
    // Untouched RAM holds the low byte of its own address: 10 11 12 13 at 0x20000010, read as the
    // little-endian word 0x13121110.
    expect_contains(out, "0x20000010:\t0x13121110\t0x17161514");
    expect_contains(out, "0x20000010:\t0x12345678");
    expect_contains(out, "Breakpoint 1, 0x08000010 in");
    expect_contains(out, "$1 = 0x8000012");
    expect_contains(out, "Hardware watchpoint 2: *(int*)0x20000000");
    expect_contains(out, "Old value = 50462976");  // 0x03020100, the RAM pattern
    expect_contains(out, "New value = 17");        // r0 after 17 instructions
    expect_contains(out, "detached");
    EXPECT_EQ(ending(), GdbServer::Ending::Detached);
    EXPECT_EQ(core_.read_register(Register::R1), 0x55u);
    std::uint8_t word[4];
    ASSERT_TRUE(core_.read_memory(0x2000'0010, word));
    EXPECT_EQ(word[0] | word[1] << 8 | word[2] << 16 | word[3] << 24, 0x1234'5678);
    EXPECT_EQ(core_.points(), 0u) << "gdb removed its points before detaching";
}

TEST_F(GdbJudge, ProgramEndIsReportedAsExit) {
    core_.exit_after = 100;
    const std::string out = gdb({"continue"});
    // gdb prints the exit code in octal with at least two digits, so 3 appears as 03.
    expect_contains(out, "exited with code 03");
    EXPECT_EQ(ending(), GdbServer::Ending::TargetExited);
}

TEST_F(GdbJudge, KillEndsTheRun) {
    const std::string out = gdb({"kill"});
    expect_contains(out, "Inferior 1 (Remote target) killed");
    EXPECT_EQ(ending(), GdbServer::Ending::Killed);
}

// --- the protocol where gdb -batch cannot reach (Ctrl-C, errors) ----------------------------

class RawClient {
  public:
    // A constructor cannot hold a fatal gtest assertion, so the result of connect is stored for
    // the test to assert on.
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // kill the test program. A failed ASSERT leaves only this function; the caller goes on.
    void send_raw(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Sends a packet and returns the payload of the reply (acks skipped).
    std::string ask(const std::string& payload) {
        send_raw(rsp_frame(payload));
        return reply();
    }
    // Waits for a packet or a refusal and passes over other events. Events behind the returned one
    // in the same batch are lost with the local vector, so keep to one outstanding request. End of
    // stream and a receive error both give "<closed>".
    std::string reply() {
        std::vector<RspReader::Event> events;
        while (true) {
            for (const auto& e : events) {
                if (e.kind == RspReader::Event::Kind::Packet) {
                    return e.payload;
                }
                if (e.kind == RspReader::Event::Kind::Nack) {
                    return "<nack>";
                }
            }
            // feed() appends, so old events must go or the next pass would scan them again.
            events.clear();
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return "<closed>";
            }
            reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), events);
        }
    }

  private:
    int fd_;
    bool connected_ = false;
    RspReader reader_;
};

TEST_F(ServedCore, CtrlCHaltsARunningCore) {
    start();
    RawClient gdb(server_.port());
    ASSERT_TRUE(gdb.connected());
    // Not ask(): a continue gets no reply until the core stops, and here only the interrupt stops
    // it.
    gdb.send_raw(rsp_frame("c"));
    // The fake loops forever; give it a moment of running, then interrupt.
    while (core_.executed == 0) {
        std::this_thread::yield();
    }
    gdb.send_raw("\x03");
    EXPECT_EQ(gdb.reply(), "S02");
    const std::uint64_t halted_at = core_.executed;
    EXPECT_EQ(gdb.ask("?"), "S02");
    EXPECT_EQ(core_.executed, halted_at) << "a halted core does not run";
    EXPECT_EQ(gdb.ask("D"), "OK");
    EXPECT_EQ(ending(), GdbServer::Ending::Detached);
}

struct Exchange {
    const char* ask;
    const char* reply;
};

TEST_F(ServedCore, AnswersEveryRequestAsTheProtocolSays) {
    // The rows share one session and depend on their order: p0 reads what P0 wrote, and the second
    // z0 fails because the first removed the point. Register numbers are hexadecimal, so p17 asks
    // for 23, and values travel lowest byte first: after one step 78563412 (0x12345678) reads
    // 79563412, as the fake adds one to r0.
    const std::vector<Exchange> table = {
        {"?", "S05"},             // halted, as after reset
        {"vMustReplyEmpty", ""},  // unknown: empty
        {"qAttached", "1"},
        {"p10", "00000001"},  // xpsr, Thumb bit
        {"p13", "13100000"},  // primask (the fake core's 0x1013)
        {"p17", "E01"},       // no register 23
        {"P0=78563412", "OK"},
        {"p0", "78563412"},
        {"m20000000,4", "00010203"},
        {"m30000000,4", "E14"},  // not mapped
        {"M20000000,2:abcd", "OK"},
        {"m20000000,2", "abcd"},
        {"M20000000,2:abc", "E01"},  // length does not match
        {"X20000000,0:", "OK"},      // gdb's probe for binary writes
        {"Z0,8000010,2", "OK"},
        {"z0,8000010,2", "OK"},
        {"z0,8000010,2", "E01"},  // not inserted
        {"Z3,20000000,4", ""},    // read watch: not offered
        {"Z9,0,0", ""},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:memory-map:read::0,100", ""},  // this core offers no map
        {"s", "S05"},
        {"p0", "79563412"},   // one instruction later
        {"c8000002", "S05"},  // runs into the break point at 0x08000008
    };
    // Put into the core directly, before the server thread exists, for the final continue to hit;
    // the Z0 and z0 rows use another address and leave it in place.
    core_.insert_point(PointKind::Software, 0x0800'0008, 2);
    start();
    RawClient gdb(server_.port());
    ASSERT_TRUE(gdb.connected());
    for (const Exchange& e : table) {
        EXPECT_EQ(gdb.ask(e.ask), e.reply) << "request " << e.ask;
    }
    EXPECT_EQ(core_.read_register(Register::Pc), 0x0800'0008u);
    gdb.send_raw("$g#00");
    EXPECT_EQ(gdb.reply(), "<nack>") << "a corrupt packet is refused";
    EXPECT_EQ(gdb.ask("k"), "<closed>") << "kill ends the session without a reply";
    EXPECT_EQ(ending(), GdbServer::Ending::Killed);
}

TEST_F(ServedCore, TargetDescriptionComesInChunks) {
    start();
    RawClient gdb(server_.port());
    ASSERT_TRUE(gdb.connected());
    EXPECT_NE(gdb.ask("qSupported:multiprocess+;xmlRegisters=arm").find("qXfer:features:read+"),
              std::string::npos);
    EXPECT_EQ(gdb.ask("QStartNoAckMode"), "OK");
    std::string xml;
    for (std::size_t offset = 0;;) {
        char request[64];
        // Offset and length are hexadecimal: 40 asks for 64 bytes. A full chunk is one marker plus
        // 64 characters, so offset goes from 0 to 64 and the next request says 40.
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,40", offset);
        const std::string chunk = gdb.ask(request);
        // On an empty reply substr(1) would throw, so the test has to stop here.
        ASSERT_FALSE(chunk.empty());
        xml += chunk.substr(1);
        offset += chunk.size() - 1;
        // The last chunk, marked l, carries data too, so it is appended before the loop ends. Any
        // marker other than m then fails, which also stops the loop on an error reply or
        // "<closed>".
        if (chunk[0] == 'l') {
            break;
        }
        ASSERT_EQ(chunk[0], 'm');
    }
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    EXPECT_NE(xml.find("<reg name=\"psp\""), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 10), "</target>\n");
    gdb.send_raw(rsp_frame("D"));
    EXPECT_EQ(ending(), GdbServer::Ending::Detached);
}

TEST(GdbServerPort, BusyPortIsAClearError) {
    GdbServer first(0);
    EXPECT_THROW(GdbServer second(first.port()), std::system_error);
}

}  // namespace
}  // namespace sim::probe
