// `tarn skills`: lists, removes, syncs and reports the skills installed on this computer. The
// library verbs (find, install) are not in this build yet and say so; `publish` is refused with
// where publishing really goes. Prints to standard output; the error is the message the front end
// prints. No state; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::skills {

std::string_view skills_usage_text();

Result<void> skills_command(std::vector<std::string> words);

}  // namespace tarn::skills
