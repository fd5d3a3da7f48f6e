#include "machine/run/terminal.hpp"

#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <semaphore>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/e2e.hpp"
#include "machine/dispatch.hpp"
#include "mesh/sockets/logwire.hpp"
#include "mesh/mesh.hpp"
#include "platform/files.hpp"
#include "platform/pty.hpp"
#include "session/agent/env.hpp"
#include "session/manager.hpp"

namespace tarn::machine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkBytes = 8192;
// The reader fills blocks of this size; the output task frames whole blocks.
constexpr size_t kBlockBytes = 128 * 1024;
// The output read and not yet appended before the reader, and so the shell, waits for the log:
// 256 reads' worth. The log takes one frame a round trip; with no more than one frame's worth
// held, every pause of that round trip (the server or this loop not scheduled at once, as on a
// loaded machine) held the shell back as well.
constexpr size_t kHeldBytes = 256 * kChunkBytes;
// The most one frame's JSON holds, so that it fits a mesh message with room to spare whatever
// the output: a backlog goes out in as few round trips as that allows.
constexpr size_t kFrameMost = 960'000;
static_assert(kFrameMost + 1024 < mesh::kMeshFrameLimit);
// Output is escaped into a frame this much at a time: at worst six bytes for one (\u00XX), so a
// piece that fits the room left can never carry the frame past kFrameMost.
constexpr size_t kPieceBytes = 32 * 1024;
constexpr auto kStopGrace = std::chrono::seconds(2);
// A shell that does not take its input for this long fails the write instead of holding a thread.
constexpr int kWriteStallMs = 10'000;

// Rung by the reader when the output task sleeps waiting for output; holds one ring.
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The pty output between the reader thread and the output task. The reader adds each read to
// the last block and rings the bell only when the task sleeps, so a busy terminal costs no thread
// hop per read. The task takes every block gathered and frames them while the reader fills new
// ones; the reader waits once `held` would pass kHeldBytes.
// The bell is the task's own: the reader, a detached thread, may hold the batch past the end of
// the event loop, and a bell must not outlive its loop. The reader rings it only under the lock
// and only while the task waits on it.
struct Batch {
    std::mutex mu;
    std::condition_variable room;    // the reader waits here while too much is held
    std::deque<std::string> blocks;  // read and not yet taken, in order; none empty
    std::string spare;               // an emptied block, kept for its room
    size_t held = 0;                 // read and not yet appended: the blocks and those the task holds
    bool ended = false;              // the reader has stopped: nothing more comes
    bool task_waiting = false;       // the task sleeps on `bell` until output or the end comes
    bool task_gone = false;          // the output task is gone: the reader stops
    Bell* bell = nullptr;            // the task's, while `task_waiting`
};

// The block the next read goes into; the caller holds the batch's lock.
std::string& block_to_fill_locked(Batch& batch) {
    if (batch.blocks.empty() || batch.blocks.back().size() + kChunkBytes > kBlockBytes)
        batch.blocks.push_back(std::exchange(batch.spare, std::string()));
    return batch.blocks.back();
}

// Wakes the output task if it sleeps; the caller holds the batch's lock.
void ring_locked(Batch& batch) {
    if (std::exchange(batch.task_waiting, false)) batch.bell->try_send(boost::system::error_code{});
}

// The master side, shared by the entry (input, resize) and the reader thread, closed when both
// are done with it; the event descriptor tells the reader to stop.
struct PtyMaster {
    plat::UniqueFd fd;
    plat::UniqueFd cancel;
    // One input at a time, so two writes never interleave. A semaphore, not a mutex: a write begun
    // on the event loop may be finished by the blocking pool, which then ends the turn.
    std::binary_semaphore write_turn{1};
};

}  // namespace

struct TerminalEntry {
    std::string id;
    std::optional<std::string> owner_session;
    std::optional<TerminalSeal> seal;
    std::shared_ptr<PtyMaster> pty;
    plat::Child child;
    std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// Signals the reader to stop once it has drained what the master holds.
void cancel_reader(PtyMaster& pty) {
    uint64_t one = 1;
    (void)!::write(pty.cancel.get(), &one, sizeof one);
}

// Blocking: reads the master and adds what it read to the batch, then waits while too much is
// held; ends at end of output, a read error, a cancel, or when the output task is gone, and then
// marks the end, so the task takes every byte before it. The read runs outside the batch's lock:
// a read wakes the kernel's flush of the next output, which may take this thread's processor
// before the read returns, and the output task must not wait for it then.
void reader_thread(std::shared_ptr<PtyMaster> pty, std::shared_ptr<Batch> batch) {
    char buf[kChunkBytes];
    for (;;) {
        pollfd fds[2] = {{pty->fd.get(), POLLIN, 0}, {pty->cancel.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (fds[0].revents) {
            const ssize_t n = ::read(pty->fd.get(), buf, sizeof buf);
            const int err = errno;
            if (n > 0) {
                std::unique_lock lock(batch->mu);
                if (batch->task_gone) return;
                block_to_fill_locked(*batch).append(buf, size_t(n));
                batch->held += size_t(n);
                ring_locked(*batch);
                batch->room.wait(lock, [&] { return batch->held + kChunkBytes <= kHeldBytes || batch->task_gone; });
                if (batch->task_gone) return;
                continue;
            }
            if (n < 0 && (err == EINTR || err == EAGAIN)) {
                if (!fds[1].revents) continue;
            } else {
                break;  // end of output (EIO once every holder of the other side has gone)
            }
        }
        if (fds[1].revents) break;
    }
    std::lock_guard lock(batch->mu);
    batch->ended = true;
    ring_locked(*batch);
}

std::string frame_text(const Json& frame) { return frame.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Seals the frame when the terminal is sealed and appends it; one append at a time, each after the
// previous one's reply.
asio::awaitable<void> append_frame(FrameSink& sink, const std::optional<TerminalSeal>& seal, const std::string& ad,
                                   const std::string& text) {
    if (!seal) {
        co_await sink.append(text, std::nullopt);
        co_return;
    }
    auto sealed = e2e_seal(seal->key.bytes, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), ad);
    if (!sealed) {
        log_line(fmt::format("[tarnkit:terminal] refusing to append PLAINTEXT to an encrypted terminal log: {}",
                             sealed.error().message()));
        co_return;
    }
    co_await sink.append(std::string(sealed->begin(), sealed->end()), std::string("e2e"));
}

// Tells the reader that nobody takes its output any more, however the task ends.
struct TaskGone {
    std::shared_ptr<Batch> batch;
    ~TaskGone() {
        {
            std::lock_guard lock(batch->mu);
            batch->task_gone = true;
            batch->task_waiting = false;
            batch->bell = nullptr;
        }
        batch->room.notify_all();
    }
};

// Builds `data` frames from output, in order, each as full as kFrameMost allows, and appends
// each once full; one append at a time.
class Framer {
public:
    Framer(FrameSink& sink, const std::optional<TerminalSeal>& seal, const std::string& ad)
        : sink_(sink), seal_(seal), ad_(ad) {}

    asio::awaitable<void> add(std::string_view bytes, Utf8Carry& carry) {
        while (!bytes.empty()) {
            if (frame_.size() + kPieceBytes * 6 + kTail.size() > kFrameMost) co_await flush();
            if (frame_.empty()) frame_.assign(kHead);
            const std::string_view piece = bytes.substr(0, kPieceBytes);
            text_ += carry.take_escaped(piece, frame_);
            bytes.remove_prefix(piece.size());
        }
    }

    // Appends the frame begun, when it holds text.
    asio::awaitable<void> flush() {
        if (text_ != 0) {
            frame_ += kTail;
            co_await append_frame(sink_, seal_, ad_, frame_);
        }
        frame_.clear();
        text_ = 0;
    }

    // Between bursts a frame's room is not kept past a block's.
    void trim() {
        if (frame_.capacity() > kBlockBytes) std::string().swap(frame_);
    }

private:
    static constexpr std::string_view kHead = R"({"data":")", kTail = R"("})";
    FrameSink& sink_;
    const std::optional<TerminalSeal>& seal_;
    const std::string& ad_;
    std::string frame_;  // the frame being built, empty before its head
    size_t text_ = 0;    // bytes of text in it
};

// Takes every block the reader gathered and appends them as frames (the characters complete so
// far), gives their room back, and takes again; sleeps only when nothing is gathered. After the
// end, the rest and the `exit` frame.
asio::awaitable<void> output_task(std::shared_ptr<Batch> batch, FrameSink sink, std::optional<TerminalSeal> seal,
                                  std::string ad) {
    // Declared before `gone`, so the reader is told the task is gone before the bell goes.
    Bell bell(co_await asio::this_coro::executor, 1);
    TaskGone gone{batch};
    Utf8Carry carry;
    Framer framer(sink, seal, ad);
    std::deque<std::string> taken;  // the blocks being framed
    for (;;) {
        bool ended = false;
        {
            std::unique_lock lock(batch->mu);
            // Their room goes back; one block is kept as the reader's spare, the rest dropped.
            for (std::string& block : taken) {
                batch->held -= block.size();
                block.clear();
                if (batch->spare.capacity() < block.capacity()) std::swap(batch->spare, block);
            }
            taken.clear();
            if (batch->blocks.empty() && !batch->ended) {
                batch->task_waiting = true;
                batch->bell = &bell;
                lock.unlock();
                batch->room.notify_one();
                framer.trim();
                (void)co_await bell.async_receive(as_tuple);
                continue;
            }
            std::swap(taken, batch->blocks);
            ended = batch->ended;
        }
        batch->room.notify_one();
        for (const std::string& block : taken) co_await framer.add(block, carry);
        co_await framer.flush();
        if (ended) break;
    }
    if (std::string rest = carry.finish(); !rest.empty()) {
        Json frame_json = Json::object();
        frame_json["data"] = std::move(rest);
        co_await append_frame(sink, seal, ad, frame_text(frame_json));
    }
    Json exit_frame = Json::object();
    exit_frame["exit"] = true;
    co_await append_frame(sink, seal, ad, frame_text(exit_frame));
    if (sink.close) co_await sink.close();
}

// Another handle on the same process (no pipe ends).
plat::Child child_handle(const plat::Child& c) {
    plat::Child h;
    h.pid = c.pid;
    h.leads_group = c.leads_group;
    h.state = c.state;
    return h;
}

// Reaps the shell when it exits by itself, so it never lingers as a zombie.
asio::awaitable<void> waiter_task(plat::Child child, std::shared_ptr<std::atomic<bool>> exited) {
    (void)co_await plat::async_wait(child);
    exited->store(true);
}

// SIGHUP to the shell's group (what closing a terminal does; interactive shells ignore SIGTERM),
// SIGKILL after the grace, then the reader is told to finish. Blocking.
void stop_shell(TerminalEntry& e) {
    (void)plat::send_signal(e.child, SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!plat::try_wait(e.child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!plat::try_wait(e.child)) {
        (void)plat::send_signal(e.child, SIGKILL);
        (void)plat::wait(e.child);
    }
    e.exited->store(true);
    cancel_reader(*e.pty);
}

std::shared_ptr<TerminalEntry> entry_find(TerminalTable& t, const std::string& id) {
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(id);
    return it == t.entries.end() ? nullptr : it->second;
}

Json success_reply() {
    Json j = Json::object();
    j["success"] = true;
    return j;
}

std::string id_arg(const Json& args) { return json_str(args, "sessionId").value_or(""); }

std::optional<std::string> shell_program(TerminalTable& t) {
    {
        std::lock_guard lock(t.shell_mu);
        if (t.shell_override) return t.shell_override;
    }
    if (const char* s = std::getenv("SHELL"); s && *s && is_valid_utf8(s)) return std::string(s);
    return std::string("/bin/bash");
}

const char kShimHeader[] = "# Tarnkit terminal shim (#0191) — auto-generated; do not edit.\n";

std::string source_line(std::string_view file) {
    return fmt::format("[ -f \"$HOME/{0}\" ] && source \"$HOME/{0}\"\n", file);
}

std::string path_fix_rc(std::string_view user_file) {
    return std::string(kShimHeader) + source_line(user_file) +
           "# Force the mesh tarnkit/tarn to win, AFTER the user's rc (e.g. nvm) re-ordered PATH.\n"
           "# Put it there ONCE, however deep the spawn chain (#0835): already first -> unchanged; present\n"
           "# elsewhere -> moved, never duplicated. Parameter expansion only, no forks.\n"
           "[ -n \"$TARNKIT_SESSION_BIN\" ] && {\n"
           "  _tarn_p=\":$PATH:\"\n"
           "  while :; do\n"
           "    case \"$_tarn_p\" in\n"
           "      *\":$TARNKIT_SESSION_BIN:\"*)\n"
           "        _tarn_p=\"${_tarn_p%%\":$TARNKIT_SESSION_BIN:\"*}:${_tarn_p#*\":$TARNKIT_SESSION_BIN:\"}\" ;;\n"
           "      *) break ;;\n"
           "    esac\n"
           "  done\n"
           "  _tarn_p=\"${_tarn_p#:}\"; _tarn_p=\"${_tarn_p%:}\"\n"
           "  PATH=\"$TARNKIT_SESSION_BIN${_tarn_p:+:$_tarn_p}\"\n"
           "  export PATH\n"
           "  unset _tarn_p\n"
           "}\n";
}

// Length of a well-formed character starting at s[i]: >0 complete, 0 cut off at the end, -1 invalid.
int utf8_char(std::string_view s, size_t i) {
    const Utf8Step step = utf8_step(s.substr(i));
    return step.valid ? int(step.len) : step.cut ? 0 : -1;
}

// What each byte that is not part of a well-formed character becomes, on its own: an invalid byte
// never takes the characters beside it with it.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the text of `s` to `out`, each invalid byte as kReplacement; a character cut at the end
// stays out when `hold_cut` (and counts as invalid bytes otherwise). Gives the bytes of `s` taken.
size_t append_lossy(std::string& out, std::string_view s, bool hold_cut) {
    size_t i = 0;
    while (i < s.size()) {
        const int n = utf8_char(s, i);
        if (n == 0 && hold_cut) break;
        if (n > 0) {
            out.append(s.substr(i, size_t(n)));
            i += size_t(n);
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return i;
}

std::string replace_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_lossy(out, s, false);
    return out;
}

}  // namespace

std::string Utf8Carry::take(std::string_view chunk) {
    buf_.append(chunk);
    std::string out;
    out.reserve(buf_.size());
    buf_.erase(0, append_lossy(out, buf_, true));
    return out;
}

size_t Utf8Carry::take_escaped(std::string_view chunk, std::string& out) {
    std::string_view src = chunk;
    if (!buf_.empty()) {
        buf_.append(chunk);
        src = buf_;
    }
    size_t text = 0;
    for (;;) {
        const JsonEscaped done = json_escape_utf8(out, src, BadUtf8::stop);
        text += done.text;
        src.remove_prefix(done.consumed);
        if (src.empty() || utf8_step(src).cut) break;
        out += kReplacement;
        text += kReplacement.size();
        src.remove_prefix(1);
    }
    std::string rest(src);
    buf_ = std::move(rest);
    return text;
}

std::string Utf8Carry::finish() {
    std::string out = replace_invalid(buf_);
    buf_.clear();
    return out;
}

TerminalTable::~TerminalTable() = default;

bool TerminalTable::live_terminal_for(std::string_view session_id) const {
    std::lock_guard lock(mu);
    for (const auto& [id, e] : entries)
        if (e->owner_session && *e->owner_session == session_id && !e->exited->load()) return true;
    return false;
}

TerminalTablePtr terminal_table() {
    static const TerminalTablePtr table = std::make_shared<TerminalTable>();
    return table;
}

std::string terminal_id(uint64_t ms, uint64_t seq) { return fmt::format("term-{:x}{:x}", ms, seq); }

uint16_t terminal_size_arg(const Json& args, std::string_view key, uint16_t fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(std::string(key));
    if (it == args.end()) return fallback;
    if (it->is_number_unsigned()) return uint16_t(it->get<uint64_t>() & 0xFFFF);
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint16_t(uint64_t(it->get<int64_t>()) & 0xFFFF);
    return fallback;
}

asio::awaitable<Result<std::optional<TerminalSeal>>> terminal_seal_from(
    const Json& args, const std::function<asio::awaitable<Result<DevicePrivateKey>>()>& device_key) {
    auto keys_it = args.is_object() ? args.find("e2eKeys") : args.end();
    if (!args.is_object() || keys_it == args.end() || keys_it->is_null()) co_return std::optional<TerminalSeal>();
    auto grant = json_str(args, "e2eGrantId");
    if (!grant) co_return fail("terminalStart: e2eKeys supplied without e2eGrantId");
    auto device = co_await device_key();
    if (!device) co_return failf("terminalStart: no device key on this machine: {}", device.error().message);
    std::map<std::string, std::string> entries;
    if (keys_it->is_object())
        for (const auto& [name, value] : keys_it->items())
            if (value.is_string()) entries[name] = value.get<std::string>();
    if (entries.empty()) co_return fail("terminalStart: e2eKeys is empty or malformed.");
    const Bytes pub = device_public_key(*device);
    const std::string key_id = key_fingerprint(pub);
    auto no_key = [](std::string reason) {
        return failf("terminalStart: this machine has no key for the terminal: {}", reason);
    };
    auto entry = entries.find(key_id);
    if (entry == entries.end()) co_return no_key(fmt::format("this device ({}) has no key for that session", key_id));
    auto wrapped = base64_decode(entry->second);
    if (!wrapped) co_return no_key("unwrap failed (wrong device, wrong context, or tampered blob)");
    auto key = key_unwrap(*device, *wrapped, "tarnkit/e2ee/session-dek/v1:" + *grant);
    if (!key) co_return no_key(key.error().message());
    auto key32 = key32_from_vec(*key);
    if (!key32) co_return fail("terminalStart: unwrapped key has the wrong length");
    // This frame lives on the heap, which is reused after it.
    Wipe<std::array<uint8_t, 32>> wipe_key{*key32};
    co_return std::optional<TerminalSeal>(TerminalSeal{*grant, *keys_it, *key32});
}

ShellShim terminal_shim_prepare(const fs::path& shellrc_dir, std::string_view shell_program) {
    ShellShim shim;
    const std::string name = fs::path(shell_program).filename().string();
    if (name == "zsh") {
        const fs::path dir = shellrc_dir / "zsh";
        if (!plat::create_private_dir_all(dir)) return shim;
        const std::pair<const char*, std::string> files[] = {
            {".zshenv", std::string(kShimHeader) + source_line(".zshenv")},
            {".zprofile", std::string(kShimHeader) + source_line(".zprofile")},
            {".zshrc", path_fix_rc(".zshrc") +
                           "# Restore ZDOTDIR so nested shells / user config use the real home.\n"
                           "export ZDOTDIR=\"$HOME\"\n"},
        };
        for (const auto& [file, text] : files)
            if (!plat::write_private_file_atomic(dir / file, text)) return shim;
        shim.zdotdir = dir;
    } else if (name == "bash") {
        const fs::path dir = shellrc_dir / "bash";
        if (!plat::create_private_dir_all(dir)) return shim;
        if (!plat::write_private_file_atomic(dir / "rcfile", path_fix_rc(".bashrc"))) return shim;
        shim.args = {"--rcfile", (dir / "rcfile").string()};
    }
    return shim;
}

asio::awaitable<Result<Json>> terminal_start(TerminalTable& table, const Json& args_in, TerminalStartEnv env) {
    const Json args = args_in.is_object() ? args_in : Json::object();
    auto seal = co_await terminal_seal_from(args, env.device_key);
    if (!seal) co_return fail(seal.error());

    plat::PtyOptions opts;
    opts.cols = terminal_size_arg(args, "cols", 80);
    opts.rows = terminal_size_arg(args, "rows", 24);
    if (auto cwd = json_str(args, "cwd")) opts.cwd = *cwd;
    opts.program = *shell_program(table);
    opts.env["TERM"] = "xterm-256color";
    // The kept PATH: the one widened at start and after each install, which the environment lacks.
    if (auto p = plat::path_with_shim(plat::process_path()))
        opts.env["PATH"] = *p;
    if (env.session_bin_dir) {
        opts.env["TARNKIT_SESSION_BIN"] = env.session_bin_dir->string();
        ShellShim shim = terminal_shim_prepare(env.shellrc_dir, opts.program);
        opts.args = shim.args;
        if (shim.zdotdir) opts.env["ZDOTDIR"] = shim.zdotdir->string();
    }

    auto spawned = plat::pty_spawn(opts);
    if (!spawned) co_return fail(spawned.error());
    auto entry = std::make_shared<TerminalEntry>();
    entry->pty = std::make_shared<PtyMaster>();
    entry->pty->fd = std::move(spawned->master);
    entry->pty->cancel.reset(::eventfd(0, EFD_CLOEXEC));
    entry->child = std::move(spawned->child);
    entry->id = terminal_id(now_ms(), table.counter.fetch_add(1));
    entry->owner_session = json_str(args, "ownerSessionId");
    entry->seal = *seal;
    if (!entry->pty->cancel) {
        Error e = Error::from_errno().context("terminalStart");
        co_await run_on_pool([&entry] { stop_shell(*entry); });
        co_return fail(e);
    }

    auto sink = co_await env.open_log(entry->id);
    if (!sink) {
        // The shell must not outlive a start that failed.
        co_await run_on_pool([&entry] { stop_shell(*entry); });
        co_return fail(sink.error());
    }

    // The output task and the waiter go on after this call has answered: the workers must run.
    runtime().start();
    auto ex = co_await asio::this_coro::executor;
    auto batch = std::make_shared<Batch>();
    std::thread(reader_thread, entry->pty, batch).detach();
    asio::co_spawn(ex, output_task(batch, std::move(*sink), entry->seal, env.workspace + "/" + entry->id), asio::detached);
    asio::co_spawn(ex, waiter_task(child_handle(entry->child), entry->exited), asio::detached);
    {
        std::lock_guard lock(table.mu);
        table.entries[entry->id] = entry;
    }
    Json reply = Json::object();
    reply["success"] = true;
    reply["sessionId"] = entry->id;
    co_return reply;
}

namespace {

// Writes what the master takes now, without waiting: the bytes written, or the write's error.
Result<size_t> pty_write_now(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        return fail(Error::from_errno());
    }
    return done;
}

// Blocking: writes the rest, waiting while the shell does not take its input.
Result<void> pty_write_rest(int fd, std::string_view data) {
    for (;;) {
        auto took = pty_write_now(fd, data);
        if (!took) return fail(took.error());
        data.remove_prefix(*took);
        if (data.empty()) return {};
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kWriteStallMs) == 0) return fail("the terminal is not taking input");
    }
}

}  // namespace

asio::awaitable<Result<Json>> terminal_write(TerminalTable& table, const Json& args) {
    const std::string id = id_arg(args);
    auto e = entry_find(table, id);
    if (!e) co_return failf("no such terminal '{}'", id);
    std::string data = json_str(args, "data").value_or("");
    auto pty = e->pty;
    // A keystroke normally goes in at once, here; only input the shell is not taking yet, or a
    // write behind another one, waits on the blocking pool.
    size_t done = 0;
    const bool have_turn = pty->write_turn.try_acquire();
    if (have_turn) {
        auto took = pty_write_now(pty->fd.get(), data);
        if (!took || *took == data.size()) {
            pty->write_turn.release();
            if (!took) co_return fail(took.error());
            co_return success_reply();
        }
        done = *took;
    }
    auto written = co_await run_blocking([&pty, &data, done, have_turn]() -> Result<void> {
        if (!have_turn) pty->write_turn.acquire();
        auto r = pty_write_rest(pty->fd.get(), std::string_view(data).substr(done));
        pty->write_turn.release();
        return r;
    });
    if (!written) co_return fail(written.error());
    co_return success_reply();
}

Result<Json> terminal_resize(TerminalTable& table, const Json& args) {
    const std::string id = id_arg(args);
    auto e = entry_find(table, id);
    if (!e) return failf("no such terminal '{}'", id);
    if (auto r = plat::pty_resize(e->pty->fd.get(), terminal_size_arg(args, "rows", 24),
                                  terminal_size_arg(args, "cols", 80));
        !r)
        return fail(r.error());
    return success_reply();
}

asio::awaitable<Result<Json>> terminal_stop(TerminalTable& table, const Json& args) {
    const std::string id = id_arg(args);
    std::shared_ptr<TerminalEntry> e;
    {
        std::lock_guard lock(table.mu);
        if (auto it = table.entries.find(id); it != table.entries.end()) {
            e = std::move(it->second);
            table.entries.erase(it);
        }
    }
    if (e) co_await run_on_pool([&e] { stop_shell(*e); });
    co_return success_reply();
}

Json terminal_reattach(TerminalTable& table, const Json& args) {
    const std::string id = id_arg(args);
    auto e = entry_find(table, id);
    Json reply = Json::object();
    reply["success"] = true;
    reply["sessionId"] = id;
    reply["alive"] = e != nullptr;
    reply["e2eGrantId"] = e && e->seal ? Json(e->seal->grant_id) : Json(nullptr);
    reply["e2eKeys"] = e && e->seal ? e->seal->keys : Json(nullptr);
    return reply;
}

asio::awaitable<void> terminals_stop_for_session(TerminalTable& table, std::string session_id) {
    std::vector<std::shared_ptr<TerminalEntry>> taken;
    {
        std::lock_guard lock(table.mu);
        for (auto it = table.entries.begin(); it != table.entries.end();) {
            if (it->second->owner_session == session_id) {
                taken.push_back(std::move(it->second));
                it = table.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& e : taken) co_await run_on_pool([&e] { stop_shell(*e); });
}

asio::awaitable<std::vector<std::string>> TerminalTable::take_and_kill_for_session(std::string session_id) const {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mu);
        for (const auto& [id, entry] : entries)
            if (entry->owner_session == session_id) ids.push_back(id);
    }
    // The registry reaches the session runtime as const; the table itself is the daemon's one
    // mutable table, made by terminal_table().
    co_await terminals_stop_for_session(const_cast<TerminalTable&>(*this), std::move(session_id));
    std::sort(ids.begin(), ids.end());
    co_return ids;
}

asio::awaitable<MachineReply> terminal_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const std::string method = call.method.value_or("");
    const Json* first = call_first_arg(call);
    const Json args = first && first->is_object() ? *first : Json::object();
    TerminalTable& table = *terminal_table();
    Result<Json> r;
    if (method == "terminalStart") {
        if (!ctx.sessions) co_return plain_failure("terminalStart: this connection serves no workspace");
        auto manager = ctx.sessions;
        TerminalStartEnv env;
        env.workspace = manager->workspace;
        env.shellrc_dir = home_dir() / "shellrc";
        env.device_key = [] { return device_identity_key_cached(); };
        env.open_log = [manager](std::string id) -> asio::awaitable<Result<FrameSink>> {
            // The log socket runs on the thread of the link the call came on, where the output task
            // runs too: an echo then goes from the pty to the socket without waking another thread.
            asio::io_context* io = nullptr;
            using LinkStrand = asio::strand<asio::io_context::executor_type>;
            if (const auto* s = (co_await asio::this_coro::executor).target<LinkStrand>()) io = &s->get_inner_executor().context();
            auto creds = co_await session::session_manager_credentials(*manager);
            if (!creds) co_return fail(creds.error());
            auto conn = co_await mesh::log_connect(std::chrono::seconds(30), manager->server, manager->workspace,
                                                   std::move(id), nullptr, std::move(creds->token),
                                                   manager->wire.keepalive, io);
            if (!conn) co_return fail(conn.error());
            mesh::LogHandle log = std::move(*conn);
            FrameSink sink;
            sink.append = [log](std::string bytes, std::optional<std::string> enc) -> asio::awaitable<void> {
                (void)co_await mesh::log_append(log, std::nullopt, std::nullopt, std::move(enc), std::move(bytes));
            };
            sink.close = [log]() -> asio::awaitable<void> { co_await mesh::log_close(log); };
            co_return sink;
        };
        r = co_await terminal_start(table, args, std::move(env));
    } else if (method == "terminalWrite") {
        r = co_await terminal_write(table, args);
    } else if (method == "terminalResize") {
        r = terminal_resize(table, args);
    } else if (method == "terminalStop") {
        r = co_await terminal_stop(table, args);
    } else if (method == "terminalReattach") {
        r = terminal_reattach(table, args);
    } else {
        r = failf("unknown terminal method '{}'", method);
    }
    if (!r) co_return plain_failure(r.error().message);
    co_return std::move(*r);
}

}  // namespace tarn::machine
