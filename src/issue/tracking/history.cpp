#include "issue/tracking/history.hpp"

#include <algorithm>
#include <ctime>
#include <future>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"
#include "crew/members/gitask.hpp"
#include "crew/members/history.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDateFormat = "--date=format-local:%Y-%m-%dT%H:%M:%SZ";

std::vector<std::string_view> log_lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const size_t nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

// Splits at tabs into exactly `n` fields, the last one keeping any further tabs.
std::optional<std::vector<std::string_view>> fields(std::string_view line, size_t n) {
    std::vector<std::string_view> f;
    for (size_t i = 0; i + 1 < n; ++i) {
        const size_t t = line.find('\t');
        if (t == std::string_view::npos) return std::nullopt;
        f.push_back(line.substr(0, t));
        line.remove_prefix(t + 1);
    }
    f.push_back(line);
    return f;
}

std::string strip_prefix(std::string_view s, std::string_view p) {
    return std::string(s.starts_with(p) ? s.substr(p.size()) : s);
}

bool has_word(const std::vector<std::string>& v, std::string_view x) { return std::ranges::find(v, x) != v.end(); }

// Runs `fn` on a thread of its own that holds the caller's git ask, when it holds one, so a ref
// question asked there is answered from the refs the command has already listed. (The history
// reads stay off the ask: it would keep a copy of every log they read.)
template <class F>
auto beside(F fn) {
    return std::async(std::launch::async, [ask = crew::GitAsk::current(), fn = std::move(fn)]() mutable {
        std::optional<crew::GitAsk::Use> use;
        if (ask) use.emplace(*ask);
        return fn();
    });
}

// FETCH_HEAD's time as ISO UTC with milliseconds.
std::optional<std::string> fetch_time(const fs::path& root) {
    const auto ms = crew::fetch_head_time(root);
    if (!ms) return std::nullopt;
    std::tm tm{};
    const time_t secs = static_cast<time_t>(*ms / 1000);
    if (!gmtime_r(&secs, &tm)) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, *ms % 1000);
}


// The fields a `-z` log with NUL-separated fields prints per commit, in the order asked.
enum Field { kSha, kSource, kDate, kParents, kSubject, kBody, kMessage };
struct LogRecord {
    std::string_view sha, source, date, parents, subject, body, message;
};

bool object_id(std::string_view s) {
    return (s.size() == 40 || s.size() == 64) && std::ranges::all_of(s, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Each commit is as many NUL-ended pieces as `layout` names. A piece that should be a commit id
// and is not (a message holding a NUL) is skipped until the records line up again.
std::vector<LogRecord> log_records(std::string_view out, std::initializer_list<Field> layout) {
    std::vector<std::string_view> pieces;
    pieces.reserve(static_cast<size_t>(std::ranges::count(out, '\0')));
    for (size_t at = 0; at < out.size();) {
        const size_t nul = out.find('\0', at);
        if (nul == std::string_view::npos) break;
        pieces.push_back(out.substr(at, nul - at));
        at = nul + 1;
    }
    std::vector<LogRecord> records;
    for (size_t i = 0; i + layout.size() <= pieces.size();) {
        std::string_view id = pieces[i];
        while (id.starts_with('\n')) id.remove_prefix(1);
        if (!object_id(id)) {
            ++i;
            continue;
        }
        LogRecord r;
        size_t k = i;
        for (const Field field : layout) {
            const std::string_view v = pieces[k++];
            switch (field) {
                case kSha: r.sha = id; break;
                case kSource: r.source = v; break;
                case kDate: r.date = v; break;
                case kParents: r.parents = v; break;
                case kSubject: r.subject = v; break;
                case kBody: r.body = v; break;
                case kMessage: r.message = v; break;
            }
        }
        records.push_back(r);
        i = k;
    }
    return records;
}

// What `--grep` picks for the revert log: a message line beginning one of these.
bool names_a_revert(std::string_view message) {
    for (auto line : log_lines(message))
        if (line.starts_with("Revert \"") || line.starts_with("Reapply \"") || line.starts_with("This reverts commit "))
            return true;
    return false;
}

// The revert log of the base and every branch, read from the two logs that hold those commits:
// newest first, as one walk of both would list them. With `branch_tips`, a commit off the base
// counts only when a branch reaches it (the branch log also walks detached HEADs).
RevertLog reverts_in(const std::vector<LogRecord>& base, const std::vector<LogRecord>& off_base,
                     const std::vector<std::string>* branch_tips) {
    std::vector<bool> on_branch(off_base.size(), branch_tips == nullptr);
    if (branch_tips) {
        std::unordered_map<std::string_view, size_t> at;
        for (size_t i = 0; i < off_base.size(); ++i) at.emplace(off_base[i].sha, i);
        std::vector<size_t> todo;
        auto reach = [&](std::string_view id) {
            if (auto it = at.find(id); it != at.end() && !on_branch[it->second]) {
                on_branch[it->second] = true;
                todo.push_back(it->second);
            }
        };
        for (const auto& tip : *branch_tips) reach(tip);
        while (!todo.empty()) {
            const size_t i = todo.back();
            todo.pop_back();
            for (auto parent : split(off_base[i].parents, ' ')) reach(trim(parent));
        }
    }
    std::string picked;
    unsigned count = 0;
    auto take = [&](const LogRecord& r) {
        if (count >= kHistoryCap || !names_a_revert(r.message)) return;
        ++count;
        picked += fmt::format("{}\t{}\t{}", r.sha, r.subject, r.body);
        picked.push_back('\0');
    };
    size_t i = 0, j = 0;
    while (i < base.size() || j < off_base.size()) {
        if (j < off_base.size() && !on_branch[j]) {
            ++j;
        } else if (j < off_base.size() && (i == base.size() || off_base[j].date > base[i].date)) {
            take(off_base[j++]);
        } else {
            take(base[i++]);
        }
    }
    return revert_log_parse(picked);
}

// The store's commits (`cat-file --batch-all-objects` lines) that `seen` lacks and that no other ref
// reaches (`other`: a rev-list of what only the refs the logs did not walk reach), sorted; nothing
// when a listing failed or `other` reached its cap.
std::optional<std::vector<std::string>> unseen_commits(const std::optional<std::string>& store,
                                                       const std::unordered_set<std::string_view>& seen,
                                                       const fs::path& root, const crew::GitArgs& other) {
    if (!store) return std::nullopt;
    std::vector<std::string> unseen;
    for (auto line : log_lines(*store)) {
        if (!line.starts_with("commit ")) continue;
        const std::string_view id = trim(line.substr(7));
        if (!seen.contains(id)) unseen.emplace_back(id);
    }
    if (unseen.empty()) return unseen;
    const auto out = crew::git_utc(root, other);
    if (!out) return std::nullopt;
    std::unordered_set<std::string_view> reached;
    for (auto line : log_lines(*out))
        if (!trim(line).empty()) reached.insert(trim(line));
    if (reached.size() >= kHistoryCap) return std::nullopt;
    std::erase_if(unseen, [&](const std::string& id) { return reached.contains(id); });
    std::ranges::sort(unseen);
    return unseen;
}

// The heads every remote has now, by one bounded `ls-remote` each; what FETCH_HEAD last saw when
// the remotes cannot be listed or none answers.
RemoteHeads live_remote_heads(const fs::path& root) {
    auto remotes = crew::git_timed(root, {"remote"}, 2);
    if (!remotes) return RemoteHeadsOffline{fetch_time(root)};
    RemoteHeadsLive live;
    size_t listed = 0;
    for (auto r : log_lines(*remotes)) {
        const std::string name(trim(r));
        if (name.empty()) continue;
        ++listed;
        // A remote name is the repository's own configuration; still, never an option.
        auto out = crew::git_timed(root, {"ls-remote", "--heads", "--end-of-options", name}, 6);
        if (!out) continue;
        live.answered.insert(name);
        for (auto line : log_lines(*out)) {
            const size_t t = line.find('\t');
            if (t == std::string_view::npos) continue;
            const std::string_view ref = trim(line.substr(t + 1));
            if (!ref.starts_with("refs/heads/")) continue;
            live.heads[name + "/" + std::string(ref.substr(11))] = std::string(line.substr(0, t));
        }
    }
    live.count = live.answered.size();
    if (listed == 0 || !live.answered.empty()) return live;
    return RemoteHeadsOffline{fetch_time(root)};
}

// The (HEAD, path) of each detached worktree in a `worktree list --porcelain`.
std::vector<std::pair<std::string, std::string>> detached_heads(std::string_view listing) {
    std::vector<std::pair<std::string, std::string>> detached;
    std::string path, head;
    for (auto line : log_lines(listing)) {
        if (line.starts_with("worktree ")) {
            path = std::string(line.substr(9));
            head.clear();
        } else if (line.starts_with("HEAD ")) {
            head = std::string(trim(line.substr(5)));
        } else if (trim(line) == "detached" && !head.empty() && !path.empty()) {
            detached.emplace_back(head, path);
        }
    }
    return detached;
}

struct Ctx {
    const std::unordered_map<std::string, std::string>& index;
    const RevertLog& reverts;
    HistoryFacts& f;

    bool is_stale(const std::string& id, std::string_view date) const {
        auto it = index.find(id);
        return it != index.end() && predates(date, it->second);
    }
    // Stale, non-fix and reverted claims are recorded here; true when the claim is a live fix.
    bool sort_claim(const std::string& id, const ClaimSeen& c, std::string_view subject) {
        if (is_stale(id, c.date)) {
            f.stale.try_emplace(id, c);
            return false;
        }
        if (!is_fix_claim(subject)) {
            ClaimSeen n = c;
            n.type = conventional_header(subject) ? conventional_header(subject)->first : std::string();
            f.non_fix.try_emplace(id, std::move(n));
            return false;
        }
        if (auto r = revert_of(reverts, c.sha, subject)) {
            ClaimSeen n = c;
            n.reverting = *r;
            f.reverted.try_emplace(id, std::move(n));
            return false;
        }
        return true;
    }
    void mentions(std::string_view subject, const std::vector<std::string>& claimed, const ClaimSeen& c,
                  bool skip_landed) {
        for (const auto& id : issue_refs_in(subject)) {
            if (has_word(claimed, id) || is_stale(id, c.date)) continue;
            if (skip_landed && f.landed.contains(id)) continue;
            f.mentioned.try_emplace(id, c);
        }
    }
};

}  // namespace

std::optional<std::pair<std::string, std::string>> conventional_header(std::string_view subject) {
    int depth = 0;
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < subject.size(); ++i) {
        const char c = subject[i];
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == ':' && depth <= 0) {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view header = subject.substr(0, colon);
    const size_t open = header.find('(');
    const size_t close = header.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::string_view type = trim(header.substr(0, open));
    while (type.ends_with('!')) type.remove_suffix(1);
    return std::pair{std::string(trim(type)), std::string(header.substr(open + 1, close - open - 1))};
}

std::vector<std::string> issue_refs_in(std::string_view text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '#') continue;
        size_t n = 0;
        while (i + 1 + n < text.size() && text[i + 1 + n] >= '0' && text[i + 1 + n] <= '9') ++n;
        if (n == 4) out.emplace_back(text.substr(i + 1, 4));
    }
    return out;
}

std::vector<std::string> claimed_issue_ids(std::string_view subject) {
    auto h = conventional_header(subject);
    return h ? issue_refs_in(h->second) : std::vector<std::string>{};
}

bool is_fix_claim(std::string_view subject) {
    auto h = conventional_header(subject);
    if (!h) return false;
    return h->first == "fix" || h->first == "feat" || h->first == "perf" || h->first == "refactor";
}

std::optional<std::string> revert_of(const RevertLog& log, std::string_view sha, std::string_view subject) {
    std::vector<std::string> chain{std::string(sha)};
    for (;;) {
        const std::string& cur = chain.back();
        auto it = std::ranges::find_if(log.reverts, [&](const auto& e) {
            return cur.starts_with(e.first) || std::string_view(e.first).starts_with(cur);
        });
        if (it == log.reverts.end() || has_word(chain, it->second)) break;
        chain.push_back(it->second);
    }
    const size_t by_chain = chain.size() - 1;
    size_t r = 0, a = 0;
    const std::string* last_revert = nullptr;
    for (const auto& [s, c] : log.reverted_titles)
        if (s == subject) {
            ++r;
            last_revert = &c;
        }
    for (const auto& [s, c] : log.reapplied_titles)
        if (s == subject) ++a;
    const size_t total = by_chain + (r > a ? r - a : 0);
    if (total % 2 == 0) return std::nullopt;
    if (by_chain > 0) return chain.back();
    return last_revert ? std::optional<std::string>(*last_revert) : std::nullopt;
}

bool predates(std::string_view a, std::string_view b) {
    if (a.size() < 19 || b.size() < 19) return false;
    return a.substr(0, 19) < b.substr(0, 19);
}

HistoryFacts git_history_scan(const fs::path& root, const std::optional<std::string>& base,
                              const std::unordered_map<std::string, std::string>& index,
                              const std::vector<std::string>& deferred) {
    if (!base) return HistoryFacts{};
    // The base is resolved through the crew's shared asker, which reads every ref git would try in
    // one listing where a rev-parse per spelling would be started otherwise; the scan's own ref
    // questions are answered from that listing too.
    std::optional<crew::GitAsk> own;
    std::optional<crew::GitAsk::Use> use;
    if (!crew::GitAsk::current()) {
        own.emplace();
        use.emplace(*own);
    }
    const crew::BaseResolution resolved = crew::gitmerge::resolve_base(root, *base);
    return git_history_scan(root, resolved, index, deferred);
}

HistoryFacts git_history_scan(const fs::path& root, const crew::BaseResolution& res,
                              const std::unordered_map<std::string, std::string>& index,
                              const std::vector<std::string>& deferred) {
    HistoryFacts f;
    f.base_name = res.base;
    for (const auto& c : res.candidates) f.base_refs.push_back(c.name);
    if (f.base_refs.empty()) return f;
    const std::string cap = std::to_string(kHistoryCap);
    // One more than the cap is asked for, so a log that stops at the cap is told from one that was cut.
    const std::string cap_and_one = std::to_string(kHistoryCap + 1);
    // The questions below that do not wait on one another's answers are asked side by side: each
    // is its own git process, and the base's log, the longest, sets the pace. Their answers are
    // read in the order they were always read, so the facts are the same.
    const auto aside = [&root](crew::GitArgs args) {
        return std::async(std::launch::async, [&root, args = std::move(args)] { return crew::git_utc(root, args); });
    };
    // The base, read once: subject, date and body serve the claim scan and the revert scan alike.
    // It is started first, as it ends last.
    crew::GitArgs bargs{"log", "-z", "--format=%H%x00%cd%x00%s%x00%b%x00%B", std::string(kDateFormat), "--max-count",
                        cap_and_one};
    bargs.insert(bargs.end(), f.base_refs.begin(), f.base_refs.end());
    auto base_asked = aside(std::move(bargs));
    // The object store's commits are listed while the history is read: the answer is needed only
    // at the end, and the listing reads object headers, never a history.
    auto store = aside({"cat-file", "--batch-all-objects", "--unordered", "--batch-check=%(objecttype) %(objectname)"});
    auto tip_asked = beside([&root, &f] {
        return crew::git_quiet(root, {"rev-parse", "--verify", "--quiet", "--end-of-options",
                                      f.base_refs.front() + "^{commit}"});
    });
    auto refs_asked = aside({"for-each-ref", "--format=%(refname)%09%(refname:short)%09%(objectname)", "refs/remotes/",
                             "refs/heads/", "refs/replace/"});
    // Which remote-tracking refs reach the commits off the base.
    crew::GitArgs margs{"log", "--source", "--format=%H%x09%S", "--max-count", cap_and_one, "--remotes", "--not"};
    margs.insert(margs.end(), f.base_refs.begin(), f.base_refs.end());
    auto remotes_asked = aside(std::move(margs));

    // Detached worktree HEADs, then the unmerged branches and those HEADs (bodies included for the
    // revert scan), asked here while the base's log is read.
    auto branches_asked = std::async(std::launch::async, [&root, &f, &cap_and_one] {
        std::pair<std::optional<std::string>, std::optional<std::string>> out;
        out.first = crew::git_utc(root, {"worktree", "list", "--porcelain"});
        crew::GitArgs largs{"log", "-z", "--source", "--format=%H%x00%S%x00%cd%x00%P%x00%s%x00%b%x00%B",
                            std::string(kDateFormat), "--max-count", cap_and_one, "--branches"};
        if (out.first)
            for (const auto& [h, p] : detached_heads(*out.first)) largs.push_back(h);
        largs.push_back("--not");
        largs.insert(largs.end(), f.base_refs.begin(), f.base_refs.end());
        out.second = crew::git_utc(root, largs);
        return out;
    });

    if (auto tip = tip_asked.get()) f.base_tip = *tip;

    // Remote-tracking refs; the branch tips and any replacement ref come with them, for the revert
    // and unreachable passes below.
    std::set<std::string, std::less<>> remote_tip_ids;
    std::vector<std::string> branch_tips;
    std::set<std::string, std::less<>> ref_names;
    bool refs_replaced = false;
    if (auto out = refs_asked.get()) {
        f.remote_refs_read = true;
        for (auto line : log_lines(*out)) {
            auto fl = fields(line, 3);
            if (!fl) continue;
            const std::string_view full = (*fl)[0], id = trim((*fl)[2]);
            ref_names.emplace(full);
            if (full.starts_with("refs/heads/")) {
                branch_tips.emplace_back(id);
            } else if (full.starts_with("refs/replace/")) {
                refs_replaced = true;
            } else {
                f.remote_tips.emplace(std::string((*fl)[1]), std::string(id));
                remote_tip_ids.emplace(id);
            }
        }
    }

    // The branches' log is in long before the base's.
    const auto [wout, lout] = branches_asked.get();
    const bool worktrees_read = wout.has_value();
    const std::vector<std::pair<std::string, std::string>> detached =
        wout ? detached_heads(*wout) : std::vector<std::pair<std::string, std::string>>{};  // (head, path)
    std::vector<LogRecord> branch_log;
    if (lout) branch_log = log_records(*lout, {kSha, kSource, kDate, kParents, kSubject, kBody, kMessage});
    const bool branch_cut = branch_log.size() > kHistoryCap;

    // The live remote heads are wanted when a branch claim stands once the base's log is read; the
    // remotes are asked now when a branch carries a fix claim that is not older than its issue (the
    // base's log and the reverts can only take such a claim away), so their answer is in by then.
    const auto heads_may_be_wanted = [&] {
        for (size_t i = 0; i < branch_log.size() && i < kHistoryCap; ++i) {
            const LogRecord& r = branch_log[i];
            if (std::ranges::any_of(detached, [&](const auto& d) { return r.source == d.first; })) continue;
            if (!is_fix_claim(r.subject)) continue;
            for (const auto& id : claimed_issue_ids(r.subject)) {
                auto it = index.find(id);
                if (it == index.end() || !predates(r.date, it->second)) return true;
            }
        }
        return false;
    };
    std::future<RemoteHeads> heads_asked;
    if (heads_may_be_wanted()) heads_asked = std::async(std::launch::async, [&root] { return live_remote_heads(root); });

    // Deferred closes: has `origin`'s base reached each commit? Words that name no commit here are
    // left out of the one rev-list (one unknown word would fail it for every deferral).
    std::vector<std::string> shas;
    for (const auto& d : deferred) {
        std::string s(trim(d));
        if (!s.empty() && !has_word(shas, s)) shas.push_back(std::move(s));
    }
    std::vector<std::string> origin_refs;
    for (const auto& r : f.base_refs)
        if (r.starts_with("origin/")) origin_refs.push_back(r);
    if (!shas.empty() && !origin_refs.empty()) {
        std::string ask;
        for (const auto& s : shas) ask += (s.starts_with("-") ? "0" : s) + "^{commit}\n";
        std::map<std::string, std::string> full;  // deferred word → full commit id
        if (auto out = crew::git_utc_input(root, {"cat-file", "--batch-check=%(objectname) %(objecttype)"}, ask)) {
            auto ls = log_lines(*out);
            for (size_t i = 0; i < shas.size() && i < ls.size(); ++i)
                if (ls[i].ends_with(" commit")) full[shas[i]] = std::string(ls[i].substr(0, ls[i].find(' ')));
        }
        if (!full.empty()) {
            crew::GitArgs args{"rev-list", "--max-count", cap};
            for (const auto& [w, id] : full) args.push_back(id);
            args.push_back("--not");
            args.insert(args.end(), origin_refs.begin(), origin_refs.end());
            if (auto out = crew::git_utc(root, args)) {
                auto ls = log_lines(*out);
                if (ls.size() < kHistoryCap) {
                    std::set<std::string> listed;
                    for (auto l : ls) listed.emplace(trim(l));
                    for (const auto& [w, id] : full) f.not_on_origin[w] = listed.contains(id);
                }
            }
        }
    }

    const auto bout = base_asked.get();
    if (!bout) return f;
    std::vector<LogRecord> base_log = log_records(*bout, {kSha, kDate, kSubject, kBody, kMessage});
    const bool base_cut = base_log.size() > kHistoryCap;
    std::unordered_set<std::string_view> seen;  // commits some ref reaches
    seen.reserve(base_log.size() + branch_log.size());
    for (const auto& r : base_log) seen.insert(r.sha);
    if (base_cut) base_log.resize(kHistoryCap);

    for (const auto& r : branch_log) seen.insert(r.sha);
    if (branch_cut) branch_log.resize(kHistoryCap);

    // Reverts on the base and every branch. The two logs above hold every such commit unless one
    // of them was cut or failed, or a branch commit cannot be told from one only a detached HEAD
    // reaches; then the revert log is read on its own.
    std::optional<RevertLog> derived;
    if (!base_cut && lout && !branch_cut && (detached.empty() || f.remote_refs_read))
        derived = reverts_in(base_log, branch_log, detached.empty() ? nullptr : &branch_tips);
    RevertLog reverts;
    if (derived) {
        reverts = std::move(*derived);
    } else {
        crew::GitArgs rargs{"log",        "-z", "--format=%H%x09%s%x09%b", "--max-count", cap, "--grep=^Revert \"",
                            "--grep=^Reapply \"", "--grep=^This reverts commit "};
        rargs.insert(rargs.end(), f.base_refs.begin(), f.base_refs.end());
        rargs.push_back("--branches");
        auto rout = crew::git_utc(root, rargs);
        if (!rout) return f;
        reverts = revert_log_parse(*rout);
    }
    Ctx ctx{index, reverts, f};

    // The base's claims.
    for (const auto& r : base_log) {
        if (remote_tip_ids.contains(r.sha)) f.tip_commits.emplace(r.sha);
        // A subject with no "#" neither claims nor mentions an issue.
        if (r.subject.find('#') == std::string_view::npos) continue;
        ClaimSeen c{.sha = std::string(r.sha), .date = std::string(r.date)};
        const auto claimed = claimed_issue_ids(r.subject);
        for (const auto& id : claimed)
            if (ctx.sort_claim(id, c, r.subject)) f.landed.try_emplace(id, c);
        ctx.mentions(r.subject, claimed, c, false);
    }
    if (base_log.size() >= kHistoryCap) {
        f.base_log_truncated = true;
        f.base_log_cap = kHistoryCap;
    }
    f.worktrees_read = worktrees_read;

    // The claims off the base.
    for (const auto& r : branch_log) {
        const std::string sha(r.sha);
        const std::string_view source = r.source, parents = r.parents, subject = r.subject;
        if (!f.first_parent.contains(sha)) {
            const std::string_view first = parents.substr(0, parents.find(' '));
            f.first_parent.emplace(sha, first.empty() ? std::nullopt : std::optional<std::string>(first));
        }
        if (remote_tip_ids.contains(sha)) f.tip_commits.insert(sha);
        ClaimSeen c{.sha = sha, .date = std::string(r.date), .branch = strip_prefix(source, "refs/heads/")};
        for (const auto& [h, p] : detached)
            if (source == h) c.worktree = p;
        const auto claimed = claimed_issue_ids(subject);
        for (const auto& id : claimed) {
            if (f.landed.contains(id) || !ctx.sort_claim(id, c, subject)) continue;
            if (!c.worktree.empty()) {
                f.in_worktree.try_emplace(id, c);
            } else {
                f.branch_claims[id].push_back({c.sha, c.date, c.branch});
                f.on_branch.try_emplace(id, c);
            }
        }
        ctx.mentions(subject, claimed, c, true);
    }

    // Which remote-tracking refs reach the commits off the base.
    const auto mout = remotes_asked.get();
    bool remotes_cut = false;
    if (mout) {
        f.remotes_log_ran = true;
        size_t read = 0;
        for (auto line : log_lines(*mout)) {
            auto fl = fields(line, 2);
            if (!fl) continue;
            seen.insert((*fl)[0]);
            if (++read > kHistoryCap) {
                remotes_cut = true;
                continue;
            }
            f.remote_refs_of[std::string((*fl)[0])].push_back(strip_prefix((*fl)[1], "refs/remotes/"));
        }
    }

    // The live remote heads, only when a branch claim needs them (asked above, or now).
    if (!f.on_branch.empty() && !heads_asked.valid())
        heads_asked = std::async(std::launch::async, [&root] { return live_remote_heads(root); });

    // Commits no ref carries: the store's commits that none of the logs above reached and no other
    // ref reaches either. Only when that cannot be told from the refs (a log was cut or failed, a
    // replacement ref bends the history, the store could not be listed) does `git fsck` walk every
    // tree to answer.
    // A base spelled as a bare commit id is no ref, so the commits only it reaches do not count as seen.
    const bool bases_are_refs = std::ranges::all_of(f.base_refs, [&](const std::string& r) {
        return ref_names.contains("refs/heads/" + r) || ref_names.contains("refs/remotes/" + r);
    });
    std::optional<std::vector<std::string>> loose;
    if (f.remote_refs_read && !refs_replaced && bases_are_refs && !base_cut && lout && !branch_cut && mout &&
        !remotes_cut) {
        crew::GitArgs other{"rev-list", "--max-count", cap, "--all", "--not", "--branches", "--remotes"};
        other.insert(other.end(), f.base_refs.begin(), f.base_refs.end());
        for (const auto& [h, p] : detached) other.push_back(h);
        loose = unseen_commits(store.get(), seen, root, other);
    }
    if (!loose) {
        if (auto out = crew::git_utc(root, {"fsck", "--no-reflogs", "--unreachable", "--connectivity-only",
                                            "--no-progress"})) {
            loose.emplace();
            for (auto line : log_lines(*out))
                if (line.starts_with("unreachable commit ")) loose->emplace_back(trim(line.substr(19)));
        }
    }
    if (loose) {
        std::vector<std::string>& ids = *loose;
        if (ids.size() > kHistoryCap) {
            f.unreachable_truncated = true;
            ids.resize(kHistoryCap);
        }
        f.unreachable_scanned = true;
        f.unreachable_count = static_cast<unsigned>(ids.size());
        if (!ids.empty()) {
            std::string input;
            for (const auto& id : ids) input += id + "\n";
            // Newest first, so of two such commits claiming one issue the newer one is kept.
            if (auto log = crew::git_utc_input(root,
                                               {"log", "--no-walk", "--format=%H%x09%cd%x09%s",
                                                std::string(kDateFormat), "--stdin"},
                                               std::move(input))) {
                for (auto line : log_lines(*log)) {
                    auto fl = fields(line, 3);
                    if (!fl) continue;
                    ClaimSeen c{.sha = std::string((*fl)[0]), .date = std::string((*fl)[1])};
                    for (const auto& id : claimed_issue_ids((*fl)[2]))
                        if (!f.landed.contains(id) && ctx.sort_claim(id, c, (*fl)[2])) f.unreachable.try_emplace(id, c);
                }
            }
        }
    }

    if (!f.on_branch.empty()) f.remote_heads = heads_asked.get();
    f.ran = true;
    return f;
}

}  // namespace tarn::issue
