// The one help text of `tarn collection` and `tarn creations`: both nouns, every verb with its
// flags, and the rules the collection service enforces. Printed whole, byte for byte.
#pragma once

#include <string_view>

namespace tarn::collection {

std::string_view collection_help_text();

}  // namespace tarn::collection
