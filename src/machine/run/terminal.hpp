// Terminals: interactive shells this machine runs on pseudo-terminals for remote viewers. Input
// arrives as machine calls; output is streamed, frame by frame, into the workspace log named
// after the terminal (`{"data": text}` pieces, then one `{"exit": true}`), sealed under the
// viewer's terminal key when one was supplied and never written in plain text then.
//
// One table per daemon. Each terminal has a reader thread (blocking poll on the master) that adds
// the output to blocks its output task takes: while one append is in flight the reader keeps
// gathering, and the next appends carry everything gathered, each frame as full as a mesh message
// allows, so a fast shell costs one round trip per frame rather than per read, and a log that
// paused catches up in a few. Once 256 reads' worth is held and not yet appended, the reader, and
// so the shell, waits. A waiter reaps the shell when it exits by itself (its entry stays until
// stopped).
// Thread-safe: the table's lock is held for one lookup, insertion or removal only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "machine/callctx.hpp"
#include "session/life/verdict.hpp"

namespace tarn::machine {

// The viewer's key material of a sealed terminal.
struct TerminalSeal {
    std::string grant_id;
    Json keys;                    // `e2eKeys` exactly as supplied
    WipedKey<32> key;             // the terminal key, wiped with each copy of the seal
};

// Where a terminal's frames go: one append at a time, in order; the result of an append is not
// looked at (a lost frame is not retried). `close` runs once after the exit frame.
struct FrameSink {
    std::function<boost::asio::awaitable<void>(std::string bytes, std::optional<std::string> enc)> append;
    std::function<boost::asio::awaitable<void>()> close;
};

struct TerminalEntry;

class TerminalTable : public session::TerminalRegistry {
public:
    ~TerminalTable() override;
    // A terminal of the session whose shell has not exited.
    bool live_terminal_for(std::string_view session_id) const override;
    // terminals_stop_for_session for the session runtime, answering the ids it stopped.
    boost::asio::awaitable<std::vector<std::string>> take_and_kill_for_session(std::string session_id) const override;

    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<TerminalEntry>> entries;
    std::atomic<uint64_t> counter{0};
    std::mutex shell_mu;
    std::optional<std::string> shell_override;  // the shell terminals run, when set
};
using TerminalTablePtr = std::shared_ptr<TerminalTable>;

// The daemon's table.
TerminalTablePtr terminal_table();

// What a start needs from the connection it arrived on.
struct TerminalStartEnv {
    std::string workspace;  // the sealing context is "<workspace>/<terminal id>"
    std::function<boost::asio::awaitable<Result<FrameSink>>(std::string terminal_id)> open_log;
    std::function<boost::asio::awaitable<Result<DevicePrivateKey>>()> device_key;
    std::optional<std::filesystem::path> session_bin_dir;  // the command shim directory, when known
    std::filesystem::path shellrc_dir;                     // `<state dir>/shellrc`
};

// The five methods; `args` is the call's first argument (an object; anything else reads as {}).
boost::asio::awaitable<Result<Json>> terminal_start(TerminalTable& table, const Json& args, TerminalStartEnv env);
boost::asio::awaitable<Result<Json>> terminal_write(TerminalTable& table, const Json& args);
Result<Json> terminal_resize(TerminalTable& table, const Json& args);
boost::asio::awaitable<Result<Json>> terminal_stop(TerminalTable& table, const Json& args);
Json terminal_reattach(TerminalTable& table, const Json& args);

// Takes every terminal of the session out of the table and stops its shell.
boost::asio::awaitable<void> terminals_stop_for_session(TerminalTable& table, std::string session_id);

// The machine method handler of the five `terminal*` rows.
boost::asio::awaitable<MachineReply> terminal_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);

// "term-" + milliseconds in hex + the counter in hex.
std::string terminal_id(uint64_t ms, uint64_t seq);
// A size member: its low 16 bits when a non-negative integer, else the default.
uint16_t terminal_size_arg(const Json& args, std::string_view key, uint16_t fallback);
// The terminal key from `e2eKeys`/`e2eGrantId`: nothing when `e2eKeys` is absent or null.
boost::asio::awaitable<Result<std::optional<TerminalSeal>>> terminal_seal_from(
    const Json& args, const std::function<boost::asio::awaitable<Result<DevicePrivateKey>>()>& device_key);

// Output decoding across chunks: complete characters go out, a character cut at the chunk's end
// waits for the next chunk, and each byte that is not part of a character goes as one U+FFFD of
// its own, so where output is cut never changes the text it makes.
class Utf8Carry {
public:
    std::string take(std::string_view chunk);
    std::string finish();
    // The same text, escaped for the inside of a JSON string straight onto `out` in one pass over
    // the bytes (the output frame's data); gives the bytes of text taken.
    size_t take_escaped(std::string_view chunk, std::string& out);

private:
    std::string buf_;
};

// The start-up files that put the command shim directory first in PATH, by the shell's file name:
// the extra arguments and environment the shell then needs. Nothing for other shells or when a
// file cannot be written.
struct ShellShim {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> zdotdir;
};
ShellShim terminal_shim_prepare(const std::filesystem::path& shellrc_dir, std::string_view shell_program);

}  // namespace tarn::machine
