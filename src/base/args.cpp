/*
 * Turns raw command-line words into flags and positionals and answers questions about them.
 * cli_args_parse does the actual parsing and keeps flags in order with their duplicates;
 * parse_cli_words folds that result into a map where the last duplicate wins. The lookup helpers
 * work on either form. A few helpers scan the raw words without parsing, and expand_short_flags
 * has to run before parsing to have an effect.
 */
#include "base/args.hpp"

#include <algorithm>
#include <iterator>

#include "base/text.hpp"

namespace tarn {

namespace {

// Flags that never take the next word as their value. `--json list` leaves `list` a positional,
// while a name not listed here, as in `--text list`, takes it. Adding or removing a name therefore
// changes how existing command lines are read.
constexpr std::string_view kBooleanFlags[] = {
    "accept-session-restart", "revoke-dead", "admitted", "anyone", "active", "agents", "all",
    "allow-downgrade", "allow-no-rollout", "allow-untrusted", "approve", "archive-unclaimed",
    "archived", "as-issue", "background", "can-create-machine", "clear", "collection", "comments",
    "commit", "counts", "daemon", "banded", "default", "immersive", "no-default", "restore-default",
    "done", "for-restart", "dry-run", "emergency", "export", "external", "force", "foreground",
    "full", "global", "guardian", "h", "headline", "help", "human", "json", "keep-key", "list",
    "list-routers", "lock", "container", "docker", "multipart", "new", "no-agent", "no-agents",
    "no-browser", "no-compile", "no-cover", "caller-image", "no-caller-image", "no-create-machine",
    "no-discover", "no-feedback", "no-guardian", "no-guardian-service", "no-sandbox",
    "full-history", "no-qr", "no-restart", "no-wait", "no_feedback", "off", "off-main-ok",
    "oneline", "orphaned", "plan-only", "presigned", "public", "qr", "raw", "reject", "restart",
    "sandbox", "send", "shell", "show-config", "stage", "to-kesto", "undo", "unlike", "unread",
    "none", "os-user", "accounts", "grant", "unpin", "unset", "window", "yes",
};
// Has to be changed together with the table, so an accidental edit of the list stops the build.
static_assert(std::size(kBooleanFlags) == 97);

// The only short flag: `-w` is `--workspace`.
constexpr std::string_view kShortW = "w";
constexpr std::string_view kWorkspace = "workspace";

// `extra` lets one command add its own valueless flags without changing how the others parse.
bool is_boolean(std::string_view name, std::span<const std::string_view> extra) {
    return std::ranges::find(kBooleanFlags, name) != std::end(kBooleanFlags) ||
           std::ranges::find(extra, name) != extra.end();
}

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const std::string_view> boolean_flag_names() { return kBooleanFlags; }

ParsedWords cli_args_parse(std::span<const std::string> words,
                           std::span<const std::string_view> extra_booleans) {
    ParsedWords out;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Tested before each look at `words[i + 1]`, which would otherwise read past the end.
        bool last = i + 1 == words.size();
        if (w.starts_with("--")) {
            std::string_view p = std::string_view(w).substr(2);
            // Only the first `=` splits, so `--text=a=b` gives the value "a=b". This form comes
            // first, so even a boolean flag keeps a value written this way.
            if (size_t eq = p.find('='); eq != std::string_view::npos) {
                out.flags.emplace_back(std::string(p.substr(0, eq)), std::string(p.substr(eq + 1)));
            } else if (is_boolean(p, extra_booleans) || last || words[i + 1].starts_with("--")) {
                // An empty value is stored for a flag without one; lookups can still tell it from
                // an absent flag, which yields nullopt.
                out.flags.emplace_back(std::string(p), std::string());
            } else {
                out.flags.emplace_back(std::string(p), words[i + 1]);
                // Skips the word just used as the value, so it does not turn up among the
                // positionals too.
                ++i;
            }
        } else if (w.starts_with("-") && w.size() > 1) {
            std::string_view s = std::string_view(w).substr(1);
            size_t eq = s.find('=');
            // Without `=`, `eq` is npos and substr takes the whole rest, so `-w` and `-w=x` both
            // give "w".
            std::string_view short_name = s.substr(0, eq);
            if (short_name != kShortW) {
                // Other single-dash words, such as `-x` or `-5`, stay positionals with their dash.
                out.positionals.push_back(w);
            } else if (eq != std::string_view::npos) {
                out.flags.emplace_back(std::string(kWorkspace), std::string(s.substr(eq + 1)));
            } else if (is_boolean(kWorkspace, extra_booleans) || last || words[i + 1].starts_with("-")) {
                // Stricter than the long form: any leading dash ends the search for a value. `-w
                // -5` gives an empty workspace and the positional `-5`, whereas `--workspace -5`
                // takes "-5".
                out.flags.emplace_back(std::string(kWorkspace), std::string());
            } else {
                out.flags.emplace_back(std::string(kWorkspace), words[i + 1]);
                ++i;
            }
        } else {
            out.positionals.push_back(w);
        }
    }
    return out;
}

ParsedWords cli_args_split(std::span<const std::string> words) { return cli_args_parse(words, {}); }

ParsedArgs parse_cli_words(std::span<const std::string> words,
                           std::span<const std::string_view> extra_booleans) {
    ParsedWords p = cli_args_parse(words, extra_booleans);
    ParsedArgs out;
    out.positionals = std::move(p.positionals);
    // Flags are assigned in command-line order, so a repeated one ends with its last value,
    // matching the backward search in args_value_of.
    for (auto& [name, value] : p.flags) out.flags[std::move(name)] = std::move(value);
    return out;
}

ParsedArgs parse_cli_args(std::span<const std::string> words) { return parse_cli_words(words, {}); }

// Searches from the end so the last occurrence wins: `--text a --text b` gives "b".
std::optional<std::string> args_value_of(std::span<const FlagPair> flags, std::string_view name) {
    for (auto it = flags.rbegin(); it != flags.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    return std::nullopt;
}

// Unlike args_value_of, gathers every occurrence in order: `--tag a,,b --tag c` gives a, b and c,
// with empty pieces dropped.
std::vector<std::string> flag_values(const ParsedWords& words, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [flag, value] : words.flags) {
        if (flag != name) continue;
        for (const std::string& piece : split(value, ',')) {
            std::string_view t = trim(piece);
            if (!t.empty()) out.emplace_back(t);
        }
    }
    return out;
}

// A flag given without a value counts as not given, so the fallback applies.
std::string flag_or_default(const ParsedWords& words, std::string_view name, std::string_view fallback) {
    auto v = args_value_of(words.flags, name);
    return v && !v->empty() ? *v : std::string(fallback);
}

std::optional<std::string> args_value_of(const FlagMap& flags, std::string_view name) {
    auto it = flags.find(std::string(name));
    if (it == flags.end()) return std::nullopt;
    return it->second;
}

// Looks at the name alone; the value plays no part.
bool args_has_flag(std::span<const FlagPair> flags, std::string_view name) {
    return std::ranges::any_of(flags, [&](const FlagPair& f) { return f.first == name; });
}

bool args_has_flag(const FlagMap& flags, std::string_view name) {
    return flags.contains(std::string(name));
}

// Consults no table of booleans: the word after a `--` word counts as its value unless it starts
// with `--` itself. `a --x b c` gives a and c.
std::vector<std::string> positional_words(std::span<const std::string> words) {
    std::vector<std::string> out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!words[i].starts_with("--")) {
            out.push_back(words[i]);
        } else if (i + 1 < words.size() && !words[i + 1].starts_with("--")) {
            ++i;  // the flag's value
        }
    }
    return out;
}

// Accepts a bare `help` at any position, so it does not suit commands whose operands may be that
// word; args_have_help_flag leaves it alone.
bool is_help_word(std::span<const std::string> words) {
    return std::ranges::any_of(words, [](const std::string& w) {
        return w == "--help" || w == "-h" || w == "help";
    });
}

bool args_have_help_flag(std::span<const std::string> words) {
    return std::ranges::any_of(words, [](const std::string& w) { return w == "--help" || w == "-h"; });
}

// Only whole words are replaced, so `-d=x` stays as it is. Unexpanded, cli_args_parse would file
// `-d`, `-m` and `-y` under positionals.
std::vector<std::string> expand_short_flags(std::vector<std::string> words) {
    for (std::string& w : words) {
        if (w == "-d") w = "--directory";
        else if (w == "-m") w = "--machine";
        else if (w == "-y") w = "--yes";
    }
    return words;
}

}  // namespace tarn
