#include "daemon/records/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEpochKind = "ledger-epoch";
constexpr std::string_view kEpochSentence =
    "daemon rolls are recorded on this box from here; ABSENCE OF A ROW BELOW THIS LINE MEANS NOBODY ROLLED, "
    "absence above it means no updater could record one";

std::optional<std::string> env_nonblank(const char* name) {
    auto v = env_var(name);
    if (!v) return std::nullopt;
    std::string t(trim(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool is_arrival_kind(std::string_view kind) { return kind == "daemon-live" || kind == "daemon-arrived"; }

std::string line_of(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    for (std::string_view f : fields) {
        if (!first) out += '\t';
        first = false;
        out += ledger_field_clean(f);
    }
    out += '\n';
    return out;
}

std::string own_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("unknown") : exe.string();
}

}  // namespace

std::optional<fs::path> deploy_ledger_path() {
    if (is_test_binary()) return std::nullopt;
    if (auto v = env_var("TARN_DEPLOY_LEDGER")) {
        if (v->empty()) return std::nullopt;
        return fs::path(*v);
    }
    if (auto v = env_var("VEXIL_DEPLOY_STATE_DIR"); v && !v->empty()) return fs::path(*v) / "deploys.log";
    if (auto v = env_var("HOME"); v && !v->empty()) return fs::path(*v) / ".vexil-mesh" / "deploys.log";
    return std::nullopt;
}

DeployActor deploy_actor() {
    DeployActor a;
    auto session = env_nonblank("TARNKIT_SESSION_ID");
    if (!session) session = env_nonblank("QUARN_SESSION_ID");
    if (session) {
        a.session_id = *session;
        a.has_session = true;
    }
    if (auto handle = env_nonblank("QUARN_SESSION_HANDLE")) {
        a.actor = *handle;
    } else if (session) {
        a.actor = *session;
    } else if (auto user = env_nonblank("USER")) {
        a.actor = *user;
    } else {
        a.actor = "unknown";
    }
    return a;
}

std::string short_commit7(std::string_view s) { return std::string(utf8_prefix(s, 7)); }

std::string ledger_field_clean(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

namespace {

// The ledger is shared by every daemon and `tarn fleet record` on this computer: the look-up of
// what it holds and the append that follows happen under its lock, so two writers starting
// together neither both record one arrival nor both write the epoch line.
Result<plat::SharedFileLock> ledger_lock(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error(ec.message()).context(path.parent_path().string()));
    }
    // Holders are short, but a loaded machine can keep a waiter past one lock wait: a row is
    // not dropped for that, the wait is taken again (about a minute in all).
    Result<plat::SharedFileLock> lock = plat::shared_file_lock(path);
    for (int again = 0; !lock && again < 5; ++again) lock = plat::shared_file_lock(path);
    return lock;
}

Result<void> ledger_append_locked(const fs::path& path, std::string_view held, const std::string& time,
                                  const DeployActor& actor, const LedgerRow& row) {
    std::string text;
    if (held.find(fmt::format("\t{}\t", kEpochKind)) == std::string::npos)
        text += line_of({time, actor.actor, "", kEpochKind, kEpochSentence, actor.session_id});
    const std::string detail = fmt::format("from={} dir={}{} | {}", short_commit7(row.from), row.dir,
                                           actor.has_session ? "" : " attrib=unattributed", row.note);
    text += line_of({time, actor.actor, short_commit7(row.commit), row.kind, detail, actor.session_id});

    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno().context(path.string()));
    // Other programs append rows too, without our lock: a part row one of them (or a killed
    // writer) left is fenced off, never cut.
    auto appended = plat::append_lines(fd, text, plat::TornTail::fence);
    const bool closed = ::close(fd) == 0;
    if (!appended) return fail(appended.error().context(path.string()));
    if (!closed) return fail(Error::from_errno().context(path.string()));
    return {};
}

}  // namespace

Result<void> deploy_ledger_append(const fs::path& path, const std::string& time, const DeployActor& actor,
                                  const LedgerRow& row) {
    auto lock = ledger_lock(path);
    if (!lock) return fail(lock.error());
    return ledger_append_locked(path, read_text(path), time, actor, row);
}

void deploy_arrival_record_for(const std::string& build_commit) {
    auto path = deploy_ledger_path();
    if (!path) return;
    const std::string commit = short_commit7(build_commit);
    auto failed = [&](const Error& e) {
        log_line(fmt::format("[tarnkit:ledger] could not record this build's arrival in {} ({}) — the fleet will not be "
                             "able to say when {} started running here",
                             path->string(), e.message, commit));
    };
    auto lock = ledger_lock(*path);
    if (!lock) return failed(lock.error());

    // One pass: is this build already recorded, and which build arrived last.
    std::string from = "unknown";
    const std::string text = read_text(*path);
    for (const std::string& line : split(text, '\n')) {
        auto f = split(line, '\t');
        if (f.size() < 4 || !is_arrival_kind(f[3])) continue;
        if (f[2] == commit) return;
        if (!f[2].empty()) from = short_commit7(f[2]);
    }

    LedgerRow row{"daemon-arrived", commit, from, "unchecked(self-report at daemon start)",
                  fmt::format("no updater recorded this build; exe={}", own_executable())};
    if (auto r = ledger_append_locked(*path, text, utc_timestamp_from_ms(now_ms()), deploy_actor(), row); !r)
        failed(r.error());
}

void deploy_arrival_record() { deploy_arrival_record_for(buildinfo::commit_short()); }

}  // namespace tarn::daemon
