#include "platform/shellrun.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace tarn::plat {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> getenv_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// One output stream as its reader thread fills it: the bytes kept, how many were dropped past the
// cap, and whether the pipe has ended. Shared with the runner, which may stop waiting first.
struct StreamBuf {
    std::mutex mu;
    std::condition_variable cv;
    std::string kept;
    bool cut = false;
    bool done = false;
};

void read_stream(plat::UniqueFd fd, std::shared_ptr<StreamBuf> buf, uint64_t cap) {
    char block[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(buf->mu);
        const uint64_t room = buf->kept.size() < cap ? cap - buf->kept.size() : 0;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(n)));
        buf->kept.append(block, take);
        if (take < static_cast<size_t>(n)) buf->cut = true;
    }
    fd.reset();
    std::lock_guard lock(buf->mu);
    buf->done = true;
    buf->cv.notify_all();
}

std::shared_ptr<StreamBuf> start_reader(plat::UniqueFd fd, uint64_t cap) {
    auto buf = std::make_shared<StreamBuf>();
    if (!fd) {
        buf->done = true;
        return buf;
    }
    // A background child may hold the pipe open long after the command ended; the reader then
    // runs on alone until the pipe closes, so it is a thread of its own, not a pool worker.
    std::thread(read_stream, std::move(fd), buf, cap).detach();
    return buf;
}

// The stream's text once it ended or after `wait`, whichever comes first.
std::string stream_text(StreamBuf& buf, std::chrono::milliseconds wait, uint64_t cap) {
    std::unique_lock lock(buf.mu);
    buf.cv.wait_for(lock, wait, [&] { return buf.done; });
    std::string text = utf8_lossy(buf.kept);
    if (buf.cut) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += fmt::format("[output cut at {} bytes]", cap);
    }
    return text;
}

plat::SpawnOptions base_options(std::vector<std::string> argv, std::string_view folder) {
    plat::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = run_folder(folder);
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::pipe;
    o.new_process_group = true;
    auto path = getenv_text("PATH");
    if (auto shimmed = path_with_shim(path)) o.env["PATH"] = *shimmed;
    return o;
}

struct Ran {
    Result<plat::ExitStatus> status;
    std::string out, err;
};

// Starts the program, waits for it, then gives each stream up to `drain` to end.
Result<Ran> run(plat::SpawnOptions opts, uint64_t cap, std::chrono::milliseconds drain) {
    auto child = plat::spawn(opts);
    if (!child) return std::unexpected(child.error());
    auto out = start_reader(std::move(child->out), cap);
    auto err = start_reader(std::move(child->err), cap);
    Ran r{plat::wait(*child), {}, {}};
    r.out = stream_text(*out, drain, cap);
    r.err = stream_text(*err, drain, cap);
    return r;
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

Json machine_shell_run(std::string_view line, std::string_view folder, uint64_t max_output_bytes) {
    auto ran = run(base_options({"/bin/sh", "-c", std::string(line)}, folder), max_output_bytes,
                   std::chrono::milliseconds(250));
    if (!ran) return Json{{"success", false}, {"stdout", ""}, {"stderr", ran.error().message}, {"exitCode", 1}};
    if (!ran->status)
        return Json{{"success", false}, {"stdout", ran->out}, {"stderr", ran->status.error().message}, {"exitCode", 1}};
    Json rec{{"success", ran->status->success()}, {"stdout", ran->out}, {"stderr", ran->err}};
    if (ran->status->signal == 0) rec["exitCode"] = ran->status->code;
    return rec;
}

Json machine_rg_run(const std::vector<std::string>& args, std::string_view folder, uint64_t max_output_bytes) {
    std::vector<std::string> argv{"rg"};
    argv.insert(argv.end(), args.begin(), args.end());
    // rg runs to completion: both streams are read to their end.
    auto ran = run(base_options(std::move(argv), folder), max_output_bytes, std::chrono::hours(24 * 365));
    if (!ran) {
        const std::string why = ran.error().message;
        return Json{{"success", false}, {"stdout", ""}, {"stderr", why}, {"error", why}};
    }
    if (!ran->status) {
        const std::string why = ran->status.error().message;
        return Json{{"success", false}, {"stdout", ran->out}, {"stderr", why}, {"error", why}};
    }
    Json rec{{"success", true}, {"stdout", ran->out}, {"stderr", ran->err}};
    if (ran->status->signal == 0) rec["exitCode"] = ran->status->code;
    return rec;
}

}  // namespace tarn::plat
