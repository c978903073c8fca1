/*
 * Turns JSON scenario parts and --board descriptions into board specs, links and a path-loss
 * model, then into the plan a world is built from. Both input forms send their board settings
 * through apply_board_setting, so limits and messages agree; a JSON boot_at is the exception.
 * parse_world fills the Scenario, and world_plan reads it once it is complete, because names can
 * be checked against peers and boards only then. Explicit links go into the plan first, and
 * distances between positioned boards fill in pairs that no link names. Bad input is reported by
 * throwing InputError.
 */
#include "sim/scenario/world_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "sim/air/propagation.h"
#include "sim/scenario/text.h"

namespace sim::scenario {

using namespace detail;

namespace {

// Shown in the unknown-key message of parse_board_spec. The list is not derived from
// apply_board_setting, so a key added there has to be added here by hand.
constexpr std::string_view kBoardKeys = "name, boot_at, image, loss, ppm, seed, x, y, z";

// One key of a board description (--board or a scenario's "boards" entry). Returns false
// for a key that is not a board setting.
bool apply_board_setting(BoardSpec& board, const std::string& key, std::string_view value,
                         const std::string& what) {
    if (key == "name") {
        if (value.empty()) {
            throw InputError(what + ": empty name");
        }
        board.name = value;
    } else if (key == "boot_at") {
        try {
            board.boot_at = parse_duration(value);
        } catch (const InputError& e) {
            // parse_duration is given the text alone and cannot say which setting it came from, so
            // its message is rethrown with the setting's name in front.
            throw InputError(what + ": " + e.what());
        }
    } else if (key == "image") {
        if (value.empty()) {
            throw InputError(what + ": empty image path");
        }
        board.image = value;
    } else if (key == "loss") {
        board.path_loss_db = parse_real_in(value, 0.0, 300.0, what);
    } else if (key == "ppm") {
        board.crystal_ppm = parse_real_in(value, -100.0, 100.0, what);
    } else if (key == "seed") {
        board.seed = parse_seed(value, what);
    } else if (key == "x" || key == "y" || key == "z") {
        // (a radio on Earth: within 100,000 km of the origin is generous)
        if (!board.position) {
            // The first axis given creates the position at the origin and later ones overwrite
            // their own slot: x=5 alone yields {5, 0, 0}, and key[0] - 'x' maps x, y, z to 0, 1,
            // 2. Without an axis the position stays unset, and world_plan computes no distances
            // for the board.
            board.position = std::array<double, 3>{0.0, 0.0, 0.0};
        }
        (*board.position)[static_cast<std::size_t>(key[0] - 'x')] =
            parse_real_in(value, -1e8, 1e8, what);
    } else {
        return false;
    }
    return true;
}

// Reads one entry of "boards". Position and boot_at have JSON forms of their own; the other fields
// are turned into text and share the command-line path. The return value of apply_board_setting is
// not looked at, so the key list given to expect_object has to stay within what that function
// knows.
BoardSpec json_board(const Json& value, const std::string& what) {
    expect_object(value, what, {"name", "boot_at", "image", "loss", "ppm", "seed", "position"});
    if (!value.contains("name")) {
        throw InputError(what + ": missing \"name\"");
    }
    BoardSpec board;
    for (const auto& [key, field] : value.items()) {
        const std::string field_what = what + "." + key;
        if (key == "position") {
            if (!field.is_array() || field.size() < 2 || field.size() > 3) {
                throw InputError(field_what + ": expected [x, y] or [x, y, z] in metres");
            }
            // Elements are replayed as the keys x, y and z, which applies the same coordinate
            // range as on the command line. With two elements z is not set and keeps the 0.0 it
            // got when the position was created.
            for (std::size_t i = 0; i < field.size(); ++i) {
                apply_board_setting(board, std::string(1, static_cast<char>('x' + i)),
                                    scalar_text(field[i], field_what), field_what);
            }
        } else if (key == "boot_at") {
            board.boot_at = json_duration(field, field_what);
        } else {
            apply_board_setting(board, key, scalar_text(field, field_what), field_what);
        }
    }
    return board;
}

// Keys that are absent leave the defaults of PathLossModel in place.
PathLossModel json_path_loss(const Json& value) {
    expect_object(value, "path_loss", {"model", "exponent", "reference_m"});
    PathLossModel model;
    if (value.contains("model")) {
        const std::string name = scalar_text(value["model"], "path_loss.model");
        if (name == "free-space") {
            model.kind = PathLossModel::Kind::FreeSpace;
        } else if (name == "log-distance") {
            model.kind = PathLossModel::Kind::LogDistance;
        } else {
            throw InputError("path_loss.model: " + in_quotes(name) +
                             " is not free-space or log-distance");
        }
    }
    if (value.contains("exponent")) {
        model.exponent = parse_real_in(scalar_text(value["exponent"], "path_loss.exponent"), 1.0,
                                       8.0, "path_loss.exponent");
    }
    if (value.contains("reference_m")) {
        model.reference_m =
            parse_real_in(scalar_text(value["reference_m"], "path_loss.reference_m"), 0.001, 1e6,
                          "path_loss.reference_m");
    }
    // Tests the resulting kind rather than the "model" key, so a file that names no model is
    // judged by the default kind. It has to come after the model has been read.
    if (model.kind == PathLossModel::Kind::FreeSpace &&
        (value.contains("exponent") || value.contains("reference_m"))) {
        throw InputError("path_loss: exponent and reference_m belong to the log-distance model");
    }
    return model;
}

LinkLoss json_link_loss(const Json& value, const std::string& what) {
    expect_object(value, what, {"between", "loss"});
    // A missing key becomes a null value that fails the array test below, so one message covers
    // both missing and malformed names. The size is tested before the elements are indexed.
    const Json& between = value.contains("between") ? value["between"] : Json();
    if (!between.is_array() || between.size() != 2 || !between[0].is_string() ||
        !between[1].is_string()) {
        throw InputError(what + ".between: expected two radio names");
    }
    if (!value.contains("loss")) {
        throw InputError(what + ": missing \"loss\"");
    }
    LinkLoss link;
    link.a = between[0].get<std::string>();
    link.b = between[1].get<std::string>();
    // Whether the two names exist is left to world_plan, since the peers and boards they may refer
    // to are not known here.
    if (link.a == link.b) {
        throw InputError(what + ".between: a radio has no link to itself");
    }
    link.loss_db =
        parse_real_in(scalar_text(value["loss"], what + ".loss"), 0.0, 300.0, what + ".loss");
    return link;
}

}  // namespace

namespace detail {

void parse_world(const Json& root, Scenario& scenario) {
    if (root.contains("boards")) {
        const Json& boards = root["boards"];
        if (!boards.is_array() || boards.empty()) {
            throw InputError("boards: expected a non-empty array");
        }
        for (std::size_t i = 0; i < boards.size(); i++) {
            scenario.boards.push_back(json_board(boards[i], "boards[" + std::to_string(i) + "]"));
        }
    }
    if (root.contains("path_loss")) {
        scenario.path_loss = json_path_loss(root["path_loss"]);
    }
    if (root.contains("links")) {
        const Json& links = root["links"];
        if (!links.is_array()) {
            throw InputError("links: expected an array");
        }
        for (std::size_t i = 0; i < links.size(); i++) {
            scenario.links.push_back(json_link_loss(links[i], "links[" + std::to_string(i) + "]"));
        }
    }
    // Runs after "boards" has been read. An empty array was already refused, so no boards here
    // means that neither the file nor the caller's scenario supplied one.
    if (scenario.boards.empty() && (root.contains("path_loss") || root.contains("links"))) {
        throw InputError("path_loss and links describe a world of \"boards\"");
    }
}

}  // namespace detail

// Items are split at commas before their keys are read, so a value, such as an image path, cannot
// contain a comma in this form. A repeated key is refused by for_each_setting.
BoardSpec parse_board_spec(std::string_view spec) {
    const std::string where = described("--board", spec);
    BoardSpec board;
    for_each_setting(spec, where, "board",
                     [&](const std::string& key, std::string_view value, const std::string& what) {
                         if (!apply_board_setting(board, key, value, what)) {
                             throw InputError(where + ": unknown key " + in_quotes(key) +
                                              " (known: " + std::string(kBoardKeys) + ")");
                         }
                     });
    // An empty value after name= was refused while parsing, so an empty name here means the key
    // was not given.
    if (board.name.empty()) {
        throw InputError(where + ": needs name=");
    }
    return board;
}

WorldPlan world_plan(const Scenario& scenario) {
    WorldPlan plan;
    const BoardConfig common = board_config(scenario);
    plan.seed = common.seed;
    plan.until = common.until;
    plan.peers = common.peers;
    // Peers and boards share one set of names, because a link refers to either kind by name alone.
    std::set<std::string> names;
    for (const PeerConfig& peer : plan.peers) {
        names.insert(peer.name);
    }
    for (std::size_t i = 0; i < scenario.boards.size(); ++i) {
        const BoardSpec& spec = scenario.boards[i];
        if (!names.insert(spec.name).second) {
            throw InputError("boards: two radios are called " + in_quotes(spec.name));
        }
        WorldBoardConfig board;
        board.name = spec.name;
        board.power_on = spec.boot_at;
        // Each board starts from the scenario's common settings and overrides what its spec gives.
        // Peers are cleared from the copy because they belong to the world as a whole and are
        // already in plan.peers.
        board.config = common;
        board.config.peers.clear();
        // The default seed depends on the board's index: with a common seed of 7, three boards get
        // 7, 8 and 9. Giving the second its own seed leaves the others at 7 and 9, but reordering
        // boards changes their defaults.
        board.config.seed = spec.seed.value_or(common.seed + i);
        if (spec.path_loss_db) {
            board.config.board_path_loss_db = *spec.path_loss_db;
        }
        if (spec.crystal_ppm) {
            board.config.chip_crystal_ppm = spec.crystal_ppm;
        }
        // Boards and images grow together, so the same index in both lists means the same board.
        plan.boards.push_back(board);
        plan.images.push_back(spec.image);
    }
    std::set<std::pair<std::string, std::string>> given;
    for (const LinkLoss& link : scenario.links) {
        for (const std::string& name : {link.a, link.b}) {
            if (!names.contains(name)) {
                throw InputError("links: no radio is called " + in_quotes(name));
            }
        }
        // minmax puts the two names in sorted order, so a link from B to A and one from A to B
        // give the same key. The lookup for computed links below must order its names the same
        // way.
        given.insert(std::minmax(link.a, link.b));
        plan.links.push_back(link);
    }
    // Computed losses use the default link's frequency for all pairs, not a setting of the boards
    // concerned.
    const std::uint32_t frequency = default_link().frequency_hz;
    for (std::size_t i = 0; i < scenario.boards.size(); ++i) {
        // Starting at i + 1 visits each pair once and skips a board paired with itself: three
        // boards give 0-1, 0-2 and 1-2.
        for (std::size_t j = i + 1; j < scenario.boards.size(); ++j) {
            const BoardSpec& a = scenario.boards[i];
            const BoardSpec& b = scenario.boards[j];
            // An explicit link takes precedence over geometry, and a pair in which either board
            // lacks a position gets no computed link.
            if (!a.position || !b.position || given.contains(std::minmax(a.name, b.name))) {
                continue;
            }
            // Straight-line distance in metres: boards at (0, 0, 0) and (3, 4, 0) give 25 here and
            // 5 m after the square root.
            double squared = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                const double d = (*a.position)[k] - (*b.position)[k];
                squared += d * d;
            }
            plan.links.push_back(
                {a.name, b.name, path_loss_db(scenario.path_loss, std::sqrt(squared), frequency)});
        }
    }
    return plan;
}

}  // namespace sim::scenario
