#include "update/helpers.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"

namespace tarn::update {

namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The decimal number of text[at, at+len), or nothing when any character is not a digit.
std::optional<int64_t> fixed_number(std::string_view text, size_t at, size_t len) {
    int64_t n = 0;
    for (char c : text.substr(at, len)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years beginning on 1 March).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::string iso_utc_from_ms(int64_t unix_ms) { return utc_timestamp_at(floor_div(unix_ms, 1000)); }

std::optional<int64_t> iso_utc_parse_ms(std::string_view text) {
    text = trim(text);
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':' || (text.back() != 'Z' && text.back() != 'z'))
        return std::nullopt;
    // Between the seconds and the Z only a fraction of a second: these dates decide what a machine
    // trusts, so a text that other readers would take for another instant (an offset, a second
    // date, words) is none.
    if (std::string_view fraction = text.substr(19, text.size() - 20); !fraction.empty()) {
        if (fraction.size() < 2 || fraction[0] != '.') return std::nullopt;
        for (char c : fraction.substr(1))
            if (c < '0' || c > '9') return std::nullopt;
    }
    auto year = fixed_number(text, 0, 4), month = fixed_number(text, 5, 2), day = fixed_number(text, 8, 2);
    auto hour = fixed_number(text, 11, 2), minute = fixed_number(text, 14, 2), second = fixed_number(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    return secs * 1000;
}

bool commit_known(std::string_view commit) {
    commit = trim(commit);
    return !commit.empty() && commit != "unknown";
}

std::string short_commit(std::string_view commit) {
    commit = trim(commit);
    if (commit_known(commit) && commit.size() > 12) return std::string(commit.substr(0, 12));
    return std::string(commit);
}

std::string json_text_member(const Json& obj, std::string_view key) { return json_str(obj, key).value_or(""); }

uint64_t version_piece_number(std::string_view piece) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(piece[i] - '0');
        if (n > (UINT64_MAX - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace tarn::update
