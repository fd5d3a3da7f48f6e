// Terminals: ids and size arguments, the terminal key from the viewer's key material, output
// decoding across chunks, the shell start-up files, and real shells on pseudo-terminals writing
// their frames (plain and sealed) into a recording sink.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.hpp"
#include "foundation/e2e.hpp"
#include "machine/run/terminal.hpp"
#include "mesh/mesh.hpp"
#include "support/testing.hpp"

namespace tarn::machine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::J;
using test::read_file;
using test::run;
using test::TempDir;

TEST(Terminal, IdsAndSizes) {
    EXPECT_EQ(terminal_id(0x18c2a, 0), "term-18c2a0");
    EXPECT_EQ(terminal_id(255, 16), "term-ff10");
    const std::pair<const char*, uint16_t> cases[] = {
        {R"({})", 80},          {R"({"cols":100})", 100}, {R"({"cols":65616})", 80}, {R"({"cols":-1})", 80},
        {R"({"cols":80.5})", 80}, {R"({"cols":"90"})", 80}, {R"({"cols":65636})", 100},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(terminal_size_arg(J(args), "cols", 80), want) << args;
}

TEST(Terminal, Utf8WaitsForCutCharactersAndReplacesInvalidOnes) {
    Utf8Carry c;
    EXPECT_EQ(c.take("a\xC3"), "a");
    EXPECT_EQ(c.take("\xA9\xE2\x82"), "\xC3\xA9");
    EXPECT_EQ(c.take("\xAC!"), "\xE2\x82\xAC!");
    EXPECT_EQ(c.take("x\xFFy\xC3"), "x\xEF\xBF\xBDy");  // an invalid byte does not spoil the cut one after it
    EXPECT_EQ(c.take("\xF0\x9F"), "\xEF\xBF\xBD");        // ... which the next byte shows invalid
    EXPECT_EQ(c.finish(), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(c.finish(), "");
}

TEST(Terminal, EscapedTakesFrameWhatTakeGives) {
    // The same chunks through both: the frame built from the escaped text is the frame the JSON
    // writer makes of take()'s text, cut characters carried alike.
    const std::vector<std::vector<std::string>> runs = {
        {"a\xC3", "\xA9\xE2\x82", "\xAC!\n"},
        {"x\xFFy\xC3", "\xF0\x9F", "\x98\x80 \"q\" \\ \x1B[0m\r\n"},
        {"\xE2\x82", "A", "\t"},
    };
    for (const auto& chunks : runs) {
        Utf8Carry plain, fast;
        for (const std::string& chunk : chunks) {
            std::string frame = R"({"data":")";
            const size_t text = fast.take_escaped(chunk, frame);
            frame += R"("})";
            const std::string want = plain.take(chunk);
            EXPECT_EQ(text, want.size());
            if (!want.empty()) { EXPECT_EQ(frame, json_compact(Json{{"data", want}})) << chunk; }
        }
        EXPECT_EQ(fast.finish(), plain.finish());
    }
}

TEST(Terminal, OutputCutAnywhereComesAsTheWholeWouldHaveCome) {
    // Valid characters, invalid and control bytes, NUL and a surrogate's encoding, cut in two at
    // every byte: the text (escaped or not) is what the whole in one piece gives, each invalid byte
    // one U+FFFD and no valid character spoilt by an invalid byte in the same piece.
    const std::string mixed = std::string("\xFF\xE2\x82\xAC\0\xED\xA0\x80\xF0\x9F\x98\x80\x1B\"\xC3", 15) +
                              "\xA9\xC3\xE2\x82";
    const std::string want = std::string("\xEF\xBF\xBD\xE2\x82\xAC\0\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                         "\xF0\x9F\x98\x80\x1B\"\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 33);
    for (size_t cut = 0; cut <= mixed.size(); ++cut) {
        Utf8Carry plain, fast;
        std::string text = plain.take(mixed.substr(0, cut));
        text += plain.take(mixed.substr(cut));
        text += plain.finish();
        EXPECT_EQ(text, want) << cut;
        std::string frame = R"({"data":")";
        fast.take_escaped(mixed.substr(0, cut), frame);
        fast.take_escaped(mixed.substr(cut), frame);
        frame += fast.finish() + R"("})";
        EXPECT_EQ(json_parse(frame).value_or(Json())["data"], Json(want)) << cut;
    }
}

struct Keys {
    DevicePrivateKey device = device_key_generate();
    std::array<uint8_t, 32> key{};
    std::string fingerprint = key_fingerprint(device_public_key(device));

    Keys() { key.fill(7); }
    std::string wrapped(std::span<const uint8_t> k, const std::string& grant) const {
        return base64_encode(*mesh_call_key_wrap(device_public_key(device), k, "tarnkit/e2ee/session-dek/v1:" + grant));
    }
    std::function<asio::awaitable<Result<DevicePrivateKey>>()> loader() const {
        return [d = device]() -> asio::awaitable<Result<DevicePrivateKey>> { co_return d; };
    }
};

TEST(Terminal, SealingKeyFromTheViewersMaterial) {
    Keys k;
    const std::string good = k.wrapped(k.key, "g1");
    auto seal = [&](Json args) { return run(terminal_seal_from(args, k.loader())); };
    auto ok = seal(Json{{"e2eKeys", {{k.fingerprint, good}, {"other", 3}}}, {"e2eGrantId", "g1"}});
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->key.bytes, k.key);
    EXPECT_EQ((*ok)->keys[k.fingerprint], good);
    EXPECT_FALSE(*seal(J(R"({"e2eKeys":null,"e2eGrantId":"g1"})")));
    EXPECT_FALSE(*seal(J(R"({"e2eGrantId":"g1"})")));

    const std::string prefix = "terminalStart: this machine has no key for the terminal: ";
    const std::pair<Json, std::string> refusals[] = {
        {Json{{"e2eKeys", {{k.fingerprint, good}}}}, "terminalStart: e2eKeys supplied without e2eGrantId"},
        {J(R"({"e2eKeys":{},"e2eGrantId":"g1"})"), "terminalStart: e2eKeys is empty or malformed."},
        {J(R"({"e2eKeys":{"a":1},"e2eGrantId":"g1"})"), "terminalStart: e2eKeys is empty or malformed."},
        {J(R"({"e2eKeys":"x","e2eGrantId":"g1"})"), "terminalStart: e2eKeys is empty or malformed."},
        {Json{{"e2eKeys", {{"someone-else", good}}}, {"e2eGrantId", "g1"}},
         prefix + "this device (" + k.fingerprint + ") has no key for that session"},
        {Json{{"e2eKeys", {{k.fingerprint, "!!"}}}, {"e2eGrantId", "g1"}},
         prefix + "unwrap failed (wrong device, wrong context, or tampered blob)"},
    };
    for (const auto& [args, want] : refusals) {
        auto r = seal(args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error().message, want);
    }
    // Wrapped for another grant: the unwrap itself fails, with its own reason.
    auto other = seal(Json{{"e2eKeys", {{k.fingerprint, k.wrapped(k.key, "g2")}}}, {"e2eGrantId", "g1"}});
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().message.starts_with(prefix)) << other.error().message;
}

TEST(Terminal, ShimFilesByShellName) {
    TempDir tmp;
    auto zsh = terminal_shim_prepare(tmp.path(), "/usr/bin/zsh");
    ASSERT_EQ(zsh.zdotdir, tmp / "zsh");
    EXPECT_TRUE(zsh.args.empty());
    EXPECT_EQ(read_file(tmp / "zsh" / ".zshenv").size(), 114u);
    EXPECT_EQ(read_file(tmp / "zsh" / ".zprofile").size(), 118u);
    EXPECT_EQ(read_file(tmp / "zsh" / ".zshrc").size(), 848u);
    auto bash = terminal_shim_prepare(tmp.path(), "bash");
    ASSERT_EQ(bash.args, (std::vector<std::string>{"--rcfile", (tmp / "bash" / "rcfile").string()}));
    EXPECT_EQ(read_file(tmp / "bash" / "rcfile").size(), 759u);
    auto sh = terminal_shim_prepare(tmp.path() / "other", "/bin/dash");
    EXPECT_TRUE(sh.args.empty() && !sh.zdotdir);
    EXPECT_FALSE(std::filesystem::exists(tmp / "other"));
    // A folder that cannot be made leaves the shell without the shim.
    test::write_file(tmp / "file", "");
    EXPECT_FALSE(terminal_shim_prepare(tmp / "file", "zsh").zdotdir);

    // The PATH fix: the command directory first, once, wherever it was before.
    const std::pair<const char*, const char*> paths[] = {
        {"/x:/b:/y:/b", "/b:/x:/y"}, {"/b", "/b"}, {"/x", "/b:/x"}, {"/b:/x", "/b:/x"}};
    for (const auto& [before, after] : paths) {
        auto r = test::run_process({"/bin/bash", "--norc", "-c", "source \"$1\"; printf %s \"$PATH\"", "sh",
                                    (tmp / "bash" / "rcfile").string()},
                                   {{"HOME", tmp.path().string()}, {"TARNKIT_SESSION_BIN", "/b"}, {"PATH", before}});
        EXPECT_EQ(r.out, after) << before;
    }
}

// Frames as the sink received them: (bytes, enc).
struct Recorder {
    std::mutex mu;
    std::vector<std::pair<std::string, std::optional<std::string>>> frames;
    bool closed = false;

    size_t count() {
        std::lock_guard l(mu);
        return frames.size();
    }
    std::string data() {
        std::lock_guard l(mu);
        std::string all;
        for (auto& [b, enc] : frames)
            if (auto j = json_parse(b); j && j->contains("data")) all += (*j)["data"].get<std::string>();
        return all;
    }
};

struct ShellFixture {
    TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    TerminalTable table;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    Keys keys;
    bool started = false;
    // The first append waits this long, as a log that stalls while output streams.
    std::chrono::milliseconds first_append_stall{0};
    // While true, the first append waits: a log that does not answer.
    std::shared_ptr<std::atomic<bool>> hold_first = std::make_shared<std::atomic<bool>>(false);

    ShellFixture() { table.shell_override = "/bin/sh"; }
    ~ShellFixture() {
        std::vector<std::string> ids;
        for (auto& [id, e] : table.entries) ids.push_back(id);
        for (auto& id : ids) run(terminal_stop(table, Json{{"sessionId", id}}));
        if (started) test::wait_until([&] { return rec->closed; }, std::chrono::seconds(30));
    }

    TerminalStartEnv env() {
        TerminalStartEnv e;
        e.workspace = "ws1";
        e.device_key = keys.loader();
        auto r = rec;
        e.open_log = [r, stall = first_append_stall, hold = hold_first](std::string) -> asio::awaitable<Result<FrameSink>> {
            FrameSink s;
            s.append = [r, stall, hold](std::string b, std::optional<std::string> enc) -> asio::awaitable<void> {
                if (r->count() == 0 && stall.count() > 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor, stall);
                    co_await t.async_wait(asio::use_awaitable);
                }
                while (r->count() == 0 && hold->load()) {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
                    co_await t.async_wait(asio::use_awaitable);
                }
                std::lock_guard l(r->mu);
                r->frames.emplace_back(std::move(b), std::move(enc));
                co_return;
            };
            s.close = [r]() -> asio::awaitable<void> {
                std::lock_guard l(r->mu);
                r->closed = true;
                co_return;
            };
            co_return s;
        };
        return e;
    }
    std::string start(Json args) {
        auto r = run(terminal_start(table, args, env()));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        started = started || r.has_value();
        return r ? (*r)["sessionId"].get<std::string>() : "";
    }
    void write(const std::string& id, const std::string& data) {
        auto r = run(terminal_write(table, Json{{"sessionId", id}, {"data", data}}));
        ASSERT_TRUE(r) << r.error().message;
    }
};

TEST(Terminal, ShellOutputEndsWithOneExitAndTheEntryStaysUntilStopped) {
    ShellFixture f;
    const std::string id = f.start(Json{{"cols", 100}, {"rows", 30}, {"ownerSessionId", "s1"}});
    ASSERT_TRUE(id.starts_with("term-"));
    EXPECT_TRUE(f.table.live_terminal_for("s1"));
    f.write(id, "stty size; printf 'x%.0s' $(seq 20000); echo; exit\n");
    ASSERT_TRUE(test::wait_until([&] { return f.rec->closed; }, std::chrono::seconds(30))) << f.rec->data();
    EXPECT_NE(f.rec->data().find("30 100"), std::string::npos);
    EXPECT_NE(f.rec->data().find(std::string(20000, 'x')), std::string::npos);
    {
        std::lock_guard l(f.rec->mu);
        ASSERT_FALSE(f.rec->frames.empty());
        EXPECT_EQ(f.rec->frames.back().first, R"({"exit":true})");
        for (size_t i = 0; i + 1 < f.rec->frames.size(); ++i) {
            EXPECT_FALSE(f.rec->frames[i].second);
            EXPECT_EQ(json_parse(f.rec->frames[i].first)->begin().key(), "data");
        }
    }
    // The exited shell is reaped, still listed, and no longer counts as the session's live work.
    ASSERT_TRUE(test::wait_until([&] { return !f.table.live_terminal_for("s1"); }, std::chrono::seconds(30)));
    EXPECT_EQ(terminal_reattach(f.table, Json{{"sessionId", id}})["alive"], true);

    EXPECT_EQ(run(terminal_stop(f.table, Json{{"sessionId", id}}))->dump(), R"({"success":true})");
    EXPECT_EQ(run(terminal_stop(f.table, Json{{"sessionId", id}}))->dump(), R"({"success":true})");
    auto gone = run(terminal_write(f.table, Json{{"sessionId", id}, {"data", "x"}}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "no such terminal '" + id + "'");
    EXPECT_EQ(terminal_resize(f.table, J(R"({})")).error().message, "no such terminal ''");
    EXPECT_EQ(terminal_reattach(f.table, Json{{"sessionId", id}}).dump(),
              R"({"success":true,"sessionId":")" + id + R"(","alive":false,"e2eGrantId":null,"e2eKeys":null})");
}

TEST(Terminal, OutputHeldBehindAStalledLogComesWholeInFramesAMessageHolds) {
    // Megabytes pile up behind the first append and go out in frames cut from many reads: every
    // byte arrives once and in order, characters cut between reads or between the pieces a frame
    // is escaped in come whole, and a frame of control bytes (six bytes each, escaped) still fits
    // a mesh message.
    const std::pair<const char*, std::string> outputs[] = {
        {"control bytes", std::string(3'000'000, '\x01')},
        {"3-byte characters", [] {
             std::string s;
             for (int i = 0; i < 1'000'000; ++i) s += "\xE2\x82\xAC";
             return s;
         }()},
        // An invalid byte in every escaped piece, beside characters cut by the pieces' ends.
        {"invalid bytes among characters", [] {
             std::string s;
             for (int i = 0; i < 200'000; ++i) s += std::string("\xFF\xE2\x82\xAC\0\xED\xA0\x80\xF0\x9F\x98\x80\x1B" "a", 14);
             return s;
         }()},
        // Any bytes at all but the line feed, which the terminal sends as CR LF.
        {"random bytes", [] {
             std::mt19937 gen(7);
             std::string s(2'000'000, '\0');
             for (char& c : s) {
                 const char b = char(gen() & 0xFF);
                 c = b == '\n' ? 'n' : b;
             }
             return s;
         }()},
    };
    for (const auto& [name, output] : outputs) {
        ShellFixture f;
        f.first_append_stall = std::chrono::milliseconds(500);
        TempDir dir;
        test::write_file(dir / "out", output);
        const std::string id = f.start(Json{});
        f.write(id, "stty -echo; cat " + (dir / "out").string() + "; exit\n");
        ASSERT_TRUE(test::wait_until([&] { return f.rec->closed; }, std::chrono::seconds(60))) << name;
        const std::string data = f.rec->data();
        Utf8Carry lossy;
        const std::string want = lossy.take(output) + lossy.finish();
        EXPECT_NE(data.find(want), std::string::npos) << name;
        std::lock_guard l(f.rec->mu);
        EXPECT_EQ(f.rec->frames.back().first, R"({"exit":true})") << name;
        for (const auto& [bytes, enc] : f.rec->frames) EXPECT_LE(bytes.size(), mesh::kMeshFrameLimit) << name;
    }
}

TEST(Terminal, ALogThatDoesNotAnswerHoldsTheShellBack) {
    // What the terminal keeps for a log that does not answer is bounded: the shell's write waits,
    // so a command that prints far more than that does not get past its output, and once the log
    // answers every byte comes.
    ShellFixture f;
    f.hold_first->store(true);
    TempDir dir;
    const std::string output(16'000'000, 'y');
    test::write_file(dir / "out", output);
    const std::string id = f.start(Json{});
    f.write(id, "stty -echo; cat " + (dir / "out").string() + "; touch " + (dir / "done").string() + "\n");
    EXPECT_FALSE(test::wait_until([&] { return fs::exists(dir / "done"); }, std::chrono::seconds(3)));
    // The held shell's terminal still takes a resize and the next command at once.
    EXPECT_TRUE(terminal_resize(f.table, Json{{"sessionId", id}, {"rows", 40}, {"cols", 120}}));
    f.write(id, "stty size; exit\n");
    f.hold_first->store(false);
    ASSERT_TRUE(test::wait_until([&] { return f.rec->closed; }, std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(dir / "done"));
    const std::string data = f.rec->data();
    const size_t at = data.find(output);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(data.find("40 120", at + output.size()), std::string::npos);
}

TEST(Terminal, SealedFramesOpenOnlyUnderTheTerminalsContext) {
    ShellFixture f;
    const Json keys = {{f.keys.fingerprint, f.keys.wrapped(f.keys.key, "g1")}};
    const std::string id = f.start(Json{{"e2eKeys", keys}, {"e2eGrantId", "g1"}});
    auto again = terminal_reattach(f.table, Json{{"sessionId", id}});
    EXPECT_EQ(again["e2eGrantId"], "g1");
    EXPECT_EQ(again["e2eKeys"], keys);
    f.write(id, "echo sealed-$((6*7))\n");
    // The echo is in before the stop: on a loaded machine the shell may not have run it yet.
    auto echoed = [&] {
        std::lock_guard l(f.rec->mu);
        std::string seen;
        for (auto& [bytes, enc] : f.rec->frames) {
            auto box = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            if (auto plain = e2e_open(f.keys.key, box, "ws1/" + id)) seen += std::string(plain->begin(), plain->end());
        }
        return seen.find("sealed-42") != std::string::npos;
    };
    ASSERT_TRUE(test::wait_until(echoed, std::chrono::seconds(30)));
    ASSERT_TRUE(run(terminal_stop(f.table, Json{{"sessionId", id}})));
    ASSERT_TRUE(test::wait_until([&] { return f.rec->closed; }, std::chrono::seconds(30)));
    std::lock_guard l(f.rec->mu);
    std::string text;
    for (auto& [bytes, enc] : f.rec->frames) {
        EXPECT_EQ(enc, "e2e");
        EXPECT_FALSE(json_parse(bytes));
        auto box = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_FALSE(e2e_open(f.keys.key, box, "ws1/other"));
        auto plain = e2e_open(f.keys.key, box, "ws1/" + id);
        ASSERT_TRUE(plain);
        text += std::string(plain->begin(), plain->end());
    }
    EXPECT_NE(text.find("sealed-42"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"({"exit":true})"));
}

TEST(Terminal, AStopEndsTheOutputThoughAProcessTheShellLeftStillWrites) {
    // A writer in a session of its own outlives the shell and keeps the terminal busy:
    // the stop still ends the output, with what was read and then the one exit frame.
    ShellFixture f;
    TempDir dir;
    const std::string pidfile = (dir / "pid").string();
    struct Reap {
        std::string file;
        ~Reap() {
            if (auto pid = std::atoi(read_file(file).c_str()); pid > 0) ::kill(pid, SIGKILL);
        }
    } reap{pidfile};
    const std::string id = f.start(Json{});
    f.write(id, "setsid sh -c 'trap \"\" HUP; echo $$ > " + pidfile + "; exec yes left-writing' &\n");
    ASSERT_TRUE(test::wait_until([&] {
        return std::atoi(read_file(pidfile).c_str()) > 0 &&
               f.rec->data().find("left-writing\r\nleft-writing\r\n") != std::string::npos;
    }));
    ASSERT_TRUE(run(terminal_stop(f.table, Json{{"sessionId", id}})));
    ASSERT_TRUE(test::wait_until([&] { return f.rec->closed; }, std::chrono::seconds(20)));
    std::lock_guard l(f.rec->mu);
    EXPECT_EQ(f.rec->frames.back().first, R"({"exit":true})");
    EXPECT_EQ(std::count_if(f.rec->frames.begin(), f.rec->frames.end(),
                            [](const auto& fr) { return fr.first == R"({"exit":true})"; }),
              1);
}

TEST(Terminal, ASessionsTerminalsAreTakenAndStoppedTogether) {
    ShellFixture f;
    const std::string a = f.start(Json{{"ownerSessionId", "s1"}});
    const std::string b = f.start(Json{{"ownerSessionId", "s1"}});
    const std::string other = f.start(Json{{"ownerSessionId", "s2"}});
    EXPECT_NE(a, b);
    run(terminals_stop_for_session(f.table, "s1"));
    EXPECT_FALSE(f.table.live_terminal_for("s1"));
    EXPECT_TRUE(f.table.live_terminal_for("s2"));
    EXPECT_EQ(terminal_reattach(f.table, Json{{"sessionId", a}})["alive"], false);
    EXPECT_EQ(terminal_reattach(f.table, Json{{"sessionId", other}})["alive"], true);
}

TEST(Terminal, RefusedStartsLeaveNothing) {
    ShellFixture f;
    auto r = run(terminal_start(f.table, J(R"({"e2eKeys":{"a":"b"}})"), f.env()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "terminalStart: e2eKeys supplied without e2eGrantId");
    f.table.shell_override = "/nonexistent/shell";
    r = run(terminal_start(f.table, J(R"({})"), f.env()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("cannot run /nonexistent/shell: ")) << r.error().message;
    f.table.shell_override = "/bin/sh";
    auto env = f.env();
    env.open_log = [](std::string) -> asio::awaitable<Result<FrameSink>> { co_return fail("log dial refused"); };
    r = run(terminal_start(f.table, J(R"({})"), std::move(env)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "log dial refused");
    EXPECT_TRUE(f.table.entries.empty());
    EXPECT_EQ(f.table.counter.load(), 1u);
}

}  // namespace
}  // namespace tarn::machine
