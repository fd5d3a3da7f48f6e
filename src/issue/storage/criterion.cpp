/*
 * Turns the `--verify` family of flags into a clause and vets a command given with them.
 * verify_cmd_check passes the flag's value to verify_cmd_runnable and, if that raises no
 * objection, to cargo_test_filter_reason. Both answer with a reason for refusing or with nothing,
 * and both let a command through when its words cannot be known from the text, so nothing means no
 * objection, not proof that it works. Word checks split on whitespace, while finding a `-c`
 * payload needs the quote-aware shell_tokens. Prose takes a separate path, in which
 * criterion_clauses cuts a text into the clauses that `show` numbers.
 */
#include "issue/storage/criterion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/suggest.hpp"
#include "base/text.hpp"
#include "issue/verbs.hpp"
#include "platform/process.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Shell words and builtins that need no probe.
constexpr std::string_view kUnprobed[] = {"cd",   "test",  "[",     "if",   "for",    "while", "echo", "set",
                                          "export", "true", "false", "exec", "eval",  "source", ".",   "trap",
                                          "read", "shift", "return", "exit", "cmp",   "pushd"};
static_assert(std::size(kUnprobed) == 22);

// Flags that take no value. A flag that is not here and has no `=` is assumed to use up the next
// word, so a switch left out of this list would hide the filter that follows it.
constexpr std::string_view kCargoSwitches[] = {
    "--lib",     "--locked",   "--offline",  "--frozen",      "--release",          "--no-run",
    "--no-fail-fast", "--doc", "--tests",    "--benches",     "--bins",             "--examples",
    "--all-targets", "--all-features", "--no-default-features", "--workspace", "--all",
    "--ignore-rust-version", "--future-incompat-report", "--quiet", "--verbose", "-q", "-v", "-vv"};
static_assert(std::size(kCargoSwitches) == 24);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Knows nothing of quotes: `"a b"` comes back as the two words `"a` and `b"`. Callers therefore
// look for quote characters before they rely on the words.
std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// `/bin/bash` gives `bash`, a word without a slash comes back whole, and one that ends in a slash
// gives an empty name. The result is a view into the argument and lives no longer than it.
std::string_view file_name(std::string_view word) {
    auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Shell-like tokens; nothing for an unterminated quote or a trailing backslash.
std::optional<std::vector<std::string>> shell_tokens(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    // Kept apart from `cur` being empty, so that a quoted empty argument (`''`) still counts as a
    // token.
    bool in_token = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (is_space(c)) {
            if (in_token) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next token
            // is gathered.
            cur.clear();
            in_token = false;
            continue;
        }
        in_token = true;
        if (c == '\\') {
            if (++i >= s.size()) return std::nullopt;
            cur += s[i];
        } else if (c == '\'') {
            // Nothing is an escape inside single quotes, so the text is taken whole up to the next
            // quote. `i` is left on that closing quote and the loop's own step moves past it.
            auto end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            cur.append(s.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            ++i;
            for (;; ++i) {
                if (i >= s.size()) return std::nullopt;
                if (s[i] == '"') break;
                if (s[i] == '\\') {
                    if (++i >= s.size()) return std::nullopt;
                }
                cur += s[i];
            }
        } else {
            cur += c;
        }
    }
    if (in_token) out.push_back(std::move(cur));
    return out;
}

// The error_code overload keeps a root that cannot be read from throwing; such a root, or one that
// is not a directory, falls back to the current directory.
fs::path probe_dir(const fs::path& root) {
    std::error_code ec;
    return fs::is_directory(root, ec) ? root : fs::path(".");
}

// The `-c` payload of a command that runs a shell, with the shell's name.
std::optional<std::pair<std::string, std::string>> shell_payload(std::string_view command) {
    auto tokens = shell_tokens(command);
    if (!tokens || tokens->empty()) return std::nullopt;
    // Compared by file name, so `/bin/bash -c …` is recognised too. A shell that comes later in
    // the command, as in `env bash -c …`, is not looked for.
    const std::string shell(file_name(tokens->front()));
    if (shell != "sh" && shell != "bash" && shell != "zsh" && shell != "dash") return std::nullopt;
    for (size_t i = 1; i < tokens->size(); ++i) {
        const std::string& t = (*tokens)[i];
        // A word that is not an option is the shell's script file, and `--` ends the options, so
        // no `-c` payload is expected past either.
        if (!t.starts_with("-") || t == "--") return std::nullopt;
        // Long options go first because some contain the letter c: `--norc` would otherwise pass
        // for a `-c`.
        if (t.starts_with("--")) continue;
        // Short options can be bundled, so the letter is looked for anywhere in the word: for
        // `bash -lc 'make x'` the payload is `make x`.
        if (t.find('c') == std::string::npos) continue;
        if (i + 1 >= tokens->size()) return std::nullopt;
        return std::pair{shell, (*tokens)[i + 1]};
    }
    return std::nullopt;
}

std::optional<std::string> first_blank_free_line(std::string_view text) {
    for (const std::string& line : split(text, '\n')) {
        auto t = trim(line);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

// Characters that leave the real words to the shell: expansions, quotes and subshells. With
// `with_equals`, an assignment such as `FOO=1` counts as well, since it stands in front of the
// command and is not its name.
bool has_dynamic_char(std::string_view s, bool with_equals) {
    for (char c : s)
        if (c == '$' || c == '`' || c == '"' || c == '\'' || c == '(' || (with_equals && c == '=')) return true;
    return false;
}

}  // namespace

std::optional<Json> verify_clause_from_flags(std::span<const std::string> words) {
    if (auto cmd = args_next_after(words, "--verify-cmd"))
        return Json{{"type", "command"}, {"text", *cmd}};
    if (auto text = args_next_after(words, "--verify"))
        return Json{{"type", "agent"}, {"text", *text}};
    if (args_have_flag(words, "--manual")) return Json{{"type", "manual"}};
    return std::nullopt;
}

std::optional<std::string> criterion_prose(const Json& verify) {
    // A clause without a type reads as an agent one, so its text still counts as prose.
    const std::string type = json_str(verify, "type").value_or("agent");
    if (type == "command") return std::nullopt;
    auto text = json_str(verify, "text");
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> verify_cmd_runnable(std::string_view command, const fs::path& root) {
    const std::string_view trimmed = trim(command);
    // Has to leave here: front() on the next line needs at least one word.
    if (trimmed.empty()) return "it is empty";
    const std::string word = split_ws(trimmed).front();
    // `$BIN` or `FOO=1` cannot be looked up as a command name. Returning here accepts the command
    // and skips the payload parse below as well.
    if (has_dynamic_char(word, true)) return std::nullopt;
    if (std::ranges::find(kUnprobed, word) != std::end(kUnprobed)) return std::nullopt;

    plat::SpawnOptions probe;
    // After the script, the second `sh` becomes `$0` and the word becomes `$1`. The `--` keeps a
    // word that starts with a dash from being read as an option of `command`.
    probe.argv = {"sh", "-c", "command -v -- \"$1\" >/dev/null 2>&1", "sh", word};
    // A relative word such as `./check.sh` is resolved against this directory, which is why the
    // probe runs in the project.
    probe.cwd = probe_dir(root);
    probe.out = plat::Stdio::null;
    probe.err = plat::Stdio::null;
    // Objects when the probe ran and failed. If `sh` itself could not be started, nothing was
    // learned about the word and the check goes on.
    if (auto ran = plat::run_capture(probe); ran && !ran->status.success()) {
        return fmt::format(
            "its first word `{}` is not a command in {} — a verify-cmd must be RUNNABLE there, because the close "
            "runs it in that directory and records the output as the proof. If you meant to describe the check in "
            "words, use `--verify \"<prose>\"` instead (an agent-type verify, which the close will then require "
            "`--evidence` for)",
            word, root.string());
    }

    auto payload = shell_payload(trimmed);
    if (!payload) return std::nullopt;
    plat::SpawnOptions parse;
    // `-n` makes the shell read the payload without executing it, so this step has none of the
    // command's effects.
    parse.argv = {payload->first, "-n", "-c", payload->second};
    parse.cwd = probe_dir(root);
    auto parsed = plat::run_capture(parse);
    if (!parsed) return std::nullopt;
    // The verdict rests on what the shell wrote to its error output, not on its exit status: the
    // first non-blank line there is both the ground for refusing and the text quoted to the user.
    auto line = first_blank_free_line(parsed->err);
    if (!line) return std::nullopt;
    return fmt::format(
        "its `{} -c` payload cannot be PARSED, so it can never run — this is the criterion being broken, not the "
        "work:\n    {}\n  The commonest cause is a heredoc whose newlines were serialized as literal `\\n`, which "
        "leaves the payload as ONE line. A well-formed heredoc with real newlines is accepted. If you meant to "
        "describe the check in words, use `--verify \"<prose>\"` instead.",
        payload->first, *line);
}

std::optional<std::string> cargo_test_filter_reason(std::string_view command) {
    std::string text(command);
    // Two-character operators become newlines first, since the splitter below works on single
    // characters and does not cut at `&`.
    for (std::string_view op : {"&&", "||"}) {
        for (size_t at = text.find(op); at != std::string::npos; at = text.find(op, at + 1)) text.replace(at, 2, "\n");
    }
    std::vector<std::string> segments;
    std::string cur;
    for (char c : text) {
        // A lone `&` is left in place, because cutting there would tear a redirection such as
        // `2>&1` in two.
        if (c == '|' || c == ';' || c == '\n') {
            segments.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    segments.push_back(std::move(cur));

    for (const std::string& segment : segments) {
        // Quotes or expansions make the whitespace words unreliable, so the segment is passed
        // over. `=` is allowed here, which lets `RUST_BACKTRACE=1 cargo test a b` be read: the
        // search below skips ahead to `cargo`.
        if (has_dynamic_char(segment, false)) continue;
        const auto words = split_ws(segment);
        size_t i = 0;
        while (i < words.size() && words[i] != "cargo" && !words[i].ends_with("/cargo")) ++i;
        if (i >= words.size()) continue;
        ++i;
        // Steps over a toolchain choice, as in `cargo +nightly test`.
        if (i < words.size() && words[i].starts_with("+")) ++i;
        if (i >= words.size() || words[i] != "test") continue;
        // `names` gathers the positional words; `paths` gathers words with `::`, even one that
        // directly follows an unlisted flag and would pass for its value. One word can be in both.
        std::vector<std::string> names, paths;
        const auto path_like = [](const std::string& w) { return w.find("::") != std::string::npos && !w.starts_with("-"); };
        for (++i; i < words.size() && words[i] != "--"; ++i) {
            const std::string& w = words[i];
            if (path_like(w)) paths.push_back(w);
            if (w.find('>') != std::string::npos || w.find('<') != std::string::npos) {
                const std::string_view rest = std::string_view(w).substr(w.find_first_not_of("0123456789") == std::string::npos
                                                                             ? w.size()
                                                                             : w.find_first_not_of("0123456789"));
                // When nothing but operator characters is left after the descriptor number, the
                // target is the next word and is skipped: `2> out.txt` uses two words, while
                // `2>&1` and `>out.txt` are complete in one.
                if (rest.find_first_not_of("<>&") == std::string_view::npos) ++i;
                continue;
            }
            if (w == "&" || w == "&&" || w == "|" || w == "||" || w == "|&" || w == ";") continue;
            if (w.size() >= 2 && w.starts_with("-")) {
                if (w.find('=') != std::string::npos ||
                    std::ranges::find(kCargoSwitches, w) != std::end(kCargoSwitches))
                    continue;
                // The next word is taken as the flag's value, so `core` in `-p core` is not a
                // filter. A value with `::` still goes into `paths`.
                if (++i < words.size() && path_like(words[i])) paths.push_back(words[i]);
                continue;
            }
            names.push_back(w);
        }
        // `cargo test -p core foo bar` has the names foo and bar and is refused. So is `cargo test
        // --exact a::x b::y`: the unlisted `--exact` swallows `a::x`, leaving one name but two
        // paths.
        if (names.size() <= 1 && paths.size() <= 1) continue;
        // The longer list is quoted. It has at least two entries here, which is what makes
        // `list[1]` below valid.
        const auto& list = names.size() >= paths.size() ? names : paths;
        std::vector<std::string> rest(list.begin() + 1, list.end());
        return fmt::format(
            "`cargo test` takes ONE positional TESTNAME, and this passes {} before `--`, so cargo refuses it at "
            "argument-parse time: `error: unexpected argument '{}' found`. It never runs a test, and it exits 1 — "
            "the SAME code a failing test run exits with, which is why this reads as broken code rather than a "
            "broken command.\n  extra filter(s): {}\n  put every filter after `--`, which libtest unions: … -- {}",
            list.size(), list[1], fmt::join(rest, " "), fmt::join(list, " "));
    }
    return std::nullopt;
}

std::optional<std::string> verify_cmd_check(std::span<const std::string> words, const fs::path& root) {
    auto value = args_next_after(words, "--verify-cmd");
    if (!value) return std::nullopt;
    auto reason = verify_cmd_runnable(*value, root);
    if (!reason) reason = cargo_test_filter_reason(*value);
    if (!reason) return std::nullopt;
    return fmt::format("Refusing to set this --verify-cmd: {}\n  given: {}", *reason, *value);
}

std::vector<std::string> criterion_clauses(std::string_view text) {
    std::vector<std::string> raw;
    std::string cur;
    // Bracket depth, which keeps `(a, and b)` in one clause. The test below is `<= 0`, so a stray
    // closing bracket, as in `a) first`, does not stop the splitting. Newlines and semicolons cut
    // at any depth.
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == ';') {
            raw.push_back(std::move(cur));
            cur.clear();
        } else if (c == '(' || c == '[') {
            ++depth;
            cur += c;
        } else if (c == ')' || c == ']') {
            --depth;
            cur += c;
        } else if (c == ',' && depth <= 0 && text.substr(i).starts_with(", and ")) {
            raw.push_back(std::move(cur));
            cur.clear();
            // The separator has six characters; the loop's own step skips the sixth.
            i += 5;
        } else {
            cur += c;
        }
    }
    raw.push_back(std::move(cur));

    std::vector<std::string> out;
    for (const std::string& clause : raw) {
        // Marker, number and end punctuation come off in this order, with a trim between them
        // because each step looks at the very first or last character: `- 2) builds clean.` ends
        // as `builds clean`.
        std::string_view s = trim_unicode(clause);
        // A leading bullet: ASCII marks and the two bullet characters.
        for (;;) {
            if (s.starts_with("-") || s.starts_with("*")) s.remove_prefix(1);
            else if (s.starts_with("•")) s.remove_prefix(std::string_view("•").size());
            else if (s.starts_with("·")) s.remove_prefix(std::string_view("·").size());
            else break;
        }
        s = trim_unicode(s);
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
        while (!s.empty() && (s.front() == '.' || s.front() == ')')) s.remove_prefix(1);
        s = trim_unicode(s);
        while (!s.empty() && (s.back() == ',' || s.back() == '.')) s.remove_suffix(1);
        s = trim_unicode(s);
        // Fewer than three letters or digits is taken as leftover punctuation or a bare marker and
        // dropped. Characters are counted, not bytes. Callers number what remains, so changing
        // this limit shifts the clause numbers.
        if (std::ranges::count_if(utf8_chars(s), is_alnum_char) >= 3) out.emplace_back(s);
    }
    return out;
}

}  // namespace tarn::issue
