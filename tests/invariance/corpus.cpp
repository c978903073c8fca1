#include "invariance/corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace invariance {

namespace {

// Seconds with the digits a duration key takes ("1.234567s"): odd instants, not round ones.
std::string seconds(std::uint64_t micros) {
    std::ostringstream s;
    s << micros / 1'000'000 << '.';
    const std::string frac = std::to_string(1'000'000 + micros % 1'000'000).substr(1);
    s << frac << 's';
    return s.str();
}

// splitmix64: small, and the same numbers on every platform (the standard distributions
// are not).
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // In [lo, hi].
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    bool chance(unsigned percent) { return next() % 100 < percent; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[next() % N];
    }

  private:
    std::uint64_t state_;
};

std::string hex_bytes(Random& random, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned>(random.next() & 0xFF);
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

// One tenth of a ppm, within the +-5 ppm a crystal is drawn from.
double ppm(Random& random) {
    return static_cast<double>(random.between(-50, 50)) / 10.0;
}

nlohmann::json lora_peer(Random& random, const std::string& name, std::uint64_t until_us) {
    nlohmann::json peer = {{"name", name}, {"ppm", ppm(random)}};
    // Mostly on the board's link (heard, and colliding with what else is on the air); now
    // and then another spreading factor or channel (not heard, but interfering or not).
    static constexpr int kSf[] = {9, 9, 9, 9, 7, 12};
    if (const int sf = random.pick(kSf); sf != 9) {
        peer["sf"] = sf;
    }
    if (random.chance(10)) {
        peer["freq"] = "470.2M";
    }
    peer["power"] = random.between(2, 17);
    // From a strong signal down to around the sensitivity (SF9, 125 kHz: about -126 dBm).
    peer["loss"] = random.between(60, 140);
    if (random.chance(30)) {
        peer["echo"] = true;
        peer["echo_delay"] = std::to_string(random.between(20, 900)) + "ms";
    }
    nlohmann::json sends = nlohmann::json::array();
    const auto count = random.between(0, 3);
    for (std::int64_t i = 0; i < count; ++i) {
        nlohmann::json send = {
            {"at", seconds(static_cast<std::uint64_t>(
                       random.between(100'000, static_cast<std::int64_t>(until_us) - 100'000)))},
            {"hex", hex_bytes(random, static_cast<std::size_t>(random.between(1, 40)))}};
        if (random.chance(10)) {
            send["bad_crc"] = true;
        }
        sends.push_back(send);
    }
    if (!sends.empty()) {
        peer["sends"] = sends;
    }
    return peer;
}

// FSK peers on the FSK link test's first channels (470 and 472 MHz, 1.2 kb/s) or off them.
nlohmann::json fsk_peer(Random& random, const std::string& name, std::uint64_t until_us) {
    static constexpr const char* kFreq[] = {"470M", "472M", "474M"};
    static constexpr const char* kFormat[] = {"variable", "fixed"};
    static constexpr const char* kBitrate[] = {"1.2k", "1.2k", "4.8k"};
    nlohmann::json peer = {{"name", name},
                           {"modem", "fsk"},
                           {"ppm", ppm(random)},
                           {"freq", random.pick(kFreq)},
                           {"bitrate", random.pick(kBitrate)},
                           {"fdev", "5k"},
                           {"format", random.pick(kFormat)},
                           {"preamble", 5},
                           {"power", random.between(2, 17)},
                           {"loss", random.between(60, 120)}};
    if (random.chance(60)) {
        peer["echo"] = true;
        peer["echo_delay"] = std::to_string(random.between(20, 200)) + "ms";
    }
    if (random.chance(40)) {
        peer["sends"] = {
            {{"at", seconds(static_cast<std::uint64_t>(
                        random.between(100'000, static_cast<std::int64_t>(until_us) - 100'000)))},
             {"hex", hex_bytes(random, static_cast<std::size_t>(random.between(1, 64)))}}};
    }
    return peer;
}

std::string scenario_dir() {
    return LORAPROBE_SCENARIO_DIR;
}

Run from_file(const std::filesystem::path& path, Firmware firmware) {
    std::ifstream in(path);
    Run run;
    run.scenario = nlohmann::json::parse(in);
    run.firmware = firmware;
    std::string name = path.stem().string();
    std::replace(name.begin(), name.end(), '-', '_');
    run.name = name + (firmware == Firmware::Host ? "_host" : "_image");
    // The one long scenario: an 18 h carrier.
    run.short_run = run.scenario.value("until", std::string("30s")).find('h') == std::string::npos;
    run.steppable = firmware == Firmware::Host || run.scenario.value("until", "") == "5s";
    return run;
}

}  // namespace

bool is_world(const Run& run) {
    return !run.boards.empty() || (run.scenario.is_object() && run.scenario.contains("boards"));
}

bool emulates(const Run& run) {
    return run.firmware != Firmware::Host ||
           run.scenario.dump().find(".elf") != std::string::npos ||
           std::any_of(run.boards.begin(), run.boards.end(),
                       [](const std::string& b) { return b.find("image=") != std::string::npos; });
}

std::uint64_t run_seed(const Run& run) {
    const auto option = std::find(run.options.begin(), run.options.end(), "--seed");
    if (option != run.options.end() && option + 1 != run.options.end()) {
        return std::stoull(*(option + 1));
    }
    if (run.scenario.is_object() && run.scenario.contains("seed")) {
        return run.scenario["seed"].get<std::uint64_t>();
    }
    return 1;
}

std::vector<Run> corpus() {
    std::vector<Run> runs;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(scenario_dir())) {
        if (entry.path().extension() == ".json" && entry.path().stem() != "default") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const Run host = from_file(file, Firmware::Host);
        if (host.scenario.value("firmware", std::string("lora")) == "fsk") {
            // The FSK link test has no host build: the file itself asks for its image. Its
            // 40 s of busy links (87 M instructions) cost a world of one minutes: its first
            // 12 s (the 1200 b/s links) serve, still too long to stop at every instruction
            // or to pace.
            Run run = from_file(file, Firmware::FskImage);
            run.options = {"--until", "12s"};
            run.short_run = false;
            runs.push_back(run);
            continue;
        }
        runs.push_back(host);
        runs.push_back(from_file(file, Firmware::Image));
    }

    // The default run's echo peer with two more on the command line, one of them echoing.
    for (const Firmware firmware : {Firmware::Host, Firmware::Image}) {
        Run run;
        run.name = firmware == Firmware::Host ? "peers_on_the_command_line_host"
                                              : "peers_on_the_command_line_image";
        run.firmware = firmware;
        run.peers = {"name=early,at=1.3s,payload=first,ppm=1.5",
                     "name=late,at=6.25s,hex=00ff00ff,loss=95,power=10,ppm=-2",
                     "name=mirror,echo=on,echo_delay=150ms,ppm=0.5"};
        run.options = {"--until", "12s", "--seed", "5"};
        run.steppable = firmware == Firmware::Host;
        runs.push_back(run);
    }

    // The FSK link test image with an echoing peer on each of its first two channels and
    // one off them; a LoRa peer on the same carrier sends into it.
    {
        Run run;
        run.name = "fsk_links_image";
        run.firmware = Firmware::FskImage;
        run.peers = {
            "name=link0,modem=fsk,freq=470M,bitrate=1.2k,fdev=5k,format=variable,preamble=5,"
            "echo=on,echo_delay=20ms,ppm=0.7",
            "name=link1,modem=fsk,freq=472M,bitrate=1.2k,fdev=5k,format=fixed,preamble=5,"
            "echo=on,echo_delay=20ms,ppm=-1.1",
            "name=stray,modem=fsk,freq=476M,bitrate=4.8k,fdev=5k,echo=on,ppm=2",
            "name=lora,at=1.5s,payload=lora into fsk,ppm=0"};
        run.options = {"--no-default-peer", "--until", "8s"};
        run.steppable = false;
        runs.push_back(run);
    }

    // Boards on one air given on the command line: host and emulated side by side, powered
    // up at odd times, with the echo peer and a peer of their own.
    {
        Run run;
        run.name = "boards_on_the_command_line";
        run.boards = {"name=h1,boot_at=0.013709s,seed=11,ppm=1",
                      "name=e1,boot_at=0.9s,image=" LORAPROBE_TARGET_ELF ",seed=12,ppm=-1.5",
                      "name=h2,boot_at=2.345678s,seed=13,ppm=0.25,loss=85"};
        run.peers = {"name=p,at=3.1s,payload=to all boards,ppm=0.3"};
        run.options = {"--until", "8s"};
        run.steppable = false;  // its emulated board
        runs.push_back(run);
    }

    // Two packets that start at the same instant on the board's link, one 20 dB stronger:
    // the board must take the stronger whatever the order the peers are listed in.
    {
        Run run;
        run.name = "same_instant_collision";
        run.peers = {"name=strong,at=2.5s,payload=strong,loss=70,ppm=0",
                     "name=weak,at=2.5s,payload=weak,loss=90,ppm=0"};
        run.options = {"--no-default-peer", "--until", "4s"};
        runs.push_back(run);
    }

    // Peers whose crystal errors are left to the run's generator.
    {
        Run run;
        run.name = "drawn_crystal_errors";
        run.scenario = {
            {"until", "6s"},
            {"default_peer", false},
            {"peers",
             {{{"name", "near"}, {"sends", {{{"at", "1s"}, {"payload", "near"}}}}},
              {{"name", "far"}, {"loss", 138}, {"sends", {{{"at", "2s"}, {"payload", "far"}}}}},
              {{"name", "echo"}, {"echo", true}}}}};
        runs.push_back(run);
    }

    for (const std::uint64_t seed : generated_seeds()) {
        runs.push_back(generated(seed));
    }
    return runs;
}

Run generated(std::uint64_t seed) {
    Random random(seed);
    Run run;
    run.name = "generated_" + std::to_string(seed);
    const auto until_us = static_cast<std::uint64_t>(random.between(3'000'000, 9'000'000));
    run.scenario = {{"until", seconds(until_us)}, {"seed", seed}};
    if (random.chance(50)) {
        run.scenario["default_peer"] = false;
    }
    static constexpr Firmware kFirmware[] = {Firmware::Host, Firmware::Image, Firmware::FskImage};
    run.firmware = random.pick(kFirmware);
    run.steppable = run.firmware == Firmware::Host;
    if (random.chance(30)) {
        run.scenario["board"] = {{"crystal_ppm", ppm(random)}};
    }

    nlohmann::json peers = nlohmann::json::array();
    const auto count = random.between(1, 4);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string name = "g" + std::to_string(i);
        peers.push_back(random.chance(25) ? fsk_peer(random, name, until_us)
                                          : lora_peer(random, name, until_us));
    }
    // A packet that overlaps another one on the air, a few milliseconds after it (packets
    // that start at the very same instant are a case of their own).
    if (random.chance(60)) {
        nlohmann::json overlap = lora_peer(random, "overlap", until_us);
        const auto at = static_cast<std::uint64_t>(
            random.between(200'000, static_cast<std::int64_t>(until_us) - 200'000));
        overlap["sends"] = {{{"at", seconds(at)}, {"hex", hex_bytes(random, 12)}}};
        nlohmann::json first = lora_peer(random, "first", until_us);
        first["sends"] = {
            {{"at", seconds(at - static_cast<std::uint64_t>(random.between(1'000, 60'000)))},
             {"hex", hex_bytes(random, 12)}}};
        peers.push_back(first);
        peers.push_back(overlap);
    }
    run.scenario["peers"] = peers;

    // Now and then a world: two or three boards of their own seeds and crystals, powered up
    // at odd times, host builds and images mixed.
    if (random.chance(30)) {
        nlohmann::json boards = nlohmann::json::array();
        const auto n = random.between(2, 3);
        for (std::int64_t i = 0; i < n; ++i) {
            nlohmann::json board = {
                {"name", "b" + std::to_string(i)},
                {"boot_at", seconds(static_cast<std::uint64_t>(random.between(0, 1'500'000)))},
                {"seed", random.between(1, 1000)},
                {"ppm", ppm(random)}};
            if (random.chance(50)) {
                board["image"] = LORAPROBE_TARGET_ELF;
                run.steppable = false;
            }
            boards.push_back(board);
        }
        run.scenario["boards"] = boards;
        // The FSK image talks to FSK peers only; a world of it would show little.
        if (run.firmware == Firmware::FskImage) {
            run.firmware = Firmware::Host;
        }
    }
    return run;
}

std::vector<std::uint64_t> generated_seeds() {
    constexpr std::uint64_t kDefaultCount = 3;
    std::uint64_t count = kDefaultCount;
    if (const char* text = std::getenv("LORAPROBE_INVARIANCE_SEEDS"); text != nullptr) {
        count = std::strtoull(text, nullptr, 10);
    }
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t s = 1; s <= count; ++s) {
        seeds.push_back(s);
    }
    return seeds;
}

}  // namespace invariance
