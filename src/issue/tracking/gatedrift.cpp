/*
 * Warns when the close gate compiled into this binary is older than the gate's source on the main
 * branch. `gate_source_set` works out which files that source is: it strips comments, finds
 * function definitions by their shape, follows includes from the file defining `issue_close`, then
 * follows calls. `gate_source_drift` counts the commits touching those files that the base refs
 * have and the build commit lacks, and words the result with its doubts. `build_tree_warning`
 * gives that text out at most once per process and is registered as a hook by
 * `build_tree_warning_install`.
 */
#include "issue/tracking/gatedrift.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/text.hpp"
#include "crew/guard/report.hpp"
#include "crew/spawn/base.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Shared by the drift warning and by the messages that say the check could not run, so both can be
// found by the same words.
constexpr std::string_view kGatePhrase = "the close gate that ran is NOT the one in this tree";
// The call walk starts at the function with this name. If no scanned file defines it,
// `gate_source_set` has no answer and the count widens to whole directories.
constexpr std::string_view kGateEntry = "issue_close";

// Identifier bytes: ASCII letters, digits and `_`, and every byte of a multi-byte character.
bool gd_ident(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
bool gd_ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }

// One source file after comment removal. Line numbers in `fns` are zero-based indexes into
// `lines`, and a name defined twice in a file keeps only its first definition.
struct GdFile {
    std::string path;    // relative to <root>/src
    std::string module;  // the file's stem
    std::vector<std::string> lines;
    std::vector<std::string> includes;           // "issue/x.hpp" as written
    std::map<std::string, std::pair<size_t, size_t>> fns;  // name → [first, end)
};

// Words that look like a function name or a return type but start a statement. They are tested
// both as the name, as in `else if (x) {`, and as the first word before it, as in `return
// make(x)`.
constexpr std::string_view kGdNotDefs[] = {"if",     "for",    "while",    "switch",        "catch",
                                           "return", "sizeof", "decltype", "static_assert", "alignof",
                                           "co_return", "co_await", "co_yield", "throw",    "else",
                                           "case",   "new",    "delete",   "requires",      "noexcept"};

// The function a line begins the definition of: the last name before its first `(`, when what
// precedes that name reads as a return type or a qualification and the parentheses are followed
// by `{` before any `;` (looking at most a few lines on).
std::optional<std::string> gd_defined_name(const std::vector<std::string>& lines, size_t i) {
    std::string_view t = trim(lines[i]);
    // Preprocessor lines, closing braces and lines complete with a semicolon cannot open a
    // definition.
    if (t.empty() || t.front() == '#' || t.front() == '}' || t.ends_with(";")) return std::nullopt;
    const size_t paren = t.find('(');
    if (paren == std::string_view::npos || paren == 0) return std::nullopt;
    std::string_view head = trim_end(t.substr(0, paren));
    // Walks back from the parenthesis over identifier bytes: for `bool ready(int n) {` the name is
    // `ready` and the text before it is `bool `.
    size_t start = head.size();
    while (start > 0 && gd_ident(static_cast<unsigned char>(head[start - 1]))) --start;
    std::string_view name = head.substr(start);
    if (name.empty() || !gd_ident_start(static_cast<unsigned char>(name.front()))) return std::nullopt;
    std::string_view before = head.substr(0, start);
    // Lets a destructor such as `Foo::~Foo()` pass the character check below, which does not admit
    // `~`.
    if (before.ends_with("~")) before.remove_suffix(1);
    const bool qualified = before.ends_with("::");
    // Only characters found in types and qualifications may precede the name. An `=`, a dot or a
    // parenthesis marks an expression, so `x = f(1)` is refused.
    for (char c : before)
        if (!(gd_ident(static_cast<unsigned char>(c)) || c == ':' || c == '<' || c == '>' || c == ',' || c == '*' ||
              c == '&' || c == ' ' || c == '\t'))
            return std::nullopt;
    // A bare `run(x)` at the start of a line is a call; a definition needs a return type or a `::`
    // in front.
    if (trim(before).empty() && !qualified) return std::nullopt;
    for (auto kw : kGdNotDefs) {
        if (name == kw) return std::nullopt;
        std::string_view first = trim(before);
        first = first.substr(0, first.find_first_of(" \t"));
        if (first == kw) return std::nullopt;
    }
    // Balance the parentheses, then the first `{` or `;` decides.
    int depth = 0;
    bool opened = false;
    // A signature may run over several lines, but the search stops after twelve, this one
    // included, so an unbalanced parenthesis cannot drag it through the file.
    for (size_t l = i; l < lines.size() && l < i + 12; ++l) {
        std::string_view s = lines[l];
        size_t from = l == i ? s.find('(') : 0;
        for (size_t k = from; k < s.size(); ++k) {
            const char c = s[k];
            if (c == '(') {
                ++depth;
                opened = true;
            } else if (c == ')') {
                // Braces and semicolons count only once the depth is back at zero, so a default
                // argument such as `Opts o = {}` does not pass for the body.
                --depth;
            } else if (opened && depth == 0) {
                if (c == '{') return std::string(name);
                if (c == ';') return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

GdFile gd_read(std::string path, std::string_view text) {
    GdFile f;
    f.path = std::move(path);
    const fs::path p(f.path);
    f.module = p.stem().string();
    f.lines = gate_source_lines(text);
    for (size_t i = 0; i < f.lines.size(); ++i) {
        std::string_view t = trim(f.lines[i]);
        if (t.starts_with("#")) {
            t.remove_prefix(1);
            t = trim_start(t);
            if (t.starts_with("include")) {
                t = trim_start(t.substr(7));
                // Only quoted includes are kept; those in angle brackets cannot name a file of
                // this tree.
                if (t.size() > 2 && t.front() == '"') {
                    const auto close = t.find('"', 1);
                    if (close != std::string_view::npos) f.includes.emplace_back(t.substr(1, close - 1));
                }
            }
            continue;
        }
        auto name = gd_defined_name(f.lines, i);
        if (!name || f.fns.contains(*name)) continue;
        const std::string_view line = f.lines[i];
        const size_t indent = line.size() - trim_start(line).size();
        // The body is taken to end at the first later line that holds just a closing brace at the
        // definition's own indentation. This relies on the formatting of the sources instead of
        // matching braces; without such a line the range runs to the end of the file.
        const std::string closing = std::string(indent, ' ') + "}";
        size_t end = f.lines.size();
        for (size_t j = i + 1; j < f.lines.size(); ++j)
            if (trim_end(f.lines[j]) == closing) {
                end = j + 1;
                break;
            }
        // The range begins after the line with the name, so the definition's own name and
        // parenthesis are not read as a call to itself.
        f.fns.emplace(*name, std::pair{i + 1, end});
    }
    return f;
}

// A source file of this size is not one anybody wrote by hand.
constexpr size_t kGdSourceLimit = 8u << 20;

// Lists headers and sources below `dir` with `/`-separated paths relative to the first folder. A
// folder that cannot be read is skipped without an error, and the order is whatever the file
// system gives, so callers must sort if order matters to them.
void gd_collect(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = utf8_lossy(it->path().filename().string());
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        std::error_code e2;
        // A linked folder is not walked: it may lead out of the tree, or round in a circle.
        if (fs::is_directory(it->symlink_status(e2))) gd_collect(it->path(), rel, out);
        else if (name.ends_with(".hpp") || name.ends_with(".cpp")) out.push_back(rel);
    }
}

struct GdRun {
    bool started = false;
    int code = -1;
    std::string out, err;
};

// Runs git without a shell and with no input, so arguments need no quoting and git cannot wait for
// an answer. A git that never started leaves `started` false; one ended by a signal gets code -1,
// which callers treat as failure.
GdRun gd_git(const fs::path& root, std::vector<std::string> args) {
    plat::SpawnOptions opts;
    opts.argv.push_back("git");
    for (auto& a : args) opts.argv.push_back(std::move(a));
    opts.cwd = root;
    opts.in = plat::Stdio::null;
    auto r = plat::run_capture(std::move(opts));
    if (!r) return {};
    return {true, r->status.signal == 0 ? r->status.code : -1, std::move(r->out), std::move(r->err)};
}

// The `--` keeps git from taking a path for a revision or an option. It must come after the
// revisions, so callers pass those in `args`.
std::vector<std::string> gd_args(std::vector<std::string> args, const std::vector<std::string>& pathspecs) {
    args.push_back("--");
    for (const auto& p : pathspecs) args.push_back(p);
    return args;
}

// Nothing returned means git failed; an empty list means it ran and printed nothing. The caller
// relies on this difference when it lists changed files.
std::optional<std::vector<std::string>> gd_lines(const fs::path& root, const std::vector<std::string>& pathspecs,
                                                 std::vector<std::string> args) {
    auto r = gd_git(root, gd_args(std::move(args), pathspecs));
    if (!r.started || r.code != 0) return std::nullopt;
    std::vector<std::string> lines;
    for (auto& l : split(utf8_lossy(r.out), '\n'))
        if (auto t = trim(l); !t.empty()) lines.emplace_back(t);
    return lines;
}

std::string gd_first_line(std::string_view text) {
    text = trim(text);
    return std::string(trim(text.substr(0, text.find('\n'))));
}

std::string gd_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out + "\"";
}

// Git gives meaning to a leading `:` and to glob characters; such a pathspec cannot be compared
// with file names as plain text.
bool gd_literal(std::string_view p) {
    return !p.empty() && !p.starts_with(":") && p.find_first_of("*?[]") == std::string_view::npos;
}

}  // namespace

// Removes comments while copying string, character and raw literals untouched, so a `//` inside a
// string does not swallow the rest of its line. Newlines inside block comments survive, which
// keeps line positions equal to those of the file.
std::vector<std::string> gate_source_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    auto copy_quoted = [&](char q) {
        out.push_back(s[i++]);
        while (i < s.size()) {
            const char c = s[i];
            // An escape is copied as a pair, so `\"` does not end the literal.
            if (c == '\\' && i + 1 < s.size()) {
                out.append(s.substr(i, 2));
                i += 2;
                continue;
            }
            out.push_back(c);
            ++i;
            if (c == q) return;
        }
    };
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            copy_quoted('"');
        } else if (c == '\'' && i + 1 < s.size() && (s[i + 1] == '\\' || (i + 2 < s.size() && s[i + 2] == '\''))) {
            // The condition tells a character literal from a digit separator: in `1'000` neither a
            // backslash nor a quote two places on follows, so the mark is copied as plain text.
            copy_quoted('\'');
        } else if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' &&
                   (i == 0 || !gd_ident(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '8' || s[i - 1] == 'u' ||
                    s[i - 1] == 'U' || s[i - 1] == 'L')) {
            // R"delim( … )delim": everything up to the closing delimiter is text.
            const size_t open = s.find('(', i + 2);
            // Without an opening parenthesis this is no complete raw string, so the remainder is
            // kept as it is.
            if (open == std::string_view::npos) {
                out.append(s.substr(i));
                break;
            }
            // For `R"x(a)x"` the delimiter is `x` and the closing text is `)x"`. Quotes and
            // slashes before that point are plain content.
            const std::string closing = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
            const size_t end = s.find(closing, open + 1);
            const size_t stop = end == std::string_view::npos ? s.size() : end + closing.size();
            out.append(s.substr(i, stop - i));
            i = stop;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            i += 2;
            while (i < s.size() && !(s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/')) {
                if (s[i] == '\n') out.push_back('\n');
                ++i;
            }
            i = std::min(s.size(), i + 2);
        } else {
            out.push_back(c);
            ++i;
        }
    }
    std::vector<std::string> lines;
    size_t at = 0;
    // A final newline adds no empty line: `a\nb\n` gives two lines. A trailing carriage return is
    // dropped, so files with Windows line ends compare the same.
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

// Returns paths relative to `src`, or nothing when the set cannot be trusted to be complete. The
// caller then counts over whole directories, so giving up here costs precision, not the warning.
std::optional<std::set<std::string>> gate_source_set(const fs::path& root) {
    std::vector<std::string> found;
    gd_collect(root / "src", "", found);
    std::map<std::string, GdFile> kept;
    for (const auto& rel : found) {
        if (!rel.starts_with("issue/")) continue;
        // The checkout's own sources: a link, a FIFO or a huge file there is no answer.
        auto read = plat::read_untrusted_file(root / "src" / rel, kGdSourceLimit);
        // One unreadable file voids the whole answer, because a set silently lacking it would make
        // the drift look smaller.
        if (!read || !*read) return std::nullopt;
        const std::string& text = **read;
        if (!is_valid_utf8(text)) return std::nullopt;
        kept.emplace(rel, gd_read(rel, text));
    }
    if (kept.empty()) return std::nullopt;
    std::string entry;
    // The map is sorted by path, so when several files define the entry function the first path
    // wins, whatever order the folders were read in.
    for (const auto& [path, f] : kept)
        if (f.fns.contains(std::string(kGateEntry))) {
            entry = path;
            break;
        }
    if (entry.empty()) return std::nullopt;

    // The module tree: the entry file and what it includes, a header bringing its source along.
    std::set<std::string> tree{entry};
    std::deque<std::string> queue{entry};
    while (!queue.empty()) {
        const std::string at = queue.front();
        queue.pop_front();
        for (const auto& inc : kept.at(at).includes) {
            if (!inc.starts_with("issue/")) continue;
            const std::string stem = fs::path(inc).replace_extension().string();
            // Including `issue/x.hpp` also brings in `issue/x.cpp`, whose own includes are then
            // followed. Only files already read are queued, which is why `kept.at` cannot fail,
            // and `tree.insert` stops include cycles.
            for (const std::string& cand : {inc, stem + ".hpp", stem + ".cpp"})
                if (kept.contains(cand) && tree.insert(cand).second) queue.push_back(cand);
        }
    }
    // A module is a file stem, so a header and its source share one entry, as do files of the same
    // stem in different folders. Only files in the include tree are listed.
    std::map<std::string, std::vector<std::string>> by_module;
    for (const auto& path : tree) by_module[kept.at(path).module].push_back(path);

    // `reached` gathers files for the result, while `visited` holds file and function pairs
    // already scanned. A file can be reached by a mere mention of its module without any function
    // in it being followed.
    std::set<std::string> reached{entry};
    std::set<std::pair<std::string, std::string>> visited;
    std::deque<std::pair<std::string, std::string>> work{{entry, std::string(kGateEntry)}};
    while (!work.empty()) {
        auto item = work.front();
        work.pop_front();
        // Recursive functions, direct or mutual, would otherwise keep the queue from emptying.
        if (!visited.insert(item).second) continue;
        const GdFile& f = kept.at(item.first);
        const auto [first, end] = f.fns.at(item.second);
        std::string body;
        for (size_t l = first; l < std::min(end, f.lines.size()); ++l) body += f.lines[l] + "\n";
        struct Tok {
            std::string text;
            bool after_path, before_path, is_call;
        };
        std::vector<Tok> toks;
        for (size_t k = 0; k < body.size();) {
            // A token may not begin in the middle of a word, so the `x1f` in `0x1f` is not taken
            // for a name.
            if (!gd_ident_start(static_cast<unsigned char>(body[k])) ||
                (k > 0 && gd_ident(static_cast<unsigned char>(body[k - 1])))) {
                ++k;
                continue;
            }
            size_t e = k;
            while (e < body.size() && gd_ident(static_cast<unsigned char>(body[e]))) ++e;
            // The `::` must touch the token on either side, whereas the call parenthesis tested
            // next may follow whitespace or a line break.
            Tok t{body.substr(k, e - k), k >= 2 && body.compare(k - 2, 2, "::") == 0,
                  body.compare(e, 2, "::") == 0, false};
            size_t n = e;
            while (n < body.size() && std::isspace(static_cast<unsigned char>(body[n]))) ++n;
            t.is_call = n < body.size() && body[n] == '(';
            toks.push_back(std::move(t));
            k = e;
        }
        for (size_t k = 0; k < toks.size(); ++k) {
            const Tok& t = toks[k];
            // A name before `::` that matches a module pulls in that module's files even if what
            // follows is a type or constant, since a change there can alter the gate as well.
            if (t.before_path) {
                if (auto it = by_module.find(t.text); it != by_module.end()) reached.insert(it->second.begin(), it->second.end());
                continue;
            }
            if (!t.is_call) continue;
            std::optional<std::string> qualifier;
            if (t.after_path && k > 0 && toks[k - 1].before_path) qualifier = toks[k - 1].text;
            std::vector<std::string> candidates;
            // An unqualified call, or one qualified with the file's own module, is looked up in
            // the calling file alone. For `claims::scan(x)` in another file, the files with stem
            // `claims` are searched for `scan`.
            if (!qualifier || *qualifier == f.module) candidates.push_back(f.path);
            else if (auto it = by_module.find(*qualifier); it != by_module.end()) candidates = it->second;
            for (const auto& c : candidates)
                if (kept.at(c).fns.contains(t.text)) {
                    reached.insert(c);
                    work.emplace_back(c, t.text);
                }
        }
    }
    // Reaching the entry file alone is taken as a failed derivation, not as a gate made of one
    // file.
    if (reached.size() < 2) return std::nullopt;
    return reached;
}

std::string gate_source_unchecked(std::string_view short_build, const fs::path& root, std::string_view reason) {
    return fmt::format("⚠ could not check this `tarn` ({}) against the close gate's source in {} — {}. \"{}\" cannot be "
                       "ruled out.",
                       short_build, root.string(), reason, kGatePhrase);
}

std::optional<std::string> gate_source_drift(const fs::path& root, std::string_view build_commit) {
    return gate_source_drift(root, build_commit, [&] { return crew::gitmerge::resolve_base(root, "main"); });
}

// Nothing returned means there is nothing to report: no drift was found, git could not be started,
// or `root` is no repository. Otherwise the text is a drift warning or says why the check could
// not be made. `main_base` is called only once the build commit has proved to be a full sha.
std::optional<std::string> gate_source_drift(const fs::path& root, std::string_view build_commit,
                                             const std::function<crew::BaseResolution()>& main_base) {
    const std::string build(trim(build_commit));
    if (build.size() != 40 || !std::ranges::all_of(build, [](unsigned char c) { return std::isxdigit(c); }))
        return fmt::format(
            "⚠ this `tarn` reports its build commit as `{}`, so \"{}\" cannot be ruled out: the gate in force is "
            "whatever this binary holds. Rebuild via tools/build-daemon-at.sh so it can be identified.",
            build, kGatePhrase);
    const std::string short_build = build.substr(0, 12);

    const crew::BaseResolution res = main_base();
    if (res.candidates.empty()) {
        // Tells a folder outside git, where silence is right, from a repository that merely lacks
        // a main ref, which is reported.
        auto r = gd_git(root, {"rev-parse", "--git-dir"});
        if (!r.started || r.code != 0) return std::nullopt;
        return gate_source_unchecked(
            short_build, root,
            "neither `origin/main` nor `main` resolves here, so there is no authoritative ref to compare the gate's "
            "source against — `git fetch` so `origin/main` exists (this is NOT measured against `HEAD`: on a checkout "
            "that is itself behind, that under-reports the drift and can report it as none at all)");
    }
    const bool has_remote = std::ranges::any_of(res.candidates, [](const auto& c) { return c.remote_tracking; });
    // The second number is how far local `main` is ahead. At 3 behind and 0 ahead it adds no
    // commits, so only the remote ref is counted; at 3 behind and 1 ahead both are. When the lag
    // is unknown and both refs exist, both are counted.
    const bool include_local =
        res.local_vs_remote ? res.local_vs_remote->second != 0 : res.candidates.size() == 2;
    std::vector<std::string> refs;
    for (const auto& c : res.candidates)
        if (c.remote_tracking || !has_remote || include_local) refs.push_back(c.name);

    std::vector<std::string> pathspecs;
    const auto set = gate_source_set(root);
    if (set)
        for (const auto& p : *set) pathspecs.push_back("src/" + p);
    else
        pathspecs = {"src/issue", "src/crew"};

    // Counts commits reachable from at least one ref but not from the build, limited to the
    // pathspecs. A commit on both refs counts once: two found only on the remote ref and one only
    // on the local ref give 3.
    std::vector<std::string> count_args{"rev-list", "--count"};
    for (const auto& r : refs) count_args.push_back(r);
    count_args.push_back("^" + build);
    auto counted = gd_git(root, gd_args(count_args, pathspecs));
    if (!counted.started) return std::nullopt;
    if (counted.code != 0) {
        const std::string err = utf8_lossy(counted.err);
        // Other failures, such as a build commit this clone does not have, are reported with the
        // first line of git's message.
        if (err.find("not a git repository") != std::string::npos) return std::nullopt;
        std::string reason = gd_first_line(err);
        return gate_source_unchecked(short_build, root, reason.empty() ? "git failed" : reason);
    }
    const std::string out(trim(utf8_lossy(counted.out)));
    const auto n = parse_u64_decimal(out);
    if (!n) return gate_source_unchecked(short_build, root, fmt::format("git printed {}, not a count", gd_quoted(out)));

    // `inner` holds the reason the pathspecs could not be checked, `caveat` the doubt that reaches
    // the reader. A count by itself cannot show that a pathspec matched no file, so that is tested
    // separately.
    std::optional<std::string> inner;
    std::vector<std::string> not_literal;
    for (const auto& p : pathspecs)
        if (!gd_literal(p)) not_literal.push_back(p);
    const std::string first_ref(trim(refs.empty() ? std::string() : refs.front()));
    if (pathspecs.empty()) {
        inner = "the pathspec list arrived EMPTY, so whatever it was meant to narrow was not narrowed at all";
    } else if (!not_literal.empty()) {
        inner = fmt::format(
            "{} of these {} pathspecs are not literal paths ({}) — this attributes git's answer back to each entry by "
            "literal prefix and cannot say which of a pattern's matches belongs to which entry, so it refuses to guess "
            "rather than invent a dead entry",
            not_literal.size(), pathspecs.size(), fmt::join(not_literal, ", "));
    } else if (first_ref.empty()) {
        inner = "there was no revision to ask about, so nothing could be compared against the pathspecs";
    }
    std::optional<std::string> caveat;
    if (!inner) {
        // With `-z` git prints names unquoted and separated by NUL, so names with unusual
        // characters still compare equal. `--full-name` makes them relative to the repository
        // root.
        auto tree = gd_git(root, gd_args({"ls-tree", "-r", "-z", "--name-only", "--full-name", first_ref}, pathspecs));
        if (!tree.started) {
            inner = "`git ls-tree` could not be run (git could not be started)";
        } else if (tree.code != 0) {
            std::string why = gd_first_line(utf8_lossy(tree.err));
            inner = fmt::format("`git ls-tree {}` failed here ({})", first_ref, why.empty() ? "no output" : why);
        } else {
            std::vector<std::string> names;
            for (auto& piece : split(utf8_lossy(tree.out), '\0'))
                if (!piece.empty()) names.push_back(piece);
            std::vector<std::string> dead;
            for (const auto& p : pathspecs) {
                std::string_view stem = p;
                while (stem.ends_with("/")) stem.remove_suffix(1);
                // The added slash keeps `src/issue` from matching `src/issues.cpp`, while
                // `src/issue/close.cpp` still counts as lying below it.
                const std::string prefix = std::string(stem) + "/";
                if (std::ranges::none_of(names, [&](const auto& nm) { return nm == p || nm.starts_with(prefix); }))
                    dead.push_back(p);
            }
            if (!dead.empty())
                caveat = fmt::format(
                    "{} of the {} pathspecs it was taken over match NOTHING tracked in this repo ({}) — git answers "
                    "`0` for an unmatched pathspec on a QUERY and says nothing on stderr, so the figure can only be an "
                    "UNDER-report (#0994, #0995)",
                    dead.size(), pathspecs.size(), fmt::join(dead, ", "));
        }
    }
    if (inner)
        caveat = fmt::format(
            "whether its pathspecs match anything at all could not be checked — {} — so an entry matching nothing, "
            "which git would answer `0` for in silence, cannot be ruled out (#0995)",
            *inner);

    // Zero means no drift only if the pathspecs are known to match something. With a caveat the
    // zero proves nothing, so a message is given instead of silence.
    if (*n == 0) {
        if (!caveat) return std::nullopt;
        return gate_source_unchecked(short_build, root, fmt::format("the gate-source count came back ZERO, but {}", *caveat));
    }

    // The file names and newest commit are extras: if git fails here the warning still goes out
    // with its count, just without them.
    std::string detail;
    std::vector<std::string> changed;
    bool diff_failed = false;
    for (const auto& r : refs) {
        auto lines = gd_lines(root, pathspecs, {"diff", "--name-only", fmt::format("{}..{}", build, r)});
        if (!lines) {
            diff_failed = true;
            break;
        }
        // With two refs the same file usually shows up in both diffs; it is listed once, at its
        // first position.
        for (auto& l : *lines)
            if (std::ranges::find(changed, l) == changed.end()) changed.push_back(std::move(l));
    }
    if (!diff_failed && !changed.empty()) {
        // Six changed files give four names and `and 2 more`.
        std::vector<std::string> shown(changed.begin(), changed.begin() + std::min<size_t>(4, changed.size()));
        if (changed.size() > 4) shown.push_back(fmt::format("and {} more", changed.size() - 4));
        std::vector<std::string> log_args{"log", "-1", "--oneline", "--no-decorate"};
        for (const auto& r : refs) log_args.push_back(r);
        log_args.push_back("^" + build);
        std::string newest;
        if (auto log = gd_lines(root, pathspecs, log_args); log && !log->empty()) newest = "; newest " + log->front();
        detail = fmt::format(" ({}{})", fmt::join(shown, ", "), newest);
    }

    std::vector<std::string> quoted;
    for (const auto& r : refs) quoted.push_back(fmt::format("`{}`", r));
    // Each notice states a limit of the count, so the reader can tell a figure that may be too low
    // from one that is an upper bound.
    std::string notices;
    if (refs.size() == 2)
        notices += fmt::format(
            " BOTH base refs were counted — {} — because a local ref ahead of the remote carries gate source this "
            "binary may lack (#0854).",
            res.local_vs_remote ? fmt::format("local `main` is {} behind / {} ahead of `origin/main`",
                                              res.local_vs_remote->first, res.local_vs_remote->second)
                                : std::string("git could not count the lag between them, so neither was assumed to "
                                              "hold the other's commits"));
    if (!has_remote)
        notices +=
            " There is no `origin/main` in this repo, so this count could not be checked against a remote: a local base "
            "ref that is itself behind under-reports it, and at zero this notice says nothing at all.";
    if (caveat) notices += fmt::format(" ⚠ And this count is narrower than it looks: {}.", *caveat);
    if (!set)
        notices +=
            " ⚠ The close gate's source set could NOT be derived from the module tree here, so this counted the whole "
            "of `issue/` and `crew/` instead: the figure is an UPPER BOUND and some of those commits may touch nothing "
            "this close runs.";
    return fmt::format(
        "⚠ {}: this `tarn` was built from {}, and the gate's source in {} has moved {} commit(s) on {} since{} — the "
        "gates below are the ones compiled into this binary, not the ones you can read. Roll the binary (`tarn machine "
        "swap <binary> --yes`) before trusting this close.{}",
        kGatePhrase, short_build, root.string(), *n, fmt::join(quoted, " + "), detail, notices);
}

std::optional<std::string> build_tree_warning(const fs::path& root) {
    static std::atomic<bool> asked{false};
    // The exchange lets exactly one caller through, even with several threads. Later calls get
    // nothing whatever `root` they pass, also when the first call found no drift.
    if (asked.exchange(true)) return std::nullopt;
    auto drift = gate_source_drift(root, buildinfo::commit);
    if (!drift) return std::nullopt;
    return fmt::format("tarn: {}", *drift);
}

// Must run before the guard's report asks for the warning; until then this code has registered no
// function there.
void build_tree_warning_install() { crew::guard::build_tree_warning_set(&build_tree_warning); }

}  // namespace tarn::issue
