/*
 * Judges and builds one-line issue titles with plain text tests. A title that was passed goes
 * through title_refusal, which checks line count, then length, then shape. A missing one goes
 * through derive_title, which looks for a level 1 heading and falls back to the first line, and
 * that line must pass the same shape test. title_refusal clips only the line it quotes, while
 * derive_title clips the title it returns.
 */
#include "issue/storage/title.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::issue {

namespace {

bool title_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool space_at(std::string_view s, size_t i) { return i < s.size() && title_space(s[i]); }

// Matched against a lowercased line, so entries must be lowercase. A trailing space makes the
// entry end at a word: "as of " matches "as of Monday" but not "as offline".
constexpr std::array kReportOpenings = {
    "first-person", "first person", "measured ", "reported by", "reported ", "found while", "found when",
    "observed ",    "noticed ",     "while working", "while trying", "note: ", "context: ", "as of ",
    "during ",      "i ran ",       "i was ",       "i hit ",       "i tried ", "i noticed", "i observed"};
constexpr std::array kMonths = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

bool opens_with_date(std::string_view line) {
    if (line.size() >= 5 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) && is_digit(line[3]) &&
        (line[4] == '-' || line[4] == '/'))
        return true;
    if (line.size() >= 2 && is_digit(line[0]) && line[1] == '/') return true;
    if (line.size() >= 3 && is_digit(line[0]) && is_digit(line[1]) && line[2] == '/') return true;
    const std::string lower = to_lower_ascii(line);
    for (std::string_view m : kMonths) {
        if (!lower.starts_with(m)) continue;
        // Skips the rest of the month word and a dot, then wants a space and a digit: "Sept. 3"
        // and "March 12" count as dates, "Mar-3" does not.
        size_t i = m.size();
        while (i < lower.size() && ((lower[i] >= 'a' && lower[i] <= 'z') || lower[i] == '.')) ++i;
        if (i >= lower.size() || lower[i] != ' ') return false;
        while (i < lower.size() && title_space(lower[i])) ++i;
        return i < lower.size() && is_digit(lower[i]);
    }
    return false;
}

bool markdown_structure(std::string_view line) {
    const std::string_view s = trim_start(line);
    if (s.starts_with("```") || s.starts_with("~~~") || s.starts_with("<!--") || s.starts_with("|")) return true;
    size_t h = 0;
    while (h < s.size() && s[h] == '#') ++h;
    // One `#` is let through, since a level 1 heading is what derive_title accepts as a title.
    if (h >= 2 && space_at(s, h)) return true;
    if (s.starts_with("> ") || s == ">") return true;
    if (!s.empty() && (s[0] == '*' || s[0] == '+' || s[0] == '-') && space_at(s, 1)) return true;
    // Counting stops at four digits so that a longer number is told apart from a list marker: "12.
    // x" gives d = 2 and is a list item, "2024. x" gives d = 4 and is not.
    size_t d = 0;
    while (d < s.size() && d < 4 && is_digit(s[d])) ++d;
    if (d >= 1 && d <= 3 && d < s.size() && (s[d] == '.' || s[d] == ')') && space_at(s, d + 1)) return true;
    return false;
}

// Returns at least one element, an empty view for empty text, so callers may use front()
// unchecked. The views point into `text`, and a `\r` before the line end stays in them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

// The opening and date tests look at the first byte onward, so the line must come in already
// trimmed; both callers here do that.
std::optional<std::string> title_shape_problem(std::string_view line) {
    const std::string lower = to_lower_ascii(line);
    for (std::string_view o : kReportOpenings)
        if (lower.starts_with(o))
            return fmt::format("it opens with `{}`, which is how a REPORTING NOTE starts, not a title", trim(o));
    if (opens_with_date(line)) return std::string("it opens with a date, which is how a log entry starts, not a title");
    if (markdown_structure(line))
        return std::string(
            "it is Markdown structure (a heading below level 1, a list item, a fence, a quote or a table row), not a "
            "sentence");
    return std::nullopt;
}

std::string clip_title_line(std::string_view line) {
    if (utf8_length(line) <= 200) return std::string(line);
    // 199 characters plus the ellipsis make exactly 200.
    std::string_view cut = utf8_prefix(line, 199);
    const size_t ws = cut.find_last_of(" \t\n\r\v\f");
    // The word cut is taken only if it keeps at least 100 bytes. With 250 ASCII characters, a last
    // space at 195 gives 195 characters and the ellipsis; a last space at 60 is ignored and all
    // 199 stay.
    if (ws != std::string_view::npos && ws >= 100) cut = cut.substr(0, ws);
    return std::string(trim_end(cut)) + "…";
}

// An accepted title comes back trimmed but not clipped, so one of 300 characters stays whole.
// Blank input yields an empty string, not an error.
Result<std::string> title_refusal(std::string_view title) {
    const std::string_view t = trim(title);
    const auto lines = lines_of(t);
    const std::string candidate(trim(lines.front()));
    std::optional<std::string> reason;
    if (lines.size() >= 2)
        reason = fmt::format("it is {} lines, and a title is one line", lines.size());
    else if (const size_t n = utf8_length(t); n > 400)
        reason = fmt::format(
            "it is {} characters, over the {} allowed for a title (the median in              this backlog is 114)", n,
            400);
    else
        reason = title_shape_problem(candidate);
    if (!reason) return std::string(t);
    return fail(fmt::format(
        "Refusing to file this as a title: {}.\n  the line it would have used: {}\nA title is the only part of an "
        "issue that gets read in `list`, in `pending`, in a search result and in the work loop's oracle line every "
        "turn — and it is what a duplicate sweep matches on, so a whole document here makes the backlog "
        "unsweepable.\nFix: keep the note as the BODY and let the title derive, or pass a short one —\n  tarn issue "
        "add --body \"<the note>\"\n  tarn issue add \"<a short title>\" --body \"<the note>\"",
        *reason, clip_title_line(candidate)));
}

Result<std::string> derive_title(std::string_view body) {
    const std::string_view b = trim(body);
    const auto lines = lines_of(b);
    for (std::string_view raw : lines) {
        const std::string_view l = trim(raw);
        // Needs a single `#` followed by whitespace, so "## Plan" and "#tag" are passed over. The
        // first such line with text wins, wherever it stands in the body, and is returned without
        // the shape test.
        if (l.size() < 2 || l[0] != '#' || !title_space(l[1])) continue;
        // Drops a closing run of hashes: "# Fix parser ##" becomes "Fix parser". A heading made
        // only of hashes ends up empty and the search goes on.
        std::string_view text = trim(l.substr(1));
        while (!text.empty() && text.back() == '#') text.remove_suffix(1);
        text = trim(text);
        if (text.empty()) continue;
        return clip_title_line(text);
    }
    const std::string candidate(trim(lines.front()));
    auto reason = title_shape_problem(candidate);
    if (!reason) return clip_title_line(candidate);
    return fail(fmt::format(
        "Refusing to derive a title from this body: {}.\n  the line it would have used: {}\nA title is the only part "
        "of an issue that gets read in `list`, in `pending`, in a search result and in the work loop's oracle line "
        "every turn — so a wrong one is cheap now and expensive forever.\nFix: pass the title, and keep the note as "
        "the body —\n  tarn issue add \"<the title>\" --body \"…\"\nOr open the body with a `# <the title>` heading, "
        "which is used as the title.",
        *reason, candidate));
}

}  // namespace tarn::issue
