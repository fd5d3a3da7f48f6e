/*
 * Works out the short notes that tell a reader whether what a letter talks about still holds.
 * letter_notes runs independent checks over the body and a few fields; a check with nothing
 * certain to say adds no note. The facts come through the ListingContext, which also remembers
 * branch verdicts, while the git snapshot and the crew list are read once per process into
 * statics. Letter bodies are free text, so the scanners match narrowly, and hex runs are also
 * compared with known commits before they are reported.
 */
#include "client/letters/letternotes.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "client/send.hpp"
#include "crew/fence/marker.hpp"
#include "foundation/git.hpp"
#include "issue/storage/store.hpp"
#include "platform/process.hpp"
#include "remote/delivery.hpp"

namespace tarn::client {

using namespace remote;

namespace fs = std::filesystem;

namespace {

constexpr size_t kReflogMax = 500;
constexpr size_t kHeadsMax = 1000;
// Upper bound for a number to be accepted as a process id; a larger one after "pid" is dropped as
// something else.
constexpr int64_t kPidMax = 4'194'304;

// Plain ASCII tests, independent of the locale. They also accept bytes of UTF-8 text, which can be
// negative as char and must not be passed unconverted to std::isalnum.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Accepts full ids only: 40 lower-case hex digits. Abbreviated, upper-case and 64-digit ids are
// refused.
bool is_commit_id(std::string_view s) { return s.size() == 40 && std::ranges::all_of(s, is_lower_hex); }

// A reflog keeps a line for every move of HEAD; only its newest lines are used.
constexpr size_t kReflogFileLimit = 64u << 20;

// Splits on runs of blanks and tabs without producing empty fields: "a  b " gives "a" and "b".
std::vector<std::string> fields_of(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        // Trailing blanks leave j equal to i, and no field is added for them.
        if (j > i) out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The git command's trimmed output lines, or none when it could not start or failed.
std::optional<std::vector<std::string>> git_lines(ListingContext& ctx, std::vector<std::string> args) {
    // Counted before the start, so runs that fail or time out are included.
    ++ctx.git_runs;
    plat::SpawnOptions opts;
    opts.argv = {"git"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = ctx.cwd;
    // With no standard input git cannot sit waiting for an answer from the terminal.
    opts.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = std::chrono::seconds(30);
    auto r = plat::run_capture(std::move(opts), copts);
    // Keep none apart from an empty list: none means git gave no usable answer, while an empty
    // list means it succeeded and printed nothing. branch_landed_verdict reads the latter as "all
    // landed".
    if (!r || r->timed_out || !r->status.success()) return std::nullopt;
    std::vector<std::string> lines;
    for (const std::string& l : split(r->out, '\n')) {
        std::string t(trim(l));
        if (!t.empty()) lines.push_back(std::move(t));
    }
    return lines;
}

// Reports a blocker letter as spent only when every issue it cites is closed. With #123 and #0456
// both closed the note is "spent: #0123, #0456 closed"; one issue that is open or absent
// suppresses it.
std::optional<std::string> spent_blockers(std::string_view body, ListingContext& ctx) {
    auto open = body.find("<feature-blocker");
    if (open == std::string_view::npos) return std::nullopt;
    auto close = body.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view section = body.substr(close + 1);
    // Without a closing tag the section runs to the end of the body.
    if (auto end = section.find("</feature-blocker>"); end != std::string_view::npos) section = section.substr(0, end);
    std::vector<std::string> ids;
    auto pieces = split(section, '#');
    // Piece 0 is the text before the first '#', so it cannot start with an issue number.
    for (size_t i = 1; i < pieces.size(); ++i) {
        size_t n = 0;
        while (n < pieces[i].size() && is_digit(pieces[i][n])) ++n;
        // Numbers under three digits are not taken for issues: "#12" is skipped, "#123" is kept.
        // Normalising before the duplicate test makes "#123" and "#0123" one entry.
        if (n < 3) continue;
        std::string id = normalise_issue_id(pieces[i].substr(0, n));
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    }
    if (ids.empty()) return std::nullopt;
    for (const std::string& id : ids)
        if (ctx.issue_state(id) != IssueState::closed) return std::nullopt;
    std::vector<std::string> shown;
    for (const std::string& id : ids) shown.push_back("#" + id);
    return fmt::format("spent: {} closed", fmt::join(shown, ", "));
}

std::optional<std::string> merge_request_branch(std::string_view body) {
    auto open = body.find("<merge-request ");
    if (open == std::string_view::npos) return std::nullopt;
    auto close = body.find('>', open);
    // The attribute is searched for inside the opening tag only, so a branch=" further down in the
    // prose is not picked up.
    std::string_view tag = body.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open);
    constexpr std::string_view kAttr = "branch=\"";
    auto at = tag.find(kAttr);
    if (at == std::string_view::npos) return std::nullopt;
    // The value is read from the whole body and not from the cut tag, so a '>' inside the quotes
    // does not shorten it: branch="a>b" gives a>b.
    std::string_view rest = body.substr(open + at + kAttr.size());
    auto quote = rest.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, quote));
}

// Finds the first number after each free-standing "pid", "ppid" or "kill", in order of appearance
// and without duplicates. The match is case-sensitive, and `kill 12 34` yields only 12.
std::vector<int64_t> pids_in(std::string_view body) {
    std::vector<int64_t> pids;
    for (size_t i = 0; i < body.size(); ++i) {
        size_t len = 0;
        for (std::string_view w : {"ppid", "pid", "kill"})
            if (body.substr(i, w.size()) == w) {
                len = w.size();
                break;
            }
        if (len == 0) continue;
        // The word must stand alone on both sides: "rapid 12" fails here, and "pids 12" fails at
        // the test after the word.
        if (i > 0 && is_alnum(body[i - 1])) continue;
        size_t j = i + len;
        if (j < body.size() && is_alnum(body[j])) continue;
        // Steps over separators and dash options to reach the number. In `kill -9 1234` it skips
        // the blank, then "-9", then the blank, and stops at 1234.
        for (;;) {
            if (j < body.size() && (body[j] == ' ' || body[j] == ':' || body[j] == '=')) {
                ++j;
            } else if (j + 1 < body.size() && body[j] == '-' && is_alnum(body[j + 1])) {
                ++j;
                while (j < body.size() && is_alnum(body[j])) ++j;
            } else {
                break;
            }
        }
        size_t k = j;
        while (k < body.size() && is_digit(body[k])) ++k;
        // Drops a word with no number after it, and caps the length at nine digits so that stoll
        // cannot go out of range.
        if (k == j || k - j > 9) continue;
        const int64_t pid = std::stoll(std::string(body.substr(j, k - j)));
        if (pid >= 1 && pid <= kPidMax && std::ranges::find(pids, pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
}

std::optional<std::string> pid_note(std::string_view body, std::optional<uint64_t> ts, ListingContext& ctx) {
    auto pids = pids_in(body);
    if (pids.empty()) return std::nullopt;
    std::vector<std::string> shown;
    // At most four processes are probed, however many the body names; the rest are only counted,
    // so six ids end in ", +2 more".
    for (size_t i = 0; i < pids.size() && i < 4; ++i) {
        plat::ProcessProbe p = ctx.probe(pids[i]);
        // Stays "live?" when the process exists but its start time or the letter's timestamp is
        // unknown, so reuse cannot be ruled out.
        std::string_view state = "live?";
        // A process that started after the letter was written cannot be the one it meant. Two
        // seconds of slack absorb rounding: for a letter at 10,000,500 ms the limit is 10,002 s,
        // so a start at 10,003 s is "reused" and one at 10,002 s is "live".
        if (!p.exists) state = "gone";
        else if (p.started_unix_s && ts) state = *p.started_unix_s > *ts / 1000 + 2 ? "reused" : "live";
        shown.push_back(fmt::format("{} {}", pids[i], state));
    }
    std::string more = pids.size() > 4 ? fmt::format(", +{} more", pids.size() - 4) : "";
    return fmt::format("pids here: {}{}", fmt::join(shown, ", "), more);
}

// Collects free-standing lower-case hex runs of 7 to 40 digits. Words such as "defaced" and plain
// numbers also qualify, so commit_note must still check each run against known commits.
std::vector<std::string> hex_runs(std::string_view body) {
    std::vector<std::string> runs;
    size_t i = 0;
    while (i < body.size()) {
        // A run may start only where the previous character is no letter or digit, which keeps the
        // tail of a longer word from being taken for an id.
        if (!is_lower_hex(body[i]) || (i > 0 && is_alnum(body[i - 1]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < body.size() && is_lower_hex(body[j])) ++j;
        // The run stops at the first character that is not lower-case hex. If that is a letter,
        // the run was only the start of a word, as in "decades".
        const bool followed_by_letter = j < body.size() && is_letter(body[j]);
        const size_t n = j - i;
        if (!followed_by_letter && n >= 7 && n <= 40) {
            std::string run(body.substr(i, n));
            if (std::ranges::find(runs, run) == runs.end()) runs.push_back(std::move(run));
        }
        i = j;
    }
    return runs;
}

std::optional<std::string> commit_note(std::string_view body, std::optional<uint64_t> ts, ListingContext& ctx) {
    auto runs = hex_runs(body);
    if (runs.empty()) return std::nullopt;
    const GitHeadSnapshot& g = ctx.snapshot();
    std::vector<std::string> cites;
    for (const std::string& run : runs) {
        // A citation of the current HEAD still holds and needs no note.
        if (g.head && g.head->starts_with(run)) continue;
        // Only a prefix of an id from the reflog or a branch tip counts as a commit; any other run
        // is dropped in silence.
        const bool known = std::ranges::any_of(g.reflog, [&](const auto& e) { return e.second.starts_with(run); }) ||
                           std::ranges::any_of(g.heads, [&](const auto& h) { return h.starts_with(run); });
        if (!known) continue;
        // Remains the verdict when the letter has no timestamp or the reflog has no entry as old
        // as the letter.
        std::string verdict = "moved";
        if (ts) {
            const uint64_t s = *ts / 1000;
            std::optional<uint64_t> m;
            // Finds where HEAD stood when the letter was written: the newest reflog time not after
            // it. With moves at 100, 200 and 300 s and a letter at 250,000 ms, m becomes 200.
            for (const auto& [t, id] : g.reflog)
                if (t <= s && (!m || t > *m)) m = t;
            if (m) {
                // Several moves can share one second, so any entry at that time may match. In the
                // example, citing the commit of 200 gives "overtaken", while citing that of 100
                // gives "stale-when-written", as HEAD had already left it.
                const bool was_head = std::ranges::any_of(
                    g.reflog, [&](const auto& e) { return e.first == *m && e.second.starts_with(run); });
                verdict = was_head ? "overtaken" : "stale-when-written";
            }
        }
        cites.push_back(fmt::format("{} {}", run.substr(0, 9), verdict));
    }
    if (cites.empty()) return std::nullopt;
    // The min keeps the end iterator inside the vector when there are fewer than three citations.
    std::vector<std::string> first(cites.begin(), cites.begin() + static_cast<ptrdiff_t>(std::min<size_t>(3, cites.size())));
    std::string more = cites.size() > 3 ? fmt::format(", +{} more", cites.size() - 3) : "";
    std::string where;
    if (g.head && g.branch) where = fmt::format(" — {} is now at {}", *g.branch, g.head->substr(0, 9));
    else if (g.head) where = fmt::format(" — now at {}", g.head->substr(0, 9));
    return fmt::format("cites {}{}{}", fmt::join(first, ", "), more, where);
}

}  // namespace

IssueState issue_state_in(const std::filesystem::path& dir, const std::string& id) {
    auto issue = issue::issue_load(project_root_of(dir), id);
    // Any failure to load counts as absent, not closed, so an issue that cannot be read never
    // makes a blocker look spent.
    if (!issue) return IssueState::absent;
    return issue->status == "archived" ? IssueState::closed : IssueState::open;
}

std::string normalise_issue_id(std::string_view id) {
    std::string_view t = trim(id);
    while (t.starts_with('#')) t.remove_prefix(1);
    // Pads short numbers to four digits: "#7" becomes "0007" and " ##42 " becomes "0042". Five
    // digits or more, and ids that are not all digits, are only trimmed and stripped of '#'.
    if (!t.empty() && t.size() <= 4 && std::ranges::all_of(t, is_digit))
        return std::string(4 - t.size(), '0') + std::string(t);
    return std::string(t);
}

// Reads the repository's files directly and starts no git process. Fields that cannot be
// determined stay empty, and outside a repository the whole snapshot does.
GitHeadSnapshot git_head_snapshot_at(const fs::path& start) {
    GitHeadSnapshot snap;
    std::error_code ec;
    // The whole way up: the notes name whichever repository the command runs in.
    const auto root = repository_root(fs::absolute(start, ec), std::numeric_limits<int>::max());
    const auto found = root ? git_dir_of(*root) : std::nullopt;
    if (!found) return snap;
    const fs::path& gitdir = *found;
    // A linked worktree has its own HEAD and HEAD reflog, but shares branches and packed refs with
    // the main repository. HEAD is therefore read from gitdir and refs from common.
    const fs::path common = git_common_dir_of(gitdir);
    const auto packed = git_packed_refs(common);
    if (auto head = git_file_text(gitdir / "HEAD")) {
        std::string_view h = trim(*head);
        if (h.starts_with("ref:")) {
            std::string ref(trim(h.substr(4)));
            if (auto slash = ref.rfind('/'); slash != std::string::npos) snap.branch = ref.substr(slash + 1);
            // The loose ref file is tried first because git updates it without rewriting
            // packed-refs, so a packed entry for the same name can be older.
            auto content = git_file_text(common / ref);
            if (content && is_commit_id(trim(*content))) {
                snap.head = std::string(trim(*content));
            } else {
                for (const auto& [id, name] : packed)
                    if (name == ref && is_commit_id(id)) {
                        snap.head = id;
                        break;
                    }
            }
        } else if (is_commit_id(h)) {
            // A detached HEAD holds the commit id itself. The branch stays unset, and commit_note
            // then writes "now at" without a name.
            snap.head = std::string(h);
        }
    }
    if (auto log = git_file_text(gitdir / "logs" / "HEAD", kReflogFileLimit)) {
        for (const std::string& line : split(*log, '\n')) {
            auto f = fields_of(line);
            // Field 0 is the id before the move and field 1 the id after it; only the latter tells
            // where HEAD stood from then on.
            if (f.size() < 2 || !is_commit_id(f[1])) continue;
            std::optional<uint64_t> time;
            // The time has no fixed position, because the name before it can have any number of
            // words. With a two-word name and an address it is field 5. The first decimal above
            // 1,000,000,000 is taken, so small numbers in a name are passed over.
            for (size_t i = 2; i < f.size() && !time; ++i)
                if (auto n = parse_u64_decimal(f[i]); n && *n > 1'000'000'000 && !f[i].starts_with('+')) time = n;
            if (!time) continue;
            snap.reflog.emplace_back(*time, f[1]);
        }
        // Git appends to the reflog, so the newest entries are at the end and the surplus is
        // erased from the front: of 620 entries the first 120 go.
        if (snap.reflog.size() > kReflogMax)
            snap.reflog.erase(snap.reflog.begin(), snap.reflog.end() - static_cast<ptrdiff_t>(kReflogMax));
    }
    std::set<std::string> seen;
    // The single way into heads, so the cap, the id check and the removal of duplicates hold for
    // loose and packed refs alike. Several branches may share one tip.
    auto add_head = [&](const std::string& id) {
        if (snap.heads.size() < kHeadsMax && is_commit_id(id) && seen.insert(id).second) snap.heads.push_back(id);
    };
    const fs::path heads_dir = common / "refs" / "heads";
    if (fs::is_directory(heads_dir, ec)) {
        // Recursive because a branch name with a slash is stored as a subdirectory. The error_code
        // overloads end the walk on a failure instead of throwing, and the tips found so far are
        // kept.
        for (auto it = fs::recursive_directory_iterator(heads_dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (snap.heads.size() >= kHeadsMax) break;
            if (!it->is_regular_file(ec)) continue;
            if (auto text = git_file_text(it->path())) add_head(std::string(trim(*text)));
        }
    }
    // Adds branches that exist only in packed-refs. Tags and remote branches fail the prefix test.
    for (const auto& [id, name] : packed)
        if (name.starts_with("refs/heads/")) add_head(id);
    return snap;
}

// Taken once per process from the directory current at the first call; later moves of HEAD are not
// seen. call_once lets concurrent first callers wait for one result, and the reference stays valid
// and unchanged afterwards.
const GitHeadSnapshot& git_head_snapshot() {
    static std::once_flag once;
    static GitHeadSnapshot snap;
    std::call_once(once, [] {
        std::error_code ec;
        snap = git_head_snapshot_at(fs::current_path(ec));
    });
    return snap;
}

// None means the session is not among the listed crew, which differs from false, a member still
// active. The list is read once, so later changes in the crew do not show in this process.
std::optional<bool> crew_sender_retired(const std::string& session_id) {
    static std::once_flag once;
    static std::map<std::string, bool> retired;
    std::call_once(once, [] {
        std::error_code ec;
        for (const auto& c : crew::guard::armed(fs::current_path(ec))) retired[c.session_id] = c.gone || c.disarmed;
    });
    auto it = retired.find(session_id);
    if (it == retired.end()) return std::nullopt;
    return it->second;
}

// Compares with the local origin/main and fetches nothing, so the verdict is only as fresh as the
// last fetch. The result is kept in the context even when it is none, so a branch that cannot be
// judged is not tried again for every letter.
std::optional<std::string> branch_landed_verdict(const std::string& branch, ListingContext& ctx) {
    if (auto it = ctx.landed.find(branch); it != ctx.landed.end()) return it->second;
    auto compute = [&]() -> std::optional<std::string> {
        // A name git could take for an option is never handed to it.
        if (branch.empty() || branch.starts_with('-')) return std::nullopt;
        // The suffix demands that the name resolves to a commit, and --end-of-options keeps git
        // from reading it as an option.
        if (!git_lines(ctx, {"rev-parse", "--verify", "--quiet", "--end-of-options", branch + "^{commit}"}))
            return std::nullopt;
        auto subjects = git_lines(ctx, {"log", "--format=%s", "--end-of-options", "origin/main.." + branch});
        if (!subjects) return std::nullopt;
        // No commit on the branch is missing from origin/main, so the subject comparison is not
        // needed.
        if (subjects->empty()) return "all landed";
        // Rebased or cherry-picked commits get new ids but usually keep their subject, so subjects
        // are compared. Only the newest 2000 on main are considered; a match further back counts
        // as unlanded.
        auto main_log = git_lines(ctx, {"log", "--format=%s", "-n", "2000", "--end-of-options", "origin/main"});
        if (!main_log) return std::nullopt;
        const std::set<std::string> landed(main_log->begin(), main_log->end());
        size_t u = 0;
        for (const std::string& s : *subjects)
            if (!landed.contains(s)) ++u;
        if (u == 0) return "all landed";
        // Counts commits, not distinct subjects: five on the branch with two subjects not found on
        // main give "2/5 unlanded".
        return fmt::format("{}/{} unlanded", u, subjects->size());
    };
    auto verdict = compute();
    ctx.landed.emplace(branch, verdict);
    return verdict;
}

// Runs the checks in a fixed order, which is also the order of the bracketed notes in a listing
// row. Missing fields are harmless: without a body the scanners find nothing, and without a
// timestamp the pid and commit notes use their undecided verdicts.
std::vector<std::string> letter_notes(const Json& letter, ListingContext& ctx) {
    std::vector<std::string> notes;
    const std::string body = json_str(letter, "body").value_or(std::string());
    const std::optional<uint64_t> ts = json_u64(letter, "timestamp");
    if (auto n = spent_blockers(body, ctx)) notes.push_back(std::move(*n));
    if (auto from = json_str(letter, "fromSession")) {
        std::string t(trim_unicode(*from));
        // Only a definite true adds the note; a sender the crew list does not know is passed over.
        if (!t.empty() && ctx.sender_retired(t) == true) notes.push_back("sender retired: no worktree to act in");
    }
    if (json_str(letter, "subject") == kUndeliveredSubject)
        notes.push_back("delivery unknown: the turn may already be in your chat");
    if (auto branch = merge_request_branch(body))
        if (auto v = branch_landed_verdict(*branch, ctx)) notes.push_back(std::move(*v));
    if (auto n = pid_note(body, ts, ctx)) notes.push_back(std::move(*n));
    if (auto n = commit_note(body, ts, ctx)) notes.push_back(std::move(*n));
    if (auto reply_to = json_str(letter, "replyTo")) {
        std::string t(trim_unicode(*reply_to));
        // Cut to eight characters like the id column of the listing, so the answered letter can be
        // found there.
        if (!t.empty()) notes.push_back(fmt::format("answers {}", utf8_prefix(t, 8)));
    }
    return notes;
}

}  // namespace tarn::client
