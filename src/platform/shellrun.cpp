#include "platform/shellrun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/stophold.hpp"

namespace tarn::plat {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> getenv_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// One output pipe as the runner reads it: the bytes kept (at most `hold`), how many it has carried
// in all, and the pipe while it is still open.
struct Capture {
    plat::UniqueFd fd;
    uint64_t hold = 0;
    std::string kept;
    uint64_t seen = 0;
};

constexpr size_t kReadBlock = 64 * 1024;

// Moves what the pipe holds now into /dev/null without copying it here; false when the kernel
// cannot (the caller reads and drops instead).
bool splice_away(int fd, ssize_t& n) {
    static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return false;
    n = ::splice(fd, nullptr, null_fd, nullptr, 1u << 20, SPLICE_F_NONBLOCK);
    return !(n < 0 && (errno == EINVAL || errno == ENOSYS));
}

// Reads what the pipe holds now; at its end (or a read error) the pipe is closed. Bytes past the
// hold are counted and dropped unread where the kernel allows it.
void read_some(Capture& c) {
    ssize_t n = -1;
    if (c.kept.size() >= c.hold && splice_away(c.fd.get(), n)) {
    } else {
        // On the heap, made by a thread's first read: as a static thread-local array it would be
        // zeroed into every thread of the process at its start, runtime workers and all, though
        // few of them ever run a shell command.
        thread_local std::unique_ptr<char[]> block;
        if (!block) block = std::make_unique_for_overwrite<char[]>(kReadBlock);
        n = ::read(c.fd.get(), block.get(), kReadBlock);
        if (n > 0) {
            const uint64_t room = c.hold - std::min<uint64_t>(c.hold, c.kept.size());
            c.kept.append(block.get(), static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(n))));
        }
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        c.fd.reset();
        return;
    }
    c.seen += static_cast<uint64_t>(n);
}

asio::awaitable<void> discard_until_end(asio::posix::stream_descriptor pipe) {
    std::array<char, 8192> block;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(block), as_tuple);
        if (ec) co_return;
    }
}

// A pipe that a background child still holds once the call is over is read to its end on the
// runtime and its bytes dropped: the child neither stalls on a full pipe nor dies of a closed one,
// and no thread waits on it. Without a runtime (or after its end) the pipe is closed instead.
void drain_leftover(plat::UniqueFd fd) {
    if (!fd || !runtime_is_set()) return;
    auto& io = runtime().io();
    asio::co_spawn(io, discard_until_end(plat::pipe_stream(io.get_executor(), std::move(fd))), asio::detached);
}

// A stream's text and, when it was cut, the byte count its "[output cut at N bytes]" line names.
struct StreamText {
    std::string text;
    std::optional<uint64_t> cut_at;
};

StreamText text_of(const Capture& c, uint64_t cap) {
    StreamText t{utf8_lossy(c.kept), std::nullopt};
    if (c.seen > cap) t.cut_at = cap;
    return t;
}

std::string shown(const StreamText& s) {
    if (!s.cut_at) return s.text;
    std::string text = s.text;
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text + fmt::format("[output cut at {} bytes]", *s.cut_at);
}

// What one byte of a valid UTF-8 text takes inside a compact JSON string.
size_t json_escaped_size(unsigned char c) {
    switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return c < 0x20 ? 6 : 1;
    }
}

size_t json_escaped_size(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += json_escaped_size(static_cast<unsigned char>(c));
    return n;
}

// Cuts the text to the longest prefix of whole characters whose JSON form takes at most `room`.
void cut_to(StreamText& s, size_t room) {
    if (json_escaped_size(s.text) <= room) return;
    size_t used = 0, i = 0;
    while (i < s.text.size()) {
        const size_t w = json_escaped_size(static_cast<unsigned char>(s.text[i]));
        if (used + w > room) break;
        used += w;
        ++i;
    }
    while (i > 0 && i < s.text.size() && (static_cast<unsigned char>(s.text[i]) & 0xC0) == 0x80) --i;
    s.text.resize(i);
    s.cut_at = i;
}

// Room each stream's "[output cut at N bytes]" line may take in JSON, its line end included.
constexpr size_t kCutLineRoom = 64;

// Cuts the streams so that `build(out, err)` takes at most `max_bytes` as compact JSON. The shorter
// stream stays whole when the longer one can give way.
template <class Build>
Json fit_record(StreamText out, StreamText err, size_t max_bytes, const Build& build) {
    Json rec = build(shown(out), shown(err));
    const size_t total = json_compact(rec).size();
    if (total <= max_bytes) return rec;
    const size_t fixed = total - json_escaped_size(shown(out)) - json_escaped_size(shown(err));
    const size_t room = max_bytes > fixed + 2 * kCutLineRoom ? max_bytes - fixed - 2 * kCutLineRoom : 0;
    const size_t eo = json_escaped_size(out.text), ee = json_escaped_size(err.text);
    const size_t half = room / 2;
    size_t so = half, se = room - half;
    if (ee <= half) {
        se = ee;
        so = room - ee;
    } else if (eo <= half) {
        so = eo;
        se = room - eo;
    }
    cut_to(out, so);
    cut_to(err, se);
    return build(shown(out), shown(err));
}

plat::SpawnOptions base_options(std::vector<std::string> argv, std::string_view folder, const ShellRunOptions& opts) {
    plat::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = run_folder(folder);
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::pipe;
    o.new_process_group = true;
    o.group_dies_with_parent = opts.own_command;
    o.env = opts.env;
    auto path = process_path();
    if (auto it = o.env.find("PATH"); it != o.env.end()) path = it->second;
    if (auto shimmed = path_with_shim(path)) o.env["PATH"] = *shimmed;
    return o;
}

struct Ran {
    Result<plat::ExitStatus> status;
    StreamText out, err;
};

// What a stream needs to keep so that fit_record gives the answer it would give the whole stream:
// every kept byte takes at least one byte of the record, so a stream held past the record's size
// is cut further in any case, inside what was held (the margin keeps the last character whole).
uint64_t hold_for(const ShellRunOptions& o) {
    constexpr size_t kMargin = 64;
    if (o.max_record_bytes >= std::numeric_limits<size_t>::max() - kMargin) return o.max_output_bytes;
    return std::min<uint64_t>(o.max_output_bytes, o.max_record_bytes + kMargin);
}

// Starts the program and reads both pipes on this thread until it has exited and each pipe has
// ended, or `drain` (none: no limit) has passed since the exit; what is still open then is left to
// drain_leftover.
Result<Ran> run(plat::SpawnOptions opts, const ShellRunOptions& ro, std::optional<std::chrono::milliseconds> drain) {
    using Clock = std::chrono::steady_clock;
    const uint64_t cap = ro.max_output_bytes, hold = hold_for(ro);
    std::optional<StopHold> stops;
    if (ro.own_command) {
        stops.emplace();
        StopHold::exit_if_stopped();
    }
    auto child = plat::spawn(opts);
    if (!child) return std::unexpected(child.error());
    Capture pipes[2] = {{std::move(child->out), hold}, {std::move(child->err), hold}};
    const int exited_fd = plat::exit_descriptor(*child);
    std::optional<Result<plat::ExitStatus>> status;
    std::optional<Clock::time_point> deadline;
    for (;;) {
        // A held stop is carried out even when the command has let go of its streams.
        if (!pipes[0].fd && !pipes[1].fd && (status || !stops || !stops->active())) break;
        if (deadline && Clock::now() >= *deadline) break;
        pollfd fds[4];
        Capture* of[4] = {nullptr, nullptr, nullptr, nullptr};
        nfds_t n = 0;
        for (Capture& p : pipes)
            if (p.fd) {
                of[n] = &p;
                fds[n++] = pollfd{p.fd.get(), POLLIN, 0};
            }
        const bool watch_stop = stops && !status && StopHold::noted() == 0 && stops->descriptor() >= 0;
        if (watch_stop) fds[n++] = pollfd{stops->descriptor(), POLLIN, 0};  // before the exit's
        const bool watch_exit = !status && exited_fd >= 0;
        if (watch_exit) fds[n++] = pollfd{exited_fd, POLLIN, 0};  // last, at n - 1
        int timeout = -1;
        if (deadline)
            timeout = int(std::max<int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count()));
        else if (!status && exited_fd < 0)
            timeout = 50;  // no pidfd: look for the exit now and then
        if (!status && stops) {
            stops->pass(*child);
            if (auto due = stops->next_due()) timeout = timeout < 0 ? int(due->count()) : std::min(timeout, int(due->count()));
        }
        const int r = ::poll(fds, n, timeout);
        if (r < 0 && errno != EINTR) break;
        for (nfds_t i = 0; r > 0 && i < n; ++i)
            if (of[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) read_some(*of[i]);
        if (!status) {
            const bool ended =
                watch_exit ? r > 0 && (fds[n - 1].revents & POLLIN) != 0 : plat::try_wait(*child).has_value();
            if (ended) {
                status = plat::wait(*child);
                if (drain) deadline = Clock::now() + *drain;
            }
        }
    }
    if (!status) status = plat::wait(*child);
    Ran ran{std::move(*status), text_of(pipes[0], cap), text_of(pipes[1], cap)};
    for (Capture& p : pipes) drain_leftover(std::move(p.fd));
    return ran;
}

}  // namespace

uint64_t shell_output_cap() {
    auto v = getenv_text("TARN_EXEC_MAX_OUTPUT_BYTES");
    if (!v) return kShellOutputCapDefault;
    auto n = parse_u64_decimal(trim(*v));
    return n && *n != 0 ? *n : kShellOutputCapDefault;
}

fs::path run_folder(std::string_view folder) {
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(fs::path(folder), ec)) return fs::path(folder);
    if (auto home = getenv_text("HOME"); home && !home->empty() && fs::is_directory(fs::path(*home), ec))
        return fs::path(*home);
    return fs::path(".");
}

Json machine_shell_run(std::string_view line, std::string_view folder, const ShellRunOptions& opts) {
    auto ran = run(base_options({"/bin/sh", "-c", std::string(line)}, folder, opts), opts, std::chrono::milliseconds(250));
    if (!ran) return Json{{"success", false}, {"stdout", ""}, {"stderr", ran.error().message}, {"exitCode", 1}};
    if (!ran->status) {
        const std::string why = ran->status.error().message;
        return fit_record(std::move(ran->out), StreamText{}, opts.max_record_bytes,
                          [&](std::string out, std::string) {
                              return Json{{"success", false}, {"stdout", std::move(out)}, {"stderr", why}, {"exitCode", 1}};
                          });
    }
    const plat::ExitStatus st = *ran->status;
    return fit_record(std::move(ran->out), std::move(ran->err), opts.max_record_bytes,
                      [&](std::string out, std::string err) {
                          Json rec{{"success", st.success()}, {"stdout", std::move(out)}, {"stderr", std::move(err)}};
                          if (st.signal == 0) rec["exitCode"] = st.code;
                          return rec;
                      });
}

Json machine_rg_run(const std::vector<std::string>& args, std::string_view folder, const ShellRunOptions& opts) {
    std::vector<std::string> argv{"rg"};
    argv.insert(argv.end(), args.begin(), args.end());
    // rg runs to completion: both streams are read to their end.
    auto ran = run(base_options(std::move(argv), folder, opts), opts, std::nullopt);
    if (!ran) {
        const std::string why = ran.error().message;
        return Json{{"success", false}, {"stdout", ""}, {"stderr", why}, {"error", why}};
    }
    if (!ran->status) {
        const std::string why = ran->status.error().message;
        return fit_record(std::move(ran->out), StreamText{}, opts.max_record_bytes,
                          [&](std::string out, std::string) {
                              return Json{{"success", false}, {"stdout", std::move(out)}, {"stderr", why}, {"error", why}};
                          });
    }
    const plat::ExitStatus st = *ran->status;
    return fit_record(std::move(ran->out), std::move(ran->err), opts.max_record_bytes,
                      [&](std::string out, std::string err) {
                          Json rec{{"success", true}, {"stdout", std::move(out)}, {"stderr", std::move(err)}};
                          if (st.signal == 0) rec["exitCode"] = st.code;
                          return rec;
                      });
}

}  // namespace tarn::plat
