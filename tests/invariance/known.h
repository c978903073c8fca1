// Cases of the invariance suite that change their result today because of a fault being
// mended elsewhere, each with its cause in one line. Such a case still runs: while it
// differs it is skipped with its cause (never passed silently); once it holds it fails
// until its line is removed here, so a mended fault flips it into a real check.
#pragma once

#include <map>
#include <string>

namespace invariance {

// Case name (as the test names it) -> why it differs today.
const std::map<std::string, std::string>& known_failing();

// Passes a case that held, skips a known one that still differs (naming its cause), and
// fails anything else: a case that differs and is not known, or a known one that holds.
// `report` says what differed.
void expect_holds(const std::string& name, bool held, const std::string& report);

}  // namespace invariance
