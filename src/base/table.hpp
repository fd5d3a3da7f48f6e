// The aligned text tables of command listings. Pure; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace tarn {

// The rows as aligned columns: the number of columns is that of the longest row, cells are padded
// to their column's width in characters (not bytes, so "été" is three wide), joined by two
// spaces, trailing blanks removed, one line per row. Empty for no rows. A header is just the first
// row.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace tarn
