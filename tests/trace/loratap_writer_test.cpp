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
    // What Wireshark must read back: bandwidth in 125 kHz steps and the comment.
    int bandwidth_steps;
    std::string comment;
};

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return bytes;
}

AirPacket lora(Nanos at, std::uint32_t hz, std::uint32_t bw, std::uint8_t sf, std::uint8_t cr,
               std::uint8_t sync, std::optional<Reception> rx) {
    return {.at = at,
            .modulation = Modulation::Lora,
            .frequency_hz = hz,
            .bandwidth_hz = bw,
            .spreading_factor = sf,
            .coding_rate = cr,
            .sync_word = sync,
            .reception = rx};
}

std::vector<CaptureCase> cases() {
    AirPacket fsk{.at = 9'000'000'000,
                  .modulation = Modulation::Fsk,
                  .frequency_hz = 868'300'000,
                  .bitrate = 4'800,
                  .frequency_deviation_hz = 5'000,
                  .reception = Reception{-70, 0}};
    return {
        {"private_sf7",
         lora(1'000'000'123, 868'100'000, 125'000, 7, 5, 0x12, Reception{-45, 38}),
         {'P', 'I', 'N', 'G'},
         1,
         "lora sf=7 bw=125000 cr=4/5 rssi=-45 snr=9.50"},
        {"public_sf12_below_noise",
         lora(2'500'000'000, 915'000'000, 500'000, 12, 8, 0x34, Reception{-128, -57}), counting(16),
         4, "lora sf=12 bw=500000 cr=4/8 rssi=-128 snr=-14.25"},
        {"narrow_band_exact_in_comment",
         lora(3'000'000'000, 433'175'000, 62'500, 9, 6, 0x12, Reception{-90, 1}), counting(255), 0,
         "lora sf=9 bw=62500 cr=4/6 rssi=-90 snr=0.25"},
        {"unheard", lora(4'000'000'000, 868'500'000, 250'000, 8, 7, 0x12, std::nullopt),
         counting(3), 2, "lora sf=8 bw=250000 cr=4/7 unheard"},
        {"fsk", fsk, counting(20), 0, "fsk bitrate=4800 fdev=5000 rssi=-70"},
    };
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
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
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
            row.push_back(line.substr(start, bar - start));
        }
        row.push_back(line.substr(start));
        rows.push_back(row);
    }
    return rows;
}

TEST(LoraTapHeader, VersionZeroLayoutBigEndian) {
    const AirPacket p = lora(0, 0x3366'CCDD, 250'000, 10, 5, 0x12, Reception{-139, -4});
    const std::string h = loratap_header(p);
    const std::string want("\x00\x00\x00\x0f\x33\x66\xcc\xdd\x02\x0a\x00\x00\x00\xfc\x12", 15);
    EXPECT_EQ(h, want);
}

TEST(LoraTapHeader, RssiOutsideTheFormatIsClamped) {
    EXPECT_EQ(static_cast<std::uint8_t>(
                  loratap_header(lora(0, 1, 125'000, 7, 5, 0, Reception{-150, 0}))[10]),
              0);
    EXPECT_EQ(static_cast<std::uint8_t>(
                  loratap_header(lora(0, 1, 125'000, 7, 5, 0, Reception{+140, 0}))[10]),
              255);
}

class TsharkJudge : public testing::Test {
  protected:
    void SetUp() override {
        if (!test_support::on_path("tshark")) {
            GTEST_SKIP() << "tshark not installed (scripts/setup.sh installs it)";
        }
    }
    test_support::TempDir dir_;
    std::string path_ = dir_.file("air.pcapng");
};

TEST_F(TsharkJudge, EveryFieldAndPayloadReadsBack) {
    std::vector<CaptureCase> table = cases();
    {
        LoraTapWriter writer(path_);
        for (CaptureCase& c : table) {
            c.packet.payload = c.payload;
            writer.write(c.packet);
        }
        EXPECT_EQ(writer.packets(), table.size());
    }
    const auto rows = tshark_fields(
        path_, {"frame.time_epoch", "loratap.version", "loratap.header_length",
                "loratap.channel.frequency", "loratap.channel.bandwidth", "loratap.channel.sf",
                "loratap.rssi.packet", "loratap.rssi.max", "loratap.rssi.current",
                "loratap.rssi.snr", "loratap.syncword", "frame.comment", "data.data"});
    ASSERT_EQ(rows.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CaptureCase& c = table[i];
        const AirPacket& p = c.packet;
        const bool is_lora = p.modulation == Modulation::Lora;
        const auto& r = rows[i];
        ASSERT_EQ(r.size(), 13u) << c.name;
        char when[32];
        std::snprintf(when, sizeof when, "%llu.%09llu",
                      static_cast<unsigned long long>(p.at / 1'000'000'000),
                      static_cast<unsigned long long>(p.at % 1'000'000'000));
        EXPECT_EQ(r[0], when) << c.name;
        EXPECT_EQ(r[1], "0") << c.name;
        EXPECT_EQ(r[2], "15") << c.name;
        EXPECT_EQ(r[3], std::to_string(p.frequency_hz)) << c.name;
        EXPECT_EQ(r[4], std::to_string(c.bandwidth_steps)) << c.name;
        EXPECT_EQ(r[5], std::to_string(is_lora ? p.spreading_factor : 0)) << c.name;
        const int rssi = p.reception ? std::stoi(r[6]) - 139 : 0;
        EXPECT_EQ(rssi, p.reception ? p.reception->rssi_dbm : 0) << c.name;
        EXPECT_EQ(r[7], r[6]) << c.name;
        EXPECT_EQ(r[8], r[6]) << c.name;
        const int snr = static_cast<std::int8_t>(std::stoi(r[9]));
        EXPECT_EQ(snr, p.reception && is_lora ? p.reception->snr_quarter_db : 0) << c.name;
        char sync[8];
        std::snprintf(sync, sizeof sync, "0x%02x", is_lora ? p.sync_word : 0);
        EXPECT_EQ(r[10], sync) << c.name;
        EXPECT_EQ(r[11], c.comment) << c.name;
        EXPECT_EQ(r[12], hex(c.payload)) << c.name;
    }
}

TEST_F(TsharkJudge, CaptureIsValidAfterEachPacketWhileStillOpen) {
    LoraTapWriter writer(path_);
    const std::vector<std::uint8_t> payload = counting(5);
    for (int n = 1; n <= 3; ++n) {
        AirPacket p = lora(static_cast<Nanos>(n) * 1'000'000, 868'100'000, 125'000, 7, 5, 0x12,
                           Reception{-60, 20});
        p.payload = payload;
        writer.write(p);
        // Read by tshark as a crash at this moment would leave it.
        const auto rows = tshark_fields(path_, {"frame.number", "data.data"});
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(rows.back()[1], hex(payload));
    }
}

}  // namespace
}  // namespace sim::trace
