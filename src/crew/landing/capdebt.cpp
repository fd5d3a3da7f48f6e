/*
 * Estimates, for each ledger row, how long its file would be once the branch's picks are on the
 * landing ref, and words a replacement row where that passes the cap. assembled_debt_of drives the
 * work: it lists the picks, parses the ledger on both refs, counts lines on the landing ref, sums
 * the picks' added and removed lines, then joins the figures by repository path. The parser is a
 * small hand-written scanner whose helpers share one index and move it forward as they read. A git
 * or parse failure travels back as an error, which assembled_debt_lines turns into a warning, so
 * an unmeasured debt is not printed as zero crossings.
 */
#include "crew/landing/capdebt.hpp"

#include <cctype>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"

namespace tarn::crew::area::fenceable {

namespace {

constexpr std::string_view kCdTable = "const GRANDFATHERED";

// The cast matters here and in the scanners below: the cctype functions are undefined for a
// negative char, which a UTF-8 byte can be.
bool cd_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void cd_skip_blank(std::string_view t, size_t& i) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
}
void cd_skip_blank_commas(std::string_view t, size_t& i) {
    while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == ',')) ++i;
}

// Needs `i` on the opening quote and leaves it just past the closing one, so the caller can go
// straight on to the next field. On an error `i` has no useful position.
Result<std::string> cd_string_literal(std::string_view t, size_t& i) {
    if (i >= t.size() || t[i] != '"') return failf("expected a string literal in a ledger row");
    std::string out;
    for (++i; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            ++i;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= t.size()) return failf("a ledger row's string ends mid-escape");
        const char n = t[++i];
        // A backslash before a line break continues the string: the break and the next line's
        // leading spaces and tabs are dropped, so a reason wrapped over two source lines reads as
        // one.
        if (n == '"' || n == '\\') out += n;
        else if (n == 'n') out += '\n';
        else if (n == 't') out += '\t';
        else if (n == '\n') {
            while (i + 1 < t.size() && (t[i + 1] == ' ' || t[i + 1] == '\t')) ++i;
        } else {
            out += '\\';
            out += n;
        }
    }
    return failf("a ledger row's string literal is never closed");
}

std::string cd_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += fmt::format("\\{}", c);
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == '\0') out += "\\0";
        else if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
        else out += c;
    }
    return out + "\"";
}

std::string cd_first_line_of(std::string_view text) {
    return std::string(trim(text.substr(0, text.find('\n'))));
}

// The whole text must be a number, so trailing characters give nothing. The `-` that numstat
// prints in place of counts for a binary file also gives nothing.
std::optional<int64_t> cd_number(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

// Ledger paths are relative, while git reports paths from the repository root; the line counts and
// the deltas are both keyed by this longer form.
std::string ledger_repo_path(std::string_view rel) { return fmt::format("{}/src/tarnkit/crew/{}", "connector", rel); }

Result<std::vector<LedgerRow>> parse_ledger(std::string_view t) {
    size_t i = t.find(kCdTable);
    if (i == std::string_view::npos) return failf("no `{}` table in the ledger source", kCdTable);
    i = t.find("= &[", i + kCdTable.size());
    if (i == std::string_view::npos) return failf("`{}` is not followed by `= &[`", kCdTable);
    std::vector<LedgerRow> rows;
    // Starts just past `= &[`. Comments are skipped before anything else is looked at, so a
    // commented-out row or a bracket inside a comment is not taken for part of the table.
    for (i += 4; i < t.size();) {
        if (t.substr(i, 2) == "//") {
            i = t.find('\n', i);
            if (i == std::string_view::npos) break;
            continue;
        }
        if (t.substr(i, 2) == "/*") {
            i = t.find("*/", i + 2);
            if (i == std::string_view::npos) break;
            i += 2;
            continue;
        }
        const char c = t[i];
        if (c == 'r' && i + 1 < t.size() && (t[i + 1] == '"' || t[i + 1] == '#') && (i == 0 || !cd_ident_char(t[i - 1])))
            return failf("the ledger uses a raw string literal, which this parser will not guess at");
        // Only a bracket between rows gets here, because the literals of a row are consumed whole
        // further down; a `]` inside a reason does not end the table.
        if (c == ']') break;
        if (c != '(') {
            ++i;
            continue;
        }
        ++i;
        cd_skip_blank(t, i);
        auto path = cd_string_literal(t, i);
        if (!path) return std::unexpected(path.error());
        cd_skip_blank_commas(t, i);
        std::string digits;
        // Digit separators are dropped: `1_500` is collected as `1500`.
        while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '_')) {
            if (t[i] != '_') digits += t[i];
            ++i;
        }
        if (digits.empty()) return failf("ledger row {} has no cap number", cd_quoted(*path));
        cd_skip_blank_commas(t, i);
        auto reason = cd_string_literal(t, i);
        if (!reason) return std::unexpected(reason.error());
        uint64_t cap = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), cap);
        rows.push_back({std::move(*path), cap, std::move(*reason)});
    }
    // An empty result is an error, since an empty list would otherwise read as a ledger with
    // nothing to cross.
    if (rows.empty()) return failf("parsed the ledger and found NO rows — the table's shape changed");
    return rows;
}

// Integer division rounds down before the step up: 1499 gives (2 + 1) * 500 = 1500, while 1500
// gives (3 + 1) * 500 = 2000, so a raised cap leaves at least one line of room.
uint64_t raised_cap(uint64_t estimate) { return (estimate / 500 + 1) * 500; }

std::string replacement_row(std::string_view path, uint64_t cap, std::string_view reason) {
    return fmt::format("    ({}, {}, {}),", cd_quoted(path), cap, cd_quoted(reason));
}

Result<AssembledDebt> assembled_debt_of(const std::filesystem::path& root, std::string_view landing,
                                        std::string_view branch) {
    auto listed = gitmerge::git(root, {"rev-list", "--end-of-options", fmt::format("{}..{}", landing, branch)});
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> picks;
    for (const std::string& line : split(*listed, '\n'))
        if (!trim(line).empty()) picks.emplace_back(trim(line));
    AssembledDebt debt;
    debt.picks = picks.size();
    // This return also protects the numstat call below: `git show` without a commit would show
    // HEAD.
    if (picks.empty()) return debt;

    const std::string ledger = ledger_repo_path("area/fenceable.rs");
    std::map<std::string, LedgerRow> rows;
    for (std::string_view ref : {landing, branch}) {
        const std::string blob_ref = fmt::format("{}:{}", ref, ledger);
        auto text = gitmerge::git(root, {"show", "--end-of-options", blob_ref});
        if (!text) return failf("could not read the ledger from `{}`: {}", blob_ref, cd_first_line_of(text.error().message));
        auto parsed = parse_ledger(*text);
        if (!parsed) return failf("{} (in `{}`)", parsed.error().message, blob_ref);
        // Landing is read first and a later row replaces it only with a larger cap, so a cap the
        // branch has already raised counts and a tie keeps the landing row.
        for (LedgerRow& r : *parsed) {
            auto it = rows.find(r.path);
            if (it == rows.end()) rows.emplace(r.path, std::move(r));
            else if (r.cap > it->second.cap) it->second = std::move(r);
        }
    }

    // The empty pattern matches every line, so `-c` yields the line count of each file.
    GitArgs grep{"grep", "-c", "", std::string(landing), "--"};
    for (const auto& [path, _] : rows) grep.push_back(ledger_repo_path(path));
    auto counted = gitmerge::git(root, grep);
    if (!counted) return std::unexpected(counted.error());
    std::map<std::string, int64_t> base;
    for (const std::string& line : split(*counted, '\n')) {
        // A line has the form `ref:path:count`. The first colon ends the ref, which cannot contain
        // one itself, and the last one starts the count.
        const auto first = line.find(':'), last = line.rfind(':');
        if (first == std::string::npos || last == first) continue;
        auto n = cd_number(trim(std::string_view(line).substr(last + 1)));
        if (!n) continue;
        base[line.substr(first + 1, last - first - 1)] = *n;
    }
    if (base.empty()) return failf("measured no ledger file at all in `{}` — the base-side count did not run", landing);

    // `--format=` drops the commit headers, and `--no-renames` reports a rename as a removal and
    // an addition under plain paths that can match the keys.
    GitArgs show{"show", "--numstat", "--format=", "--no-renames", "--end-of-options"};
    show.insert(show.end(), picks.begin(), picks.end());
    auto stat = gitmerge::git(root, show);
    if (!stat) return std::unexpected(stat.error());
    std::map<std::string, int64_t> delta;
    for (const std::string& line : split(*stat, '\n')) {
        auto f = split(line, '\t');
        if (f.size() != 3) continue;
        auto added = cd_number(f[0]), removed = cd_number(f[1]);
        if (!added || !removed) continue;
        delta[f[2]] += *added - *removed;
    }

    for (const auto& [path, row] : rows) {
        const std::string repo = ledger_repo_path(path);
        // A file absent from the landing ref counts as 0 lines there. With 1480 lines and picks of
        // +30 and -5 the sum is 1505; against a cap of 1500 that is a crossing, and the row
        // offered has a cap of 2000.
        const int64_t sum = (base.contains(repo) ? base[repo] : 0) + (delta.contains(repo) ? delta[repo] : 0);
        // Clamped before the cast, as a negative sum would turn into a huge unsigned number.
        const uint64_t estimate = sum < 1 ? 0 : static_cast<uint64_t>(sum);
        if (estimate <= row.cap) continue;
        debt.crossings.push_back({path, replacement_row(path, raised_cap(estimate), row.reason), row.cap, estimate});
    }
    return debt;
}

std::vector<std::string> assembled_debt_lines(const Result<AssembledDebt>& debt) {
    if (!debt)
        return {fmt::format("   ⚠ cap debt NOT measured ({}) — the assembled tree may cross a ledger row; the gate will "
                            "say so, after assembly.",
                            debt.error().message)};
    if (debt->crossings.empty())
        return {fmt::format("   ✓ cap debt: no ledger row crossed by the {} pick(s) (ESTIMATE, from each pick's own stat).",
                            debt->picks)};
    std::vector<std::string> out{fmt::format(
        "   ⚠ cap debt: {} ledger row(s) the ASSEMBLED tree would cross — ESTIMATE over {} pick(s), summed from each "
        "pick's OWN stat. Not a refusal: land it, and put the row(s) below in the SAME COMMIT as the growth.",
        debt->crossings.size(), debt->picks)};
    for (const CapCrossing& c : debt->crossings) {
        out.push_back(fmt::format("     {} would be {} lines, past its cap of {}. Replace its row with:", c.path,
                                  c.estimate, c.cap));
        out.push_back(fmt::format("   {}", c.row));
    }
    return out;
}

}  // namespace tarn::crew::area::fenceable
