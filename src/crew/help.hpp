// The help page of the `tarn feature` family (also `tarn crew`).
#pragma once

#include <string_view>

namespace tarn::crew {

extern const std::string_view FEATURE_HELP;

}  // namespace tarn::crew
