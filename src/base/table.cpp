/*
 * Measures the columns in one pass and writes the rows in a second, since no cell can be padded
 * before its column's widest is known.
 */
#include "base/table.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tarn {

std::string render_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (row.size() > widths.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], utf8_length(row[i]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i) line += "  ";
            line += row[i];
            // Never wraps below zero: the first pass made widths[i] at least this length.
            line.append(widths[i] - utf8_length(row[i]), ' ');
        }
        out += trim_end(line);
        out += '\n';
    }
    return out;
}

}  // namespace tarn
