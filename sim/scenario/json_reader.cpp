/*
 * Parses scenario text into a Json tree and checks the shape of single values in it. During the
 * parse a callback keeps a JsonPlace in step with the parser, so that a failure can be reported by
 * its place. Afterwards the other functions work on finished values, and the caller passes the
 * place as `what`, which they put in front of the message. Failures detected here leave as
 * InputError.
 */
#include "sim/scenario/json_reader.h"

#include <algorithm>
#include <sstream>

#include "sim/scenario/text.h"

namespace sim::scenario::detail {

namespace {

// Where the parser is in the document, as the other errors name a place
// ("peers[0].freq"): the keys and array indices down to the value being read.
class JsonPlace {
  public:
    bool follow(Json::parse_event_t event, const Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // One level per open container: an array counts its index from 0, an object waits
                // for its first key.
                levels_.push_back({event == Json::parse_event_t::array_start, {}, 0});
                break;
            case Json::parse_event_t::key:
                // A key occurs only inside an object, so there is a level to write to.
                levels_.back().key = parsed.get<std::string>();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                levels_.pop_back();
                // The closed container was itself an element of its parent, so the parent's index
                // moves on, after the pop.
                next_element();
                break;
            case Json::parse_event_t::value:
                next_element();
                break;
        }
        // Returning false would make the parser drop the value from the result.
        return true;
    }
    std::string text() const {
        std::string out;
        // For an object holding "peers", an array at index 0 and an object at "freq", this builds
        // "peers", then "[0]", then ".freq". An index moves on only after its element is complete,
        // so it still names the element that failed.
        for (const Level& level : levels_) {
            out += level.array ? "[" + std::to_string(level.index) + "]"
                               : (out.empty() ? "" : ".") + level.key;
        }
        return out.empty() ? "scenario" : out;
    }

  private:
    struct Level {
        bool array;
        std::string key;
        std::size_t index;
    };
    void next_element() {
        if (!levels_.empty() && levels_.back().array) {
            ++levels_.back().index;
        }
    }
    std::vector<Level> levels_;
};

}  // namespace

Json parse_json(std::string_view text) {
    // Declared outside the try block so that the handler can still read it; the lambda holds a
    // reference, so both see the same object.
    JsonPlace place;
    try {
        return Json::parse(text, [&place](int, Json::parse_event_t event, Json& parsed) {
            return place.follow(event, parsed);
        });
    } catch (const Json::parse_error& e) {
        // Must be caught before Json::exception, its base class. The library's message already
        // gives line and column, so no place is added.
        throw InputError(std::string("invalid JSON: ") + e.what());
    } catch (const Json::exception& e) {
        // A number beyond what a double holds (1e9999) is read before any key sees it.
        throw InputError(place.text() + ": " + e.what());
    }
}

std::string scalar_text(const Json& value, const std::string& what) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "true" : "false";
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return value.dump();
    }
    if (value.is_number_float()) {
        std::ostringstream out;
        // A double keeps 15 significant decimal digits, so 0.1 comes out as "0.1" without binary
        // rounding noise, while the stream's default of 6 would cut longer numbers.
        out.precision(15);
        out << value.get<double>();
        return out.str();
    }
    // Null, arrays and objects end up here.
    throw InputError(what + ": expected a string or a number, got " +
                     std::string(value.type_name()));
}

void expect_object(const Json& value, const std::string& what,
                   const std::vector<std::string_view>& keys) {
    if (!value.is_object()) {
        throw InputError(what + ": expected an object, got " + std::string(value.type_name()));
    }
    for (const auto& [key, unused] : value.items()) {
        // Stops at the first unknown key and lists the permitted ones. A missing key is not
        // noticed here.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            std::string known;
            for (std::string_view k : keys) {
                known += (known.empty() ? "" : ", ") + std::string(k);
            }
            throw InputError(what + ": unknown key " + in_quotes(key) + " (known: " + known + ")");
        }
    }
}

bool json_bool(const Json& value, const std::string& what) {
    // No conversion takes place: 1 and the string "true" are refused.
    if (!value.is_boolean()) {
        throw InputError(what + ": expected true or false");
    }
    return value.get<bool>();
}

Nanos json_duration(const Json& value, const std::string& what) {
    // A bare number is refused too, as it carries no unit.
    if (!value.is_string()) {
        throw InputError(what + ": expected a duration string such as \"5s\" or \"250ms\"");
    }
    try {
        return parse_duration(value.get<std::string>());
    } catch (const InputError& e) {
        // parse_duration is given only the text, so the place is added here.
        throw InputError(what + ": " + e.what());
    }
}

}  // namespace sim::scenario::detail
