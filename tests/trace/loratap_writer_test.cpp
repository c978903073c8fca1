/*
 * Writes packets from the simulated air to a pcapng capture and has tshark, an independent reader,
 * say what is in it. A table of cases holds each packet beside the texts tshark should print. The
 * cases are written in one go, read back as rows of fields and compared in order. Two smaller
 * tests check the raw LoRaTap header without tshark, and the others look at the verbose output and
 * at a capture whose writer is still open. Tests that need tshark are skipped where it is not
 * installed.
 */
#include "sim/trace/loratap_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"

namespace sim::trace {
namespace {

struct CaptureCase {
    const char* name;
    AirPacket packet;
    std::vector<std::uint8_t> payload;
    // What Wireshark must read back: bandwidth in 125 kHz steps, the RSSI and SNR fields as
    // tshark shows them (raw bytes; empty for FSK, which has no LoRaTap header), the
    // interface, the direction and CRC error flags, and the comment.
    int bandwidth_steps;
    // The RSSI byte is the level plus 139, so -45 dBm reads "94" and -128 dBm reads "11".
    std::string rssi_field;
    // The SNR byte counts quarter decibels and is shown unsigned: 38 is 9.50 dB, and -57 (-14.25
    // dB) appears as 256 - 57 = "199".
    std::string snr_field;
    std::string interface;
    std::string direction;
    std::string crc_error;
    std::string comment;
};

// Starts 1, 8, 15 and wraps at 256. As 7 and 256 have no common factor, no value repeats within
// 256 bytes, so a lost or swapped byte shows even in the 255-byte payload.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return bytes;
}

// The coding rate is given as its denominator, 5 to 8 for 4/5 to 4/8, and the SNR inside the
// reception in quarter decibels.
AirPacket lora(Nanos at, std::uint32_t hz, std::uint32_t bw, std::uint8_t sf, std::uint8_t cr,
               std::uint8_t sync, std::optional<Reception> rx,
               Direction direction = Direction::Inbound, bool bad_crc = false) {
    // Without a reception the direction becomes Unknown whatever the caller passed, which is why
    // the "unheard" case expects direction 0.
    return {.at = at,
            .modulation = Modulation::Lora,
            .frequency_hz = hz,
            .bandwidth_hz = bw,
            .spreading_factor = sf,
            .coding_rate = cr,
            .sync_word = sync,
            .reception = rx,
            .direction = rx ? direction : Direction::Unknown,
            .bad_crc = bad_crc};
}

std::vector<CaptureCase> cases() {
    AirPacket fsk{.at = 9'000'000'000,
                  .modulation = Modulation::Fsk,
                  .frequency_hz = 868'300'000,
                  .bitrate = 4'800,
                  .frequency_deviation_hz = 5'000,
                  .reception = Reception{-70, 0},
                  .direction = Direction::Inbound};
    // The second FSK packet comes 1 ms later, which keeps the table in time order and gives the
    // two rows different timestamps.
    AirPacket fsk_bad = fsk;
    fsk_bad.at += 1'000'000;
    fsk_bad.bad_crc = true;
    // The first time ends in 123 ns, so a capture with only microsecond resolution would fail. A
    // bandwidth of 62.5 kHz is less than one 125 kHz step and reads 0; the comment carries the
    // exact figure. The packet the board sent at 20 dBm gets 20 + 139 = 159 as its RSSI, and its
    // SNR field must be 127 although the reception says 0.
    return {
        {"private_sf7",
         lora(1'000'000'123, 868'100'000, 125'000, 7, 5, 0x12, Reception{-45, 38}),
         {'P', 'I', 'N', 'G'},
         1,
         "94",
         "38",
         "lora",
         "0x00000001",
         "0",
         "lora sf=7 bw=125000 cr=4/5 rssi=-45 snr=9.50"},
        {"public_sf12_below_noise",
         lora(2'500'000'000, 915'000'000, 500'000, 12, 8, 0x34, Reception{-128, -57}), counting(16),
         4, "11", "199", "lora", "0x00000001", "0",
         "lora sf=12 bw=500000 cr=4/8 rssi=-128 snr=-14.25"},
        {"narrow_band_exact_in_comment",
         lora(3'000'000'000, 433'175'000, 62'500, 9, 6, 0x12, Reception{-90, 1}), counting(255), 0,
         "49", "1", "lora", "0x00000001", "0", "lora sf=9 bw=62500 cr=4/6 rssi=-90 snr=0.25"},
        {"unheard", lora(4'000'000'000, 868'500'000, 250'000, 8, 7, 0x12, std::nullopt),
         counting(3), 2, "0", "0", "lora", "0x00000000", "0", "lora sf=8 bw=250000 cr=4/7 unheard"},
        // The header's SNR ends at +31.75 dB (and -32): the comment keeps the exact value.
        {"snr_above_the_field",
         lora(4'500'000'000, 470'000'000, 125'000, 9, 5, 0x12, Reception{-66, 204}), counting(5), 1,
         "73", "127", "lora", "0x00000001", "0",
         "lora sf=9 bw=125000 cr=4/5 rssi=-66 snr=51.00 header_snr=31.75"},
        {"snr_below_the_field",
         lora(4'600'000'000, 470'000'000, 125'000, 12, 5, 0x12, Reception{-150, -160}), counting(5),
         1, "0", "128", "lora", "0x00000001", "0",
         "lora sf=12 bw=125000 cr=4/5 rssi=-150 header_rssi=-139 snr=-40.00 header_snr=-32.00"},
        // The board's own packet at its antenna: its transmit power, outbound.
        {"own_packet",
         lora(5'000'000'000, 470'000'000, 125'000, 9, 5, 0x12, Reception{20, 0},
              Direction::Outbound),
         counting(5), 1, "159", "127", "lora", "0x00000002", "0",
         "lora sf=9 bw=125000 cr=4/5 sent power=20"},
        {"sent_with_a_failing_crc",
         lora(6'000'000'000, 470'000'000, 125'000, 9, 5, 0x12, Reception{-80, 40},
              Direction::Inbound, true),
         counting(5), 1, "59", "40", "lora", "0x00000001", "1",
         "lora sf=9 bw=125000 cr=4/5 rssi=-80 snr=10.00"},
        {"fsk", fsk, counting(20), 0, "", "", "fsk", "0x00000001", "0",
         "fsk bitrate=4800 fdev=5000 rssi=-70"},
        {"fsk_failing_crc", fsk_bad, counting(7), 0, "", "", "fsk", "0x00000001", "1",
         "fsk bitrate=4800 fdev=5000 rssi=-70"},
    };
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Two hex digits and the terminating null; a byte cannot need more.
    char buf[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::vector<std::vector<std::string>> tshark_fields(const std::string& path,
                                                    const std::vector<std::string>& fields) {
    // Payloads are ours, not LoRaWAN: keep the LoRaWAN dissector from claiming sync word
    // 0x34 so that every payload shows up as plain data.
    std::vector<std::string> argv = {"tshark", "-r",     path, "--disable-protocol", "lorawan",
                                     "-T",     "fields", "-E", "separator=|"};
    for (const std::string& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    const auto result = test_support::run_command(argv);
    // Not fatal, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failure the rows come back short, and the callers' size checks stop them.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        // Empty fields are kept, so "a||" gives three entries and the columns stay aligned for FSK
        // packets, which lack the LoRaTap fields. A bar inside a value would shift the columns;
        // none of the expected texts has one.
        for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
            row.push_back(line.substr(start, bar - start));
        }
        row.push_back(line.substr(start));
        rows.push_back(row);
    }
    return rows;
}

TEST(LoraTapHeader, VersionZeroLayoutBigEndian) {
    // The four frequency bytes all differ, so any wrong byte order shows. The RSSI of -139 is the
    // lowest the format holds and gives 0 in three places, and the SNR of -4 gives 0xFC.
    const AirPacket p = lora(0, 0x3366'CCDD, 250'000, 10, 5, 0x12, Reception{-139, -4});
    const std::string h = loratap_header(p);
    // The length is passed explicitly because the literal starts with a zero byte; without it the
    // string would be empty.
    const std::string want("\x00\x00\x00\x0f\x33\x66\xcc\xdd\x02\x0a\x00\x00\x00\xfc\x12", 15);
    EXPECT_EQ(h, want);
}

TEST(LoraTapHeader, RssiOutsideTheFormatIsClamped) {
    // Byte 10 is the packet RSSI. -150 + 139 = -11 is held at 0, and +140 + 139 = 279 at 255. The
    // cast is needed because a plain char may be signed, and 255 would then compare as -1.
    EXPECT_EQ(static_cast<std::uint8_t>(
                  loratap_header(lora(0, 1, 125'000, 7, 5, 0, Reception{-150, 0}))[10]),
              0);
    EXPECT_EQ(static_cast<std::uint8_t>(
                  loratap_header(lora(0, 1, 125'000, 7, 5, 0, Reception{+140, 0}))[10]),
              255);
}

class TsharkJudge : public testing::Test {
  protected:
    // Skipping in SetUp keeps the test bodies from running, so none of them has to check for
    // tshark itself.
    void SetUp() override {
        if (!test_support::on_path("tshark")) {
            GTEST_SKIP() << "tshark not installed (scripts/setup.sh installs it)";
        }
    }
    // Must stay declared before path_, whose initialiser calls it; members are initialised in
    // declaration order.
    test_support::TempDir dir_;
    std::string path_ = dir_.file("air.pcapng");
};

TEST_F(TsharkJudge, EveryFieldAndPayloadReadsBack) {
    std::vector<CaptureCase> table = cases();
    {
        // The block ends the writer's life before tshark opens the file, so this test reads a
        // finished capture.
        LoraTapWriter writer(path_, "board a's antenna");
        for (CaptureCase& c : table) {
            c.packet.payload = c.payload;
            writer.write(c.packet);
        }
        EXPECT_EQ(writer.packets(), table.size());
    }
    // The order of these names fixes the indexes r[0] to r[16] used below. A field added in the
    // middle shifts all later ones, and the expected count of 17 must follow.
    const auto rows = tshark_fields(
        path_, {"frame.time_epoch", "loratap.version", "loratap.header_length",
                "loratap.channel.frequency", "loratap.channel.bandwidth", "loratap.channel.sf",
                "loratap.rssi.packet", "loratap.rssi.max", "loratap.rssi.current",
                "loratap.rssi.snr", "loratap.syncword", "frame.comment", "data.data",
                "frame.interface_name", "frame.packet_flags_direction",
                "frame.packet_flags_crc_error", "frame.interface_description"});
    ASSERT_EQ(rows.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CaptureCase& c = table[i];
        const AirPacket& p = c.packet;
        const bool is_lora = p.modulation == Modulation::Lora;
        const auto& r = rows[i];
        ASSERT_EQ(r.size(), 17u) << c.name;
        char when[32];
        // Seconds and nanoseconds are printed as integers, since a double could not hold nine
        // decimals at epoch size; 1'000'000'123 becomes "1.000000123".
        std::snprintf(when, sizeof when, "%llu.%09llu",
                      static_cast<unsigned long long>(p.at / 1'000'000'000),
                      static_cast<unsigned long long>(p.at % 1'000'000'000));
        EXPECT_EQ(r[0], when) << c.name;
        EXPECT_EQ(r[1], is_lora ? "0" : "") << c.name;
        EXPECT_EQ(r[2], is_lora ? "15" : "") << c.name;
        EXPECT_EQ(r[3], is_lora ? std::to_string(p.frequency_hz) : "") << c.name;
        EXPECT_EQ(r[4], is_lora ? std::to_string(c.bandwidth_steps) : "") << c.name;
        EXPECT_EQ(r[5], is_lora ? std::to_string(p.spreading_factor) : "") << c.name;
        EXPECT_EQ(r[6], c.rssi_field) << c.name;
        // The format has three RSSI bytes and the writer has one level to report, so all three
        // must be equal; for FSK all three are empty.
        EXPECT_EQ(r[7], r[6]) << c.name;
        EXPECT_EQ(r[8], r[6]) << c.name;
        EXPECT_EQ(r[9], c.snr_field) << c.name;
        char sync[8];
        std::snprintf(sync, sizeof sync, "0x%02x", p.sync_word);
        EXPECT_EQ(r[10], is_lora ? sync : "") << c.name;
        EXPECT_EQ(r[11], c.comment) << c.name;
        EXPECT_EQ(r[12], hex(c.payload)) << c.name;
        EXPECT_EQ(r[13], c.interface) << c.name;
        EXPECT_EQ(r[14], c.direction) << c.name;
        EXPECT_EQ(r[15], c.crc_error) << c.name;
        // The two modulations go to separate interfaces, and the description given to the writer
        // ends up in the text of both.
        EXPECT_EQ(r[16], (is_lora ? "LoRa" : "FSK") + std::string(" packets at board a's antenna") +
                             (is_lora ? " (LoRaTap)" : " (payload bytes)"))
            << c.name;
    }
}

// What a person reading the capture with `tshark -V` sees for the board's own packet: its
// transmit power as the RSSI, and the packet sent.
TEST_F(TsharkJudge, OwnPacketReadsAsSentAtItsTransmitPower) {
    {
        LoraTapWriter writer(path_);
        AirPacket own =
            lora(0, 470'000'000, 125'000, 9, 5, 0x12, Reception{20, 0}, Direction::Outbound);
        writer.write(own);
    }
    const auto r = test_support::run_command({"tshark", "-r", path_, "-V"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Id 0 is expected because the LoRa interface is the first one in a file that holds only this
    // packet.
    EXPECT_NE(r.out.find("on interface lora, id 0 (outbound)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Packet: 20 dBm"), std::string::npos) << r.out;
}

TEST_F(TsharkJudge, CaptureIsValidAfterEachPacketWhileStillOpen) {
    LoraTapWriter writer(path_);
    const std::vector<std::uint8_t> payload = counting(5);
    for (int n = 1; n <= 3; ++n) {
        // Each packet gets its own time, 1 ms after the previous one.
        AirPacket p = lora(static_cast<Nanos>(n) * 1'000'000, 868'100'000, 125'000, 7, 5, 0x12,
                           Reception{-60, 20});
        p.payload = payload;
        // The writer stays open while tshark reads, so every write has to reach the file in full
        // before it returns. Data left in a buffer would give too few rows or a cut-off packet,
        // which tshark reports with a failing exit status.
        writer.write(p);
        // Read by tshark as a crash at this moment would leave it.
        const auto rows = tshark_fields(path_, {"frame.number", "data.data"});
        // Counts all the packets so far, so one that spoils an earlier packet is caught as well.
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(rows.back()[1], hex(payload));
    }
}

}  // namespace
}  // namespace sim::trace
