/*
 * Renders artifact JSON as text for the terminal, keeping no state between calls. Small readers in
 * the unnamed namespace each look up one value and supply a default when none is found, so a
 * sparse record still renders. The table builders collect rows of strings and hand them to
 * `render_table`, while the summary appends labelled lines one after another. Byte counts in the
 * quota table go through `format_bytes`; the file table prints its sizes as plain numbers.
 */
#include "collection/artifact/views.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/table.hpp"
#include "base/text.hpp"

namespace tarn::collection {

namespace {

// Only the value found in the record is escaped. The fallback is returned as given, so pass a
// literal here, not text from a reply.
std::string text_or(const Json& j, std::string_view key, std::string_view fallback) {
    auto value = json_str(j, key);
    return value ? terminal_safe(*value) : std::string(fallback);
}

uint64_t count_of(const Json& j, std::string_view key) { return json_u64(j, key).value_or(0); }

size_t length_of(const Json& j, std::string_view key) {
    const Json* list = json_arr(j, key);
    return list ? list->size() : 0;
}

// A record without a `config` object and one whose flag is missing both count as no collection.
bool is_collection(const Json& record) {
    const Json* config = json_obj(record, "config");
    return config && json_bool(*config, "is_collection").value_or(false);
}

double number_of(const Json& j, std::string_view key) { return json_f64(j, key).value_or(0.0); }

// Truncated toward zero; NaN is 0 and values beyond 64 bits stop at its ends.
int64_t whole(double value) {
    // The three tests come before the cast because converting NaN or an out-of-range double to an
    // integer is undefined in C++.
    if (std::isnan(value)) return 0;
    // The bound lies a little under 2^63 (about 9.223e18), so a value such as 9.21e18 already
    // becomes the maximum.
    if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace

std::string format_bytes(double bytes) {
    if (std::isnan(bytes) || std::isinf(bytes) || bytes < 0) return "-";
    // The cast drops the fraction: 1023.9 prints as "1023 B".
    if (bytes < 1024) return fmt::format("{} B", static_cast<uint64_t>(bytes));
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    // This first division matches unit 0, KiB. 1536 becomes 1.50 KiB; 1048576 becomes 1024 here,
    // goes round the loop once and prints as 1.00 MiB.
    bytes /= 1024;
    // The second condition keeps `unit` inside the array, so 5 PiB prints as 5120.00 TiB.
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    return fmt::format("{:.2f} {}", bytes, kUnits[unit]);
}

std::string file_table_text(const Json& files) {
    // The header is an ordinary first row, so input that is not an array still gives a table with
    // its headings.
    std::vector<std::vector<std::string>> rows{{"PATH", "SIZE", "ETAG"}};
    if (files.is_array())
        for (const Json& entry : files)
            rows.push_back({text_or(entry, "path", ""), std::to_string(count_of(entry, "size")), text_or(entry, "etag", "-")});
    return render_table(rows);
}

std::string artifact_summary_text(const Json& record) {
    std::string out;
    out += fmt::format("ID:         {}\n", text_or(record, "id", "-"));
    out += fmt::format("Alias:      {}\n", text_or(record, "alias", "-"));
    out += fmt::format("Type:       {}\n", text_or(record, "type", "-"));
    if (auto parent = json_str(record, "parent_id")) out += fmt::format("Parent:     {}\n", terminal_safe(*parent));
    out += fmt::format("Collection: {}\n", is_collection(record) ? "yes" : "no");
    out += fmt::format("Files:      {}\n", count_of(record, "file_count"));
    out += fmt::format("Versions:   {}\n", length_of(record, "versions"));
    // Presence is tested before the lookup because a const record cannot gain a missing member
    // through `[]`. A null `staging` counts as nothing staged.
    if (record.is_object() && record.contains("staging") && !record["staging"].is_null())
        out += "Staging:    open (uncommitted changes)\n";
    const Json* config = json_obj(record, "config");
    if (const Json* perms = config ? json_obj(*config, "permissions") : nullptr; perms && !perms->empty()) {
        std::string line;
        for (const auto& [principal, code] : perms->items()) {
            if (!line.empty()) line += ' ';
            // A code that is not a string leaves the right side blank but keeps the principal:
            // {"a": "r", "b": 5} gives "a=r b=".
            line += terminal_safe(principal) + "=" + (code.is_string() ? terminal_safe(code.get<std::string>()) : "");
        }
        out += fmt::format("Perms:      {}\n", line);
    }
    // An absent manifest is replaced by an empty object, so one comparison covers both cases. An
    // explicit null differs from an empty object and still gets its line.
    const Json manifest = record.is_object() && record.contains("manifest") ? record["manifest"] : Json::object();
    if (manifest != Json::object()) out += fmt::format("Manifest:   {}\n", terminal_safe(json_compact(manifest)));
    return out;
}

std::string artifact_list_text(const Json& items) {
    if (!items.is_array() || items.empty()) return "no artifacts\n";
    std::vector<std::vector<std::string>> rows{{"ID", "ALIAS", "TYPE", "COLL", "FILES", "VERS"}};
    for (const Json& item : items)
        rows.push_back({text_or(item, "id", ""), text_or(item, "alias", "-"), text_or(item, "type", ""),
                        is_collection(item) ? "yes" : "-", std::to_string(count_of(item, "file_count")),
                        std::to_string(length_of(item, "versions"))});
    return render_table(rows);
}

std::string quota_text(const Json& usage) {
    const double bytes = number_of(usage, "bytes");
    const double quota = number_of(usage, "quota_bytes");
    // The guard avoids dividing by a zero or missing quota, which then shows as 0.0%. With 512
    // bytes of 2048 the first row reads "512 B (25.0% of 2.00 KiB)".
    const double share = quota > 0 ? bytes / quota * 100 : 0;
    // A negative headroom comes out of `format_bytes` as "-". The object count is read as a double
    // and passed through `whole`, so it prints without a fraction.
    return render_table({
        {"stored", fmt::format("{} ({:.1f}% of {})", format_bytes(bytes), share, format_bytes(quota))},
        {"reserved", fmt::format("{} — writes in flight", format_bytes(number_of(usage, "reserved")))},
        {"headroom", format_bytes(number_of(usage, "headroom"))},
        {"objects", std::to_string(whole(number_of(usage, "objects")))},
    });
}

}  // namespace tarn::collection
