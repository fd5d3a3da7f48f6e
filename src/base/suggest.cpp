/*
 * Turns a word that a command does not know into a refusal that names near matches. Text is
 * decoded from UTF-8 to code points and lower-cased before an edit distance is taken, so one
 * accented letter counts as one edit and not as two bytes. One path ranks a given candidate list
 * and serves both the unknown-word message and the flag check; the other collects verbs from a
 * family's usage text and ranks those with its own budget. The only state kept between calls is a
 * locale handle created on first use.
 */
#include "base/suggest.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn {

namespace {

// The character-class tables of the C.UTF-8 locale, made once; `towlower_l` with an explicit
// locale is safe from any thread and does not depend on the process's current locale.
locale_t utf8_ctype() {
    // `newlocale` returns null when the system lacks this locale, and that null is then kept for
    // the life of the process. Callers test for it and fall back to ASCII rules.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

// Unicode's White_Space property, no-break spaces included (the C library's class leaves them out).
bool is_space_char(char32_t c) {
    return (c >= U'\t' && c <= U'\r') || c == U' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim_chars(std::u32string_view s) {
    while (!s.empty() && is_space_char(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space_char(s.back())) s.remove_suffix(1);
    return s;
}

// `substr` clamps to the end, so an `s` shorter than `p` compares unequal instead of reading past
// it. An empty `p` is a prefix of everything.
bool has_prefix(std::u32string_view s, std::u32string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::u32string utf8_chars(std::string_view s) {
    std::u32string out;
    // Each character takes at least one byte, so the byte count is an upper bound and the loop
    // never reallocates.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, hence 2 bytes. A
        // stray continuation byte such as 0xA9 matches no pattern and gives 0.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // The bounds test must come before the slice is validated, since `substr` would silently
        // shorten a sequence cut off by the end of input. Only one byte is skipped on failure, so
        // decoding resumes at the next possible lead byte; a trailing E2 82 becomes two U+FFFD.
        if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // Each continuation byte adds six bits. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29
        // is 0xE9, "é".
        for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

bool is_alnum_char(char32_t c) {
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    locale_t loc = utf8_ctype();
    // Without the locale, every non-ASCII character counts as not alphanumeric.
    return loc && iswalnum_l(wint_t(c), loc);
}

std::u32string lower_chars(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    locale_t loc = utf8_ctype();
    for (char32_t c : s) {
        // The one character whose full lower case is two: capital I with a dot above becomes i
        // followed by the combining dot, so "İssue" is not taken for the word "issue" itself.
        if (c == 0x130) {
            out += U"i\u0307";
        } else if (loc) {
            out.push_back(char32_t(towlower_l(wint_t(c), loc)));
        } else {
            out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
        }
    }
    return out;
}

size_t osa_distance(std::u32string_view a, std::u32string_view b) {
    // Three rolling rows: two rows back (for the swap), the previous row and the current one.
    std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
    // Row zero: turning an empty prefix of `a` into the first j characters of `b` takes j
    // insertions.
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            // For "ab" against "ba", at i = 2 and j = 2 this takes before[0] + 1 = 1, where the
            // three plain edits give 2. The `i > 1` guard also keeps `before` from being read
            // until it holds a real row.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                cur[j] = std::min(cur[j], before[j - 2] + 1);
            }
        }
        // After both swaps `before` and `prev` hold the last two rows, and `cur` holds the oldest,
        // which the next pass overwrites.
        std::swap(before, prev);
        std::swap(prev, cur);
    }
    // The last finished row was swapped into `prev`. With an empty `a` the loop never ran and row
    // zero gives b.size().
    return prev[b.size()];
}

std::optional<std::string> suggest_closest(std::string_view word, std::span<const std::string_view> candidates) {
    std::u32string w = lower_chars(trim_chars(utf8_chars(word)));
    if (w.empty()) return std::nullopt;
    size_t n = w.size();
    size_t budget = n <= 2 ? 0 : n <= 5 ? 1 : n <= 10 ? 2 : 3;

    std::optional<std::string_view> best;
    size_t best_distance = 0;
    for (std::string_view cand : candidates) {
        std::u32string c = lower_chars(utf8_chars(cand));
        // An exact match ends the search even if an earlier candidate was already held as best.
        if (c == w) return std::nullopt;  // the word is already valid
        size_t d;
        if (has_prefix(c, w) || has_prefix(w, c)) {
            // Sizes are unsigned, so the smaller is always subtracted from the larger. "stat"
            // against "status" differs by 2, within max(2, 1), and is kept at distance 1 although
            // its edit distance of 2 exceeds the budget of 1.
            size_t diff = c.size() > n ? c.size() - n : n - c.size();
            if (diff > std::max<size_t>(2, budget)) continue;
            d = 1;
        } else {
            d = osa_distance(w, c);
            if (d > budget) continue;
        }
        // The length compared here is in bytes of the candidate as listed, not in characters.
        if (!best || std::tuple(d, cand.size(), cand) < std::tuple(best_distance, best->size(), *best)) {
            best = cand;
            best_distance = d;
        }
    }
    if (!best) return std::nullopt;
    return std::string(*best);
}

std::string unknown_word_message(std::string_view kind, std::string_view word, std::string_view prefix,
                                 std::span<const std::string_view> candidates, std::string_view help_hint) {
    if (auto s = suggest_closest(word, candidates)) {
        // `prefix` is joined directly to the suggestion, so it must carry its own trailing space:
        // "session " and "list" give `tarn session list`.
        return fmt::format("unknown {} '{}' — did you mean `tarn {}{}`?  ({} for all)", kind, word, prefix, *s,
                           help_hint);
    }
    return fmt::format("unknown {} '{}' (try {})", kind, word, help_hint);
}

FlagRules flag_rules_new(std::string command, std::vector<std::string> accepted) {
    FlagRules flags;
    flags.command = std::move(command);
    flags.accepted = std::move(accepted);
    flags.takes_value = [](std::string_view) { return false; };
    flags.elsewhere = [](std::string_view) { return std::vector<std::string>{}; };
    flags.extra_note = [](std::string_view) { return std::string(); };
    return flags;
}

Result<void> flag_rules_check(const FlagRules& flags, std::span<const std::string> words) {
    auto accepted = [&](std::string_view w) { return std::ranges::find(flags.accepted, w) != flags.accepted.end(); };
    auto takes_value = [&](std::string_view w) { return flags.takes_value && flags.takes_value(w); };

    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") return {};
        // Words with a single dash, such as "-h", pass unchecked like any positional word.
        if (!w.starts_with("--")) continue;

        // An unrecognised name before the `=` falls through to the next check, which looks up the
        // whole word, `=` included.
        if (size_t eq = w.find('='); eq != std::string::npos) {
            std::string_view part = std::string_view(w).substr(0, eq);
            if (accepted(part) || takes_value(part)) {
                return failf("{}: `{}` — this CLI takes `{} <value>` with a space, not `{}=<value>`. Nothing was "
                             "written; re-run with the value as its own argument.",
                             flags.command, w, part, part);
            }
        }

        if (!accepted(w)) {
            std::string note;
            // Another command's claim on the flag takes precedence: a spelling suggestion is
            // sought only when `elsewhere` names none.
            std::vector<std::string> others = flags.elsewhere ? flags.elsewhere(w) : std::vector<std::string>{};
            if (!others.empty()) {
                note = fmt::format("\n  `{}` is a flag of: {}. It does nothing here.", w, fmt::join(others, ", "));
            } else {
                std::vector<std::string_view> cands(flags.accepted.begin(), flags.accepted.end());
                if (auto s = suggest_closest(w, cands)) note = fmt::format("\n  did you mean `{}`?", *s);
            }
            std::string extra = flags.extra_note ? flags.extra_note(w) : std::string();
            std::string list = flags.accepted.empty() ? std::string("(this command takes no flags)")
                                                     : fmt::format("{}", fmt::join(flags.accepted, " "));
            return failf("{}: unknown flag `{}`. Nothing was written.{}{}\n  accepted here: {}", flags.command, w,
                         note, extra, list);
        }

        // Reached only by accepted flags, so a value flag must also be listed in `accepted`;
        // `takes_value` alone does not admit it.
        if (takes_value(w)) {
            if (i + 1 == words.size()) {
                return failf("{}: `{}` needs a value and there is nothing after it. Nothing was written.",
                             flags.command, w);
            }
            // Steps over the value, so one that begins with "--", or is "--" itself, is neither
            // checked as a flag nor ends the check.
            ++i;
        }
    }
    return {};
}

namespace {

// The families whose own help text lists their verbs, so a misspelt verb can be matched to one.
constexpr std::string_view kFamiliesWithUsage[] = {"session", "manage",  "sandbox", "service",
                                                   "skills",  "library", "provider"};

// Rejects usage placeholders and options such as "<id>", "[name]" or "--json", leaving lower-case
// words of two or more characters.
bool is_verb_word(std::string_view w) {
    if (w.size() < 2 || w[0] < 'a' || w[0] > 'z') return false;
    return std::ranges::all_of(w, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// The first word of every line indented by exactly two spaces, passing over "sudo", "tarn" and
// the family word.
std::vector<std::string> usage_verbs(std::string_view family, std::string_view usage_text) {
    std::vector<std::string> verbs;
    for (const std::string& line : split(usage_text, '\n')) {
        if (!line.starts_with("  ") || (line.size() > 2 && line[2] == ' ')) continue;
        std::string_view rest = line;
        // With family "service", "  sudo tarn service install" passes over three words and yields
        // "install". The first word not passed over settles the line, verb or not, so "  tarn
        // service <name>" yields nothing.
        while (!rest.empty()) {
            size_t start = 0;
            while (start < rest.size() && std::isspace(static_cast<unsigned char>(rest[start]))) ++start;
            rest.remove_prefix(start);
            if (rest.empty()) break;
            size_t end = 0;
            while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
            std::string_view word = rest.substr(0, end);
            rest.remove_prefix(end);
            if (word == "sudo" || word == "tarn" || word == family) continue;
            if (is_verb_word(word) && std::ranges::find(verbs, word) == verbs.end()) verbs.emplace_back(word);
            break;
        }
    }
    return verbs;
}

}  // namespace

std::vector<std::string> subcommand_suggestions(std::string_view family, std::string_view sub,
                                                std::string_view usage_text) {
    if (std::ranges::find(kFamiliesWithUsage, family) == std::end(kFamiliesWithUsage)) return {};
    std::string word = to_lower_ascii(trim(sub));
    if (word.empty()) return {};
    std::u32string w = utf8_chars(word);
    // This budget is tighter than the one in `suggest_closest`: a four-letter word gets 1 edit,
    // and 2 is the most for any length.
    size_t budget = w.size() < 3 ? 0 : w.size() < 5 ? 1 : 2;

    struct Kept { size_t distance; size_t length; std::string text; };
    std::vector<Kept> kept;
    for (const std::string& verb : usage_verbs(family, usage_text)) {
        std::string cand = to_lower_ascii(verb);
        if (cand == word) continue;
        std::u32string c = utf8_chars(cand);
        size_t d;
        // A word of three or more characters that begins a verb ranks ahead of every misspelling,
        // however much longer the verb is: "ins" gives "install" at distance 0.
        if (w.size() > 2 && has_prefix(c, w)) {
            d = 0;
        } else {
            d = osa_distance(w, c);
            if (d > budget) continue;
        }
        kept.push_back({d, c.size(), cand});
    }
    std::ranges::sort(kept, [](const Kept& a, const Kept& b) {
        return std::tie(a.distance, a.length, a.text) < std::tie(b.distance, b.length, b.text);
    });
    std::vector<std::string> out;
    for (const Kept& k : kept) {
        // Equal texts have equal distance and length, so sorting places them side by side and
        // comparing with the last one kept is enough.
        if (!out.empty() && out.back() == k.text) continue;
        if (out.size() == 3) break;
        out.push_back(k.text);
    }
    return out;
}

Error unknown_subcommand(std::string_view family, std::string_view sub, std::string_view usage_text,
                         const std::function<void()>& print_usage) {
    std::fputs(fmt::format("Unknown {} command: {}\n\n", family, sub).c_str(), stderr);
    std::vector<std::string> verbs = subcommand_suggestions(family, sub, usage_text);
    if (verbs.size() == 1) {
        std::fputs(fmt::format("Did you mean `tarn {} {}`?\n\n", family, verbs[0]).c_str(), stderr);
    } else if (verbs.size() > 1) {
        std::vector<std::string> quoted;
        for (const auto& v : verbs) quoted.push_back(fmt::format("`{}`", v));
        std::fputs(fmt::format("Did you mean one of: {}?\n\n", fmt::join(quoted, ", ")).c_str(), stderr);
    }
    // Pushes out the message before the callback runs, so it precedes whatever usage text
    // `print_usage` writes, even to another stream.
    std::fflush(stderr);
    if (print_usage) print_usage();
    return Error(fmt::format("unknown {} command: {}", family, sub));
}

}  // namespace tarn
