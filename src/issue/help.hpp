// The texts `tarn issue` prints for help: the family help, one verb's help (its lines of the family
// help, found by reading that text, and its accepted flags), and the two guides that agent sessions
// follow when they triage or work a backlog. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarn::issue {

std::string_view issue_family_help();
std::string issue_verb_help(std::string_view verb);
// "triage" or "work"; nothing for any other topic.
std::string_view issue_guide_text(std::string_view topic);

}  // namespace tarn::issue
