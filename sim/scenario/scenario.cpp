/*
 * Turns scenario JSON into a Scenario, and a Scenario into the configuration of one board.
 * load_scenario reads the file with a size bound and hands the text to parse_scenario, which
 * checks each setting but leaves a field unset when its key is missing. Only board_config replaces
 * unset fields with defaults, so until then an omitted setting can still be told from one given
 * with its default value.
 */
#include "sim/scenario/scenario.h"

#include <string>

#include "sim/scenario/bounded_read.h"
#include "sim/scenario/json_reader.h"
#include "sim/scenario/peers.h"
#include "sim/scenario/text.h"
#include "sim/scenario/world_plan.h"

namespace sim::scenario {

using namespace detail;

Scenario parse_scenario(std::string_view json_text) {
    const Json root = parse_json(json_text);
    expect_object(root, "scenario",
                  {"firmware", "until", "seed", "default_peer", "board", "peers", "boards",
                   "path_loss", "links"});
    Scenario scenario;
    // The boards, path_loss and links keys are admitted above but not read in this function;
    // parse_world gets the whole root.
    parse_world(root, scenario);
    if (root.contains("firmware")) {
        if (!root["firmware"].is_string()) {
            throw InputError("firmware: expected \"lora\" or \"fsk\"");
        }
        scenario.firmware = parse_firmware(root["firmware"].get<std::string>(), "firmware");
    }
    if (root.contains("seed")) {
        scenario.seed = parse_seed(scalar_text(root["seed"], "seed"), "seed");
    }
    if (root.contains("until")) {
        scenario.until = json_duration(root["until"], "until");
    }
    if (root.contains("default_peer")) {
        scenario.default_peer = json_bool(root["default_peer"], "default_peer");
    }
    if (root.contains("board")) {
        const Json& board = root["board"];
        expect_object(board, "board",
                      {"chip", "crystal_fail", "cal_stuck", "path_loss_db", "chip_version",
                       "tx_never_ends", "crystal_ppm"});
        if (board.contains("chip")) {
            if (!board["chip"].is_string()) {
                throw InputError(
                    "board.chip: expected \"ok\", \"absent\", \"miso-high\" or "
                    "\"held-in-reset\"");
            }
            scenario.chip_fault = parse_chip(board["chip"].get<std::string>(), "board.chip");
        }
        if (board.contains("crystal_fail")) {
            scenario.crystal_fail = json_bool(board["crystal_fail"], "board.crystal_fail");
        }
        if (board.contains("cal_stuck")) {
            scenario.cal_stuck = json_bool(board["cal_stuck"], "board.cal_stuck");
        }
        // The version is one register byte, so the one-byte parser for sync words serves here too:
        // 0x12 gives 18, and 256 is refused.
        if (board.contains("chip_version")) {
            scenario.chip_version = parse_sync_word(
                scalar_text(board["chip_version"], "board.chip_version"), "board.chip_version");
        }
        if (board.contains("tx_never_ends")) {
            scenario.tx_never_ends = json_bool(board["tx_never_ends"], "board.tx_never_ends");
        }
        if (board.contains("crystal_ppm")) {
            scenario.crystal_ppm =
                parse_real_in(scalar_text(board["crystal_ppm"], "board.crystal_ppm"), -100.0, 100.0,
                              "board.crystal_ppm");
        }
        if (board.contains("path_loss_db")) {
            scenario.board_path_loss_db =
                parse_real_in(scalar_text(board["path_loss_db"], "board.path_loss_db"), 0.0, 300.0,
                              "board.path_loss_db");
        }
    }
    if (root.contains("peers")) {
        const Json& peers = root["peers"];
        if (!peers.is_array()) {
            throw InputError("peers: expected an array");
        }
        for (std::size_t i = 0; i < peers.size(); i++) {
            // Error paths count from 0 like JSON arrays, but fallback names count from 1: the
            // first entry is peers[0] in a message and scenario-peer1 on the air. Each peer starts
            // from the built-in link and overrides only what it names.
            scenario.peers.push_back(json_peer(peers[i], "peers[" + std::to_string(i) + "]",
                                               default_link(),
                                               "scenario-peer" + std::to_string(i + 1)));
        }
    }
    return scenario;
}

// Reading and parsing are caught separately so that a read failure is blamed on the option and bad
// content on the file. Both leave as InputError.
Scenario load_scenario(const std::string& path) {
    std::string text;
    try {
        text = read_bounded(path, kMaxScenarioBytes);
    } catch (const std::runtime_error& e) {
        throw InputError("--scenario: " + std::string(e.what()));
    }
    try {
        return parse_scenario(text);
    } catch (const InputError& e) {
        throw InputError("scenario " + path + ": " + e.what());
    }
}

BoardConfig board_config(const Scenario& scenario) {
    BoardConfig board;
    board.until = scenario.until.value_or(kDefaultUntil);
    board.chip_fault = scenario.chip_fault.value_or(ChipFault::None);
    board.mcu.hse_fails = scenario.crystal_fail.value_or(false);
    board.calibration_never_ends = scenario.cal_stuck.value_or(false);
    // Seed and chip version fall back to the values BoardConfig itself starts with, so those
    // defaults are not repeated here.
    board.seed = scenario.seed.value_or(board.seed);
    board.chip_version = scenario.chip_version.value_or(board.chip_version);
    board.chip_tx_never_ends = scenario.tx_never_ends.value_or(false);
    // Passed on even when unset, so the board can tell no given offset from an offset of 0.
    board.chip_crystal_ppm = scenario.crystal_ppm;
    if (scenario.board_path_loss_db) {
        board.board_path_loss_db = *scenario.board_path_loss_db;
    }
    // Leaving default_peer out counts as true; only an explicit false drops the default peer. It
    // goes in before the scenario's own peers, whose file order is kept.
    if (scenario.default_peer.value_or(true)) {
        board.peers.push_back(default_peer());
    }
    board.peers.insert(board.peers.end(), scenario.peers.begin(), scenario.peers.end());
    return board;
}

}  // namespace sim::scenario
