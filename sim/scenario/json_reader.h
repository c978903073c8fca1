// Reading a scenario's JSON: errors that name the place in the document ("peers[0].freq")
// and the shapes every part of a scenario is read with. Internal to the scenario library.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario::detail {

using Json = nlohmann::json;

// Parses `text`; a syntax error or an out-of-range number names where it is.
Json parse_json(std::string_view text);
// A string, boolean or number as the text a description would give for it.
std::string scalar_text(const Json& value, const std::string& what);
// `value` is an object whose keys are all in `keys`.
void expect_object(const Json& value, const std::string& what,
                   const std::vector<std::string_view>& keys);
bool json_bool(const Json& value, const std::string& what);
Nanos json_duration(const Json& value, const std::string& what);

}  // namespace sim::scenario::detail
