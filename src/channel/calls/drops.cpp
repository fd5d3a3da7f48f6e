/*
 * Turns the reply files a session left behind into released answers, then closes what its turn
 * left unanswered. Each file is read through an open directory descriptor, parsed, matched by call
 * id to an owed call, released, and filed with its outcome. The order matters: the failure pass
 * runs last, so a drop gets its chance before its call is answered with a failure. Both passes use
 * delivered_into to decide whose call it is, which keeps a session from answering or failing a
 * call given to another.
 */
#include "channel/calls/drops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/jsonl.hpp"
#include "channel/calls/mirrors.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/calls/release.hpp"
#include "channel/store.hpp"
#include "channel/calls/window.hpp"
#include "platform/files.hpp"
#include "session/life/holds.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Removed from the start of a drop, because with the mark in front neither `call:` nor `---` would
// be found at the beginning.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Removes newlines only, so the indentation of the body's first line survives.
std::string_view trim_leading_newlines(std::string_view s) {
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    return s;
}

// Relies on trim returning a view into `s`: the distance between the two data pointers is the
// length of the leading space. For two spaces, `ab` and one space that distance is 2, and the
// trailing space is kept. A blank input returns before the pointers are compared.
std::string_view trim_leading_space(std::string_view s) {
    const std::string_view t = trim(s);
    return t.empty() ? t : s.substr(size_t(t.data() - s.data()));
}

// An open directory descriptor, closed with it.
struct Fd {
    // Copying is deleted so that the descriptor is closed once; a negative value is never closed.
    // read_drop uses this type for an open file as well.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The regular files directly in the folder, by name.
std::vector<std::string> drop_names(int dir_fd) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and `dir_fd` stays usable for the later openat and renameat calls. The duplicate
    // shares its read position with the original, hence the rewind.
    int fd = ::dup(dir_fd);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    // A failed fdopendir leaves the descriptor with the caller, so it is closed here. The result
    // is then the same empty list as for an empty folder.
    if (!d) {
        ::close(fd);
        return names;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        // The entry itself is examined, not what it points to, so links are left out along with
        // folders, `drained` among them.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(d);
    // readdir promises no order. Sorting fixes the order in which drops are released, by bytes and
    // not by number: `10.txt` comes before `9.txt`.
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> read_drop(int dir_fd, const std::string& name) {
    // The name may stand for something else by now than when it was listed: O_NOFOLLOW fails on a
    // link, and O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(Error::from_errno());
    Fd held(fd);
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno());
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    // Checked on the whole text, because a character can be split between two reads of the buffer.
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// Files the drop under `drained/` with its outcome beside it. `drained` must be a directory of its
// own: a link there is refused and the drop stays.
void record_outcome(int out_fd, const fs::path& outgoing, const std::string& name, std::string_view outcome) {
    // EEXIST is the normal case once a first drop has been filed; whether the existing entry is
    // usable is settled by the openat below.
    if (::mkdirat(out_fd, "drained", 0700) != 0 && errno != EEXIST) {
        log_line(fmt::format("[chanrelease] could not make {}: {} — the reply drop {} stays where it is",
                             (outgoing / "drained").string(), Error::from_errno().message, name));
        return;
    }
    int dfd = ::openat(out_fd, "drained", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        log_line(fmt::format("[chanrelease] refusing {}: {} — it must be a folder of its own, not a link; the reply "
                             "drop {} stays where it is",
                             (outgoing / "drained").string(), Error::from_errno().message, name));
        return;
    }
    Fd drained(dfd);
    const std::string outcome_name = name + ".outcome";
    // A link left under the outcome's name is removed, never followed.
    ::unlinkat(dfd, outcome_name.c_str(), 0);
    // O_EXCL after the removal means the outcome goes only into a file created right here. If that
    // fails, the note is skipped and the drop is still moved.
    int ofd = ::openat(dfd, outcome_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ofd >= 0) {
        const std::string line = std::string(outcome) + "\n";
        [[maybe_unused]] ssize_t n = ::write(ofd, line.data(), line.size());
        ::close(ofd);
    }
    // A rename replaces an earlier drop of the same name. If the move fails the drop is deleted,
    // because one left in the folder would be picked up again at the next run.
    if (::renameat(out_fd, name.c_str(), dfd, name.c_str()) != 0) ::unlinkat(out_fd, name.c_str(), 0);
}

// Whether the owed call was delivered into session `sid`: as its delivered row says, else (a row
// written before rows named their session) the channel's pinned session, else the session the
// channel's sandbox maps its caller to. A session answers, and fails, only calls it was given.
bool delivered_into(const ChannelRecord& r, const OwedCall& c, std::string_view sid) {
    // The sources are tried in order and the first one present decides: a row that names another
    // session returns false without looking at the pin or the sandbox.
    if (!c.session.empty()) return c.session == sid;
    if (auto pinned = chan_pinned_session(r)) return *pinned == sid;
    const Json* sandbox = json_obj(r, "sandbox");
    const Json* sessions = sandbox ? json_obj(*sandbox, "sessions") : nullptr;
    // With scope `singleton` all callers share one key. Otherwise the caller id is used, or the
    // caller when the id is empty: an empty id and caller `c1` look up `c1`.
    const std::string key = chan_scope(r) == "singleton" ? "@singleton" : !c.caller_id.empty() ? c.caller_id : c.caller;
    const std::optional<std::string> mapped = sessions ? json_str(*sessions, key) : std::nullopt;
    return mapped && trim(*mapped) == sid;
}

// Owns its record and call, which are moved out of lists that the search throws away.
struct OwedMatch {
    fs::path folder;
    ChannelRecord channel;
    OwedCall call;
};

// The call id alone is not enough: the channel must bind this session and the call must have been
// delivered into it, so naming another session's call finds nothing. The first match in folder
// order wins.
std::optional<OwedMatch> find_owed(const std::vector<std::string>& folders, const std::string& sid,
                                   const std::string& call_id) {
    for (const std::string& folder : folders)
        for (ChannelRecord& r : chan_list_records(chan_store_at(folder).dir)) {
            if (!channel_binds_session(r, sid)) continue;
            auto id = json_str(r, "id");
            if (!id) continue;
            for (OwedCall& c : chan_owed_calls(folder, *id))
                if (c.call_id == call_id && delivered_into(r, c, sid))
                    return OwedMatch{folder, std::move(r), std::move(c)};
        }
    return std::nullopt;
}

// Each kind of outcome has its own overload, so a new alternative without a text stops the build.
// The result goes into both the log and the `.outcome` file.
std::string outcome_text(const ReleaseOutcome& outcome) {
    struct Text {
        std::string operator()(const ReleaseReleased& r) const { return fmt::format("released as #{}", r.seq); }
        std::string operator()(const ReleaseHeld& h) const { return fmt::format("held for review {}", h.review_id); }
        std::string operator()(const ReleaseRefused& r) const {
            return fmt::format("refused by the guardian: {}", r.message);
        }
        std::string operator()(const ReleaseFailed& f) const { return fmt::format("refused: {}", f.message); }
    };
    return std::visit(Text{}, outcome);
}

// Answers every call still owed in the folders the session serves channels in.
void failure_pass(const session::LiveSessions& live, const std::string& sid) {
    for (const fs::path& folder : session_channel_folders(live, sid)) {
        const uint64_t now = now_ms();
        for (const ChannelRecord& r : chan_list_records(chan_store_at(folder).dir)) {
            if (!channel_binds_session(r, sid)) continue;
            auto id = json_str(r, "id");
            if (!id) continue;
            // The owed calls are read again here, after the drops were handled, so answers
            // released a moment ago are taken into account.
            for (const OwedCall& c : chan_owed_calls(folder, *id)) {
                if (!delivered_into(r, c, sid)) continue;
                // The fixed text goes straight to the outbox and not through chanrelease_release,
                // the road the agent's own words take. A failed append is logged and the remaining
                // calls are still tried.
                auto released = outbox_append(folder, *id, c.call_id, c.caller, kTurnEndFailureText, {}, now,
                                              OutboxExtra{"ended", "ended", std::nullopt});
                if (released)
                    log_line(fmt::format("[chanrelease] session {} ended its turn with nothing released on call {} of "
                                         "channel {} — released a failure to {} instead of leaving them waiting",
                                         sid, c.call_id, *id, c.caller));
                else
                    log_line(fmt::format("[chanrelease] session {} released nothing on call {} of channel {}, AND the "
                                         "failure could not be released either: {} — that caller is now waiting on "
                                         "nothing",
                                         sid, c.call_id, *id, released.error().message));
            }
        }
    }
}

}  // namespace

// Accepts two forms. `call: c1` followed by a line `four` gives id `c1` and body `four`; the same
// `call:` line between two `---` lines gives the same result.
std::variant<ReplyDrop, DropUnusable> reply_drop_parse(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    ReplyDrop drop;
    const std::string_view lead = trim_leading_space(text);
    if (lead.starts_with("---")) {
        const std::string_view rest = lead.substr(3);
        // Only dashes at the start of a line close the block. The match begins at the newline, so
        // `close + 4` skips that newline and the three dashes.
        const size_t close = rest.find("\n---");
        if (close == std::string_view::npos) return DropUnusable{"the front matter opens with `---` and never closes it"};
        for (std::string_view line : jsonl_lines(rest.substr(0, close))) {
            const std::string_view t = trim(line);
            // Other keys are ignored. With several `call:` lines the last one wins, and with none
            // the id stays empty and is caught below.
            if (t.starts_with("call:")) drop.call_id = std::string(trim(t.substr(5)));
        }
        drop.body = std::string(trim_leading_newlines(rest.substr(close + 4)));
    } else {
        // Here the first line of the file itself has to carry the id; a blank line before it makes
        // the drop unusable. A file without any newline is read as that one line and ends with an
        // empty body.
        const size_t eol = text.find('\n');
        const std::string_view first = trim(text.substr(0, eol));
        if (!first.starts_with("call:"))
            return DropUnusable{"no `call:` line, so there is no way to tell which call this answers"};
        drop.call_id = std::string(trim(first.substr(5)));
        drop.body = eol == std::string_view::npos ? std::string() : std::string(trim_leading_space(text.substr(eol + 1)));
    }
    if (drop.call_id.empty()) return DropUnusable{"the `call:` line is empty"};
    if (trim(drop.body).empty())
        return DropUnusable{
            fmt::format("the drop for {} has no body, and an empty answer is not an answer", drop.call_id)};
    return drop;
}

fs::path reply_drop_folder(const fs::path& mail_dir) { return mail_dir / "outgoing"; }

asio::awaitable<void> chanrelease_reply_drop_in(std::shared_ptr<session::LiveSessions> live, std::string sid,
                                                fs::path outgoing) {
    const uint64_t now = now_ms();
    const std::vector<std::string> folders = live_session_directories(*live);
    auto open_outgoing = [&outgoing] { return ::open(outgoing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
    const int out_fd = co_await run_blocking(open_outgoing);
    // A folder that is missing or cannot be opened skips only the drops; the failure pass at the
    // end still runs.
    if (out_fd >= 0) {
        Fd out(out_fd);
        // The folder is listed once, so a file that appears during the loop waits for a later run.
        for (const std::string& name : co_await run_blocking([&out] { return drop_names(out.fd); })) {
            const fs::path path = outgoing / name;
            auto text = co_await run_blocking([&out, &name] { return read_drop(out.fd, name); });
            // An unreadable drop stays where it is without an outcome, and a later run tries it
            // again.
            if (!text) {
                log_line(fmt::format("[chanrelease] could not read the reply drop {}: {}", path.string(),
                                     text.error().message));
                continue;
            }
            std::string outcome;
            auto parsed = reply_drop_parse(*text);
            if (auto* bad = std::get_if<DropUnusable>(&parsed)) {
                log_line(fmt::format("[chanrelease] unusable reply drop {}: {}", path.string(), bad->reason));
                outcome = "unusable: " + bad->reason;
            } else {
                ReplyDrop& drop = std::get<ReplyDrop>(parsed);
                // Looked up anew for each drop, so an answer released earlier in this loop counts.
                auto match = co_await run_blocking([&folders, &sid, &drop] { return find_owed(folders, sid, drop.call_id); });
                if (!match) {
                    const std::string msg = fmt::format(
                        "{} is not a call this session is owed an answer on — it may have been answered already, or "
                        "closed",
                        drop.call_id);
                    log_line(fmt::format("[chanrelease] refusing reply drop {}: {}", path.string(), msg));
                    outcome = "refused: " + msg;
                } else {
                    // Only the call id and the text come from the file. Recipient, channel and
                    // folder come from the matched call, so a drop cannot choose whom it writes
                    // to.
                    ReleaseRequest req;
                    req.proposer = sid;
                    req.channel = std::move(match->channel);
                    req.folder = match->folder;
                    req.call_id = drop.call_id;
                    req.to = match->call.caller;
                    req.text = std::move(drop.body);
                    req.now = now;
                    ReleaseOutcome released = co_await chanrelease_release(std::move(req));
                    outcome = outcome_text(released);
                    log_line(fmt::format("[chanrelease] reply drop for {} by {}: {}", drop.call_id, sid, outcome));
                }
            }
            // Each drop that could be read is filed, whether it was released, held, refused or
            // unusable, so that it is not handled twice.
            co_await run_blocking([&out, &outgoing, &name, &outcome] { record_outcome(out.fd, outgoing, name, outcome); });
        }
    }
    co_await run_blocking([&live, &sid] { failure_pass(*live, sid); });
}

asio::awaitable<void> chanrelease_reply_drop(session::ManagerHandle m, std::string sid) {
    // Worked out before `sid` is moved into the call below.
    fs::path outgoing = reply_drop_folder(session::session_mail_dir(*m, sid));
    co_await chanrelease_reply_drop_in(m->live, std::move(sid), std::move(outgoing));
}

}  // namespace tarn::channel
