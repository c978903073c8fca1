#include "invariance/transformations.h"

#include <algorithm>

namespace invariance {

namespace {

enum class Order : std::uint8_t { Reversed, Rotated };

template <typename T>
void reorder(std::vector<T>& items, Order order) {
    if (order == Order::Reversed) {
        std::reverse(items.begin(), items.end());
    } else if (!items.empty()) {
        std::rotate(items.begin(), items.begin() + 1, items.end());
    }
}

std::vector<nlohmann::json> array_of(const Run& run, const char* key) {
    if (!run.scenario.is_object() || !run.scenario.contains(key)) {
        return {};
    }
    return run.scenario[key].get<std::vector<nlohmann::json>>();
}

std::size_t longest_list(const Run& run) {
    return std::max({run.peers.size(), run.boards.size(), array_of(run, "peers").size(),
                     array_of(run, "boards").size()});
}

// The same peers and boards in another order. A board without a seed of its own takes the
// run's seed plus its place in the list (a documented default), so each keeps the seed it
// had: the names and seeds stay, only the order changes.
std::optional<Variant> listed(const Run& run, Order order) {
    if (longest_list(run) < (order == Order::Reversed ? 2u : 3u)) {
        return std::nullopt;  // nothing to reorder, or a rotation that is the reversal
    }
    Variant v{run, {}};
    const std::uint64_t seed = run_seed(run);
    std::vector<nlohmann::json> file_boards = array_of(run, "boards");
    for (std::size_t i = 0; i < file_boards.size(); ++i) {
        if (!file_boards[i].contains("seed")) {
            file_boards[i]["seed"] = seed + i;
        }
    }
    for (std::size_t j = 0; j < v.run.boards.size(); ++j) {
        if (v.run.boards[j].find("seed=") == std::string::npos) {
            v.run.boards[j] += ",seed=" + std::to_string(seed + file_boards.size() + j);
        }
    }
    std::vector<nlohmann::json> file_peers = array_of(run, "peers");
    reorder(file_peers, order);
    reorder(file_boards, order);
    reorder(v.run.peers, order);
    reorder(v.run.boards, order);
    if (!file_peers.empty()) {
        v.run.scenario["peers"] = file_peers;
    }
    if (!file_boards.empty()) {
        v.run.scenario["boards"] = file_boards;
    }
    return v;
}

bool emulated(const Run& run) {
    return run.firmware != Firmware::Host && !is_world(run);
}

// Whether the program has an option (it may come with another branch).
std::optional<std::string> needs_option(const std::string& option) {
    if (program_help().find(option) == std::string::npos) {
        return "the program has no " + option + " yet (its --help does not list it)";
    }
    return std::nullopt;
}

// Every emulated core stopped and resumed every k instructions. Worlds too where
// `worlds` (their boards' cores are also stopped at every step's end); stopping after every
// instruction or two costs a world's emulated boards too much for the suite.
Transformation pause_every(const char* name, std::string k, bool worlds) {
    return Transformation{name,
                          [k, worlds](const Run& run) -> std::optional<Variant> {
                              const bool applies =
                                  is_world(run) ? worlds && emulates(run) : emulated(run);
                              if (!applies || !run.short_run) {
                                  return std::nullopt;
                              }
                              return Variant{run, {"--emu-pause-every", k}};
                          },
                          Compare::WorkAside, [] { return needs_option("--emu-pause-every"); }};
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The emulator's figures ("loraprobe-sim: stack: ... bytes used (high-water mark), 2882 M
// cycles, 31 M instructions emulated") without the last one.
std::string without_work(const std::string& line) {
    static const std::string kWork = " M instructions emulated";
    const std::size_t figure = line.rfind(", ");
    if (!line.ends_with(kWork) || figure == std::string::npos) {
        return line;
    }
    return line.substr(0, figure);
}

// A world of one names its board where a single board has no name, as documented: every
// console line starts with "[solo] ", a board's file has the name before its extension
// (spi.solo.jsonl), the air log calls its transmissions the board's by name ("sender":
// "solo" for "board"), and its summary line names it; a world's summary has no emulator
// figures line. Those are undone here, nothing else.
Outcome undo_world_naming(Outcome world) {
    const std::string prefix = std::string("[") + kSoloBoard + "] ";
    std::string console;
    bool line_start = true;
    for (std::size_t i = 0; i < world.console.size(); ++i) {
        if (line_start && world.console.compare(i, prefix.size(), prefix) == 0) {
            i += prefix.size();
            if (i >= world.console.size()) {
                break;
            }
        }
        console += world.console[i];
        line_start = world.console[i] == '\n';
    }
    world.console = console;
    std::map<std::string, std::string> files;
    for (auto& [name, bytes] : world.files) {
        files[replace_all(name, std::string(".") + kSoloBoard + ".", ".")] = replace_all(
            bytes, std::string("\"sender\":\"") + kSoloBoard + "\"", "\"sender\":\"board\"");
    }
    world.files = files;
    for (std::string& line : world.err) {
        line = replace_all(line, "loraprobe-sim: " + prefix, "loraprobe-sim: ");
    }
    return world;
}

std::vector<std::string> without_figures(std::vector<std::string> lines) {
    std::erase_if(lines,
                  [](const std::string& l) { return l.starts_with("loraprobe-sim: stack: "); });
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\n";
    }
    return text;
}

}  // namespace

const std::vector<Transformation>& transformations() {
    static const std::vector<Transformation> table = {
        {"reversed", [](const Run& r) { return listed(r, Order::Reversed); }, Compare::Everything},
        {"rotated", [](const Run& r) { return listed(r, Order::Rotated); }, Compare::Everything},
        {"no_skip",
         [](const Run& r) -> std::optional<Variant> {
             // Stepping 18 h tick by tick takes hours; an image's seconds, minutes; a
             // world's boards, a step of the world per tick (the world's own suite
             // compares its steps at the code's and the radios' pace).
             if (!r.short_run || !r.steppable || is_world(r)) {
                 return std::nullopt;
             }
             return Variant{r, {"--no-skip"}};
         },
         Compare::WorkAside, [] { return needs_option("--no-skip"); }},
        {"world_of_one",
         [](const Run& r) -> std::optional<Variant> {
             if (is_world(r)) {
                 return std::nullopt;
             }
             Variant v{r, {}};
             v.run.boards = {std::string("name=") + kSoloBoard};
             return v;
         },
         Compare::WorldOfOne},
        {"host_vs_image",
         [](const Run& r) -> std::optional<Variant> {
             if (r.firmware != Firmware::Host || is_world(r)) {
                 return std::nullopt;
             }
             Variant v{r, {}};
             v.run.firmware = Firmware::Image;
             return v;
         },
         Compare::Console},
        {"realtime",
         [](const Run& r) -> std::optional<Variant> {
             // Pacing is for one board; 18 h even at 1000 times real time is a minute.
             if (is_world(r) || !r.short_run) {
                 return std::nullopt;
             }
             return Variant{r, {"--realtime=1000"}};
         },
         Compare::Everything},
        pause_every("pause_every_1", "1", false),
        pause_every("pause_every_2", "2", false),
        pause_every("pause_every_3", "3", false),
        pause_every("pause_every_7", "7", true),
        pause_every("pause_every_10000", "10000", true),
        pause_every("pause_every_random", "100:7", true),
    };
    return table;
}

std::vector<std::string> differences(const Outcome& plain, const Outcome& changed, Compare compare,
                                     bool world) {
    Outcome a = plain;
    Outcome b = compare == Compare::WorldOfOne ? undo_world_naming(changed) : changed;
    std::vector<std::string> found;
    const auto check = [&found](const std::string& what, const std::string& x,
                                const std::string& y) {
        if (std::string d = first_difference(what, x, y); !d.empty()) {
            found.push_back(d);
        }
    };
    check("console", a.console, b.console);
    if (compare == Compare::Console) {
        return found;
    }
    if (a.status != b.status) {
        found.push_back("exit status " + std::to_string(a.status) + " became " +
                        std::to_string(b.status));
    }
    if (a.end_time != b.end_time) {
        found.push_back("virtual end time " + a.end_time + " became " + b.end_time);
    }
    for (const auto& [name, bytes] : a.files) {
        const auto it = b.files.find(name);
        check(name, bytes, it != b.files.end() ? it->second : "(missing)");
    }
    for (const auto& [name, bytes] : b.files) {
        if (!a.files.contains(name)) {
            found.push_back(name + ": not written by the plain run");
        }
    }
    if (compare == Compare::WorkAside) {
        std::transform(a.err.begin(), a.err.end(), a.err.begin(), without_work);
        std::transform(b.err.begin(), b.err.end(), b.err.begin(), without_work);
    }
    if (compare == Compare::WorldOfOne) {
        a.err = without_figures(a.err);
    }
    if (world) {
        // One summary line per board, in the order the boards are listed.
        std::sort(a.err.begin(), a.err.end());
        std::sort(b.err.begin(), b.err.end());
    }
    check("stderr", joined(a.err), joined(b.err));
    return found;
}

}  // namespace invariance
