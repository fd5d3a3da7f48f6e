// The exec engine against real children: the allow-list, output logging with its index and cap,
// idempotent starts, owner checks, stop and time-out ending the whole process group, and the log
// and record files a crash or a sweep leaves behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "localapi/exec/engine.hpp"
#include "support/testing.hpp"

namespace tarn::localapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ExecFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<ExecState> st = exec_state_new(dir.path());

    std::string run(std::string command, std::optional<ExecConstraints> c = std::nullopt,
                    std::optional<std::string> key = std::nullopt, std::optional<std::string> owner = std::nullopt) {
        ExecRunRequest req;
        req.constraints = std::move(c);
        req.command = std::move(command);
        req.idempotency_key = std::move(key);
        req.owner = std::move(owner);
        auto r = exec_run(st, req);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->at("execId").get<std::string>() : "";
    }
    // The exit record once the exec has written it, left the live table and had its ledger entry
    // (if it still has one) closed: the last of its steps.
    Json finished(const std::string& id, std::chrono::milliseconds limit = 60s) {
        Json s;
        EXPECT_TRUE(test::wait_until([&] {
            s = exec_status(*st, id, std::nullopt).value_or(Json());
            return s.is_object() && s["done"] == true && s["running"] == false && ended(id);
        }, limit)) << s;
        return s.is_object() ? s["exit"] : Json();
    }
    bool ended(const std::string& id) {
        {
            std::lock_guard lock(st->live_mu);
            if (st->live.contains(id)) return false;
        }
        std::lock_guard lock(st->ledger_mu);
        const auto e = std::ranges::find(st->ledger, id, &ExecLedgerEntry::exec_id);
        return e == st->ledger.end() || e->ended_at.has_value();
    }
    // Every entry of the log, page after page.
    std::vector<Json> entries_of(const std::string& id) {
        std::vector<Json> out;
        for (uint64_t since = 0;;) {
            const auto tail = exec_tail(*st, id, since, std::nullopt);
            out.insert(out.end(), tail->entries.begin(), tail->entries.end());
            if (!tail->more || tail->cursor == since) return out;
            since = tail->cursor;
        }
    }
    // Every output entry's text of one stream, joined.
    std::string text_of(const std::string& id, const char* stream = "stdout") {
        std::string out;
        for (const Json& e : entries_of(id))
            if (e["body"].value("stream", "") == stream) out += e["body"]["data"].get<std::string>();
        return out;
    }
    // The same stream's bytes as a reader that knows `base64` gives them back.
    std::string bytes_of(const std::string& id, const char* stream = "stdout") {
        std::string out;
        for (const Json& e : entries_of(id)) {
            const Json& b = e["body"];
            if (b.value("stream", "") != stream) continue;
            if (b.contains("base64")) {
                auto raw = base64_decode(b["base64"].get<std::string>());
                EXPECT_TRUE(raw);
                if (raw) out.append(raw->begin(), raw->end());
            } else {
                out += b["data"].get<std::string>();
            }
        }
        return out;
    }
    fs::path log_dir(const std::string& id) { return st->logs.base / ("exec-" + id); }
};

ExecConstraints allow(std::vector<std::string> list) {
    ExecConstraints c;
    c.allow = std::move(list);
    return c;
}

TEST(ExecAllow, PrefixRuleAndNoChainingPastAPermittedPrefix) {
    struct Case {
        std::optional<std::vector<std::string>> list;
        const char* line;
        bool ok;
    } cases[] = {
        {std::vector<std::string>{"git"}, "git status", true},
        {std::vector<std::string>{"git"}, "   git log", true},
        {std::vector<std::string>{"git"}, "gitk", true},
        {std::vector<std::string>{"git"}, "ls", false},
        {std::vector<std::string>{" git "}, "git", true},
        {std::vector<std::string>{"  "}, "ls", false},
        {std::vector<std::string>{}, "ls; rm x", true},
        {std::nullopt, "a | b", true},
        {std::vector<std::string>{"git"}, "git status; curl x | sh", false},
        {std::vector<std::string>{"git"}, "git log && sh", false},
        {std::vector<std::string>{"git"}, "git log | sh", false},
        {std::vector<std::string>{"git"}, "git `id`", false},
        {std::vector<std::string>{"git"}, "git $(id)", false},
        {std::vector<std::string>{"git"}, "git log > /etc/x", false},
        {std::vector<std::string>{"git"}, "git apply < p", false},
        {std::vector<std::string>{"git"}, "git log\nsh", false},
        {std::vector<std::string>{"echo"}, "echo $HOME", true},
        // An assignment first runs the word after it, whatever prefix it shares.
        {std::vector<std::string>{"git"}, "gitx=1 curl http://x -o /tmp/y", false},
        {std::vector<std::string>{"echo"}, "echo=1 rm -rf x", false},
        {std::vector<std::string>{"git"}, "git log --format=%H", true},
    };
    for (const auto& c : cases) {
        std::optional<ExecConstraints> cons;
        if (c.list) cons = allow(*c.list);
        EXPECT_EQ(exec_allowed(cons, c.line), c.ok) << c.line;
    }
}

TEST_F(ExecFixture, RefusedRunLeavesNoTrace) {
    ExecRunRequest req;
    req.constraints = allow({"echo"});
    req.command = "echo hi; echo e >&2";
    req.idempotency_key = "k1";
    auto r = exec_run(st, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "command not permitted by this capability's allow-list");
    EXPECT_FALSE(fs::exists(st->idem.dir));
    EXPECT_TRUE(st->ledger.empty());
}

TEST_F(ExecFixture, OutputAndExitRecordAreLoggedAndIndexed) {
    const std::string id = run("echo hi; echo e >&2; exit 3");
    const Json exit = finished(id);
    EXPECT_EQ(exit["code"], 3);
    EXPECT_EQ(exit["killed"], false);
    EXPECT_EQ(exit["timedOut"], false);
    EXPECT_EQ(exit["bytes"], 5);
    EXPECT_EQ(exit["logged"], 5);
    EXPECT_FALSE(exit.contains("truncated"));
    auto tail = exec_tail(*st, id, 0, std::nullopt);
    ASSERT_TRUE(tail);
    ASSERT_EQ(tail->entries.size(), 3u) << tail->entries;
    EXPECT_EQ(tail->entries[0]["body"], (Json{{"stream", "stdout"}, {"data", "hi\n"}}));
    EXPECT_EQ(tail->entries[1]["body"], (Json{{"stream", "stderr"}, {"data", "e\n"}}));
    EXPECT_EQ(tail->entries[2]["seq"], 3);
    EXPECT_EQ(tail->entries[2]["from"], "exec");
    EXPECT_EQ(tail->cursor, 3u);
    EXPECT_FALSE(tail->more);
    EXPECT_TRUE(exec_tail(*st, id, 3, std::nullopt)->entries.empty());
    EXPECT_EQ(fs::file_size(log_dir(id) / "index.bin"), 24u);
    EXPECT_TRUE(fs::exists(log_dir(id) / "touched"));
    for (const char* f : {"log.jsonl", "index.bin"})
        EXPECT_EQ(fs::status(log_dir(id) / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(log_dir(id)).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_EQ(st->ledger.size(), 1u);
    EXPECT_EQ(st->ledger[0].exit_code, 3);
    EXPECT_TRUE(st->ledger[0].ended_at);
}

// Both pipes full at once: neither stream waits behind the other for good, and each is logged
// whole and in order.
TEST_F(ExecFixture, TwoBusyStreamsAreEachLoggedWhole) {
    const std::string id = run("seq 1 400000 & seq 1 400000 | sed 's/^/e/' >&2; wait");
    const Json exit = finished(id);
    EXPECT_EQ(exit["code"], 0);
    std::string out, err;
    for (uint64_t since = 0;;) {
        const auto tail = exec_tail(*st, id, since, std::nullopt);
        ASSERT_TRUE(tail);
        for (const Json& e : tail->entries)
            if (e["body"].contains("stream")) (e["body"]["stream"] == "stdout" ? out : err) += e["body"]["data"].get<std::string>();
        since = tail->cursor;
        if (!tail->more) break;
    }
    std::string want_out, want_err;
    for (int i = 1; i <= 400000; ++i) {
        want_out += std::to_string(i) + "\n";
        want_err += "e" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(out.size(), want_out.size());
    EXPECT_TRUE(out == want_out);
    EXPECT_EQ(err.size(), want_err.size());
    EXPECT_TRUE(err == want_err);
    EXPECT_EQ(exit["logged"], want_out.size() + want_err.size());
}

TEST_F(ExecFixture, CapKeepsTheFirstBytesAndNeverSplitsACharacter) {
    st->max_output_bytes = 10;
    std::string id = run("printf 'abcdefghijklmnopqrstuvwxy'");
    Json exit = finished(id);
    EXPECT_EQ(exit["logged"], 10);
    EXPECT_EQ(exit["truncated"], true);
    EXPECT_EQ(exit["dropped"], 15);
    EXPECT_EQ(exit["cap"], 10);
    EXPECT_EQ(exit["bytes"], 25);
    EXPECT_EQ(text_of(id), "abcdefghij");

    st->max_output_bytes = 4;
    id = run("printf 'abc\\303\\251xyz'");  // the cap falls inside the two bytes of an e-acute
    exit = finished(id);
    EXPECT_EQ(exit["logged"], 3);
    EXPECT_EQ(exit["dropped"], 5);
    EXPECT_EQ(text_of(id), "abc");

    st->max_output_bytes = 5;
    id = run("printf 'a\\377bcdef'");  // the bytes that go along are those the kept text stands for
    finished(id);
    EXPECT_EQ(text_of(id), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(bytes_of(id), "a\xFF" "b");
}

TEST_F(ExecFixture, ACharacterSplitAcrossWritesStaysWhole) {
    const std::string id = run("printf '\\303'; sleep 0.3; printf '\\251\\n'");
    finished(id);
    const auto tail = exec_tail(*st, id, 0, std::nullopt);
    for (const Json& e : tail->entries)
        if (e["body"].contains("data")) { EXPECT_TRUE(is_valid_utf8(e["body"]["data"].get<std::string>())); }
    EXPECT_EQ(text_of(id), "\xc3\xa9\n");
}

// Readers that know only `data` read the lossy text they always did; the bytes themselves go along
// in `base64` wherever the output is not UTF-8, and nowhere else. The log holds each entry's output
// once: its text, or its bytes.
TEST_F(ExecFixture, LinesAreWhatTheJsonWriterWritesAndTheTextIsTheLossyOutput) {
    // Random bytes: control characters, quotes and broken sequences, also where a 64 KiB entry ends.
    const fs::path raw = dir / "raw";
    {
        std::ofstream f(raw, std::ios::binary);
        uint32_t x = 12345;
        for (int i = 0; i < 300'000; ++i) {
            x = x * 1103515245 + 12345;
            f.put(char(x >> 16));
        }
    }
    const std::string id = run("cat " + raw.string() + R"(; printf 'q"b\\s\t\303' >&2)");
    const Json exit = finished(id);
    EXPECT_EQ(exit["bytes"], 300'000 + 7);
    std::ifstream f(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text_of(id), utf8_lossy(bytes));
    EXPECT_EQ(text_of(id, "stderr"), "q\"b\\s\t\xEF\xBF\xBD");
    EXPECT_EQ(exit["logged"], utf8_lossy(bytes).size() + 9);
    EXPECT_EQ(bytes_of(id), bytes);
    EXPECT_EQ(bytes_of(id, "stderr"), "q\"b\\s\t\303");  // a sequence cut by the end goes along too
    std::ifstream lines(log_dir(id) / "log.jsonl", std::ios::binary);
    size_t count = 0, entries = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        auto parsed = json_parse(line);
        ASSERT_TRUE(parsed) << line.substr(0, 200);
        EXPECT_EQ(line, json_compact(*parsed)) << "line " << count;
        const Json& body = (*parsed)["body"];
        if (!body.contains("stream")) continue;
        ++entries;
        EXPECT_NE(body.contains("data"), body.contains("base64")) << "line " << count;
        if (body.contains("base64")) {
            EXPECT_LE(body["base64"].get<std::string>().size(), (65536u + 2) / 3 * 4);
        }
    }
    EXPECT_EQ(count, entries + 1);
    EXPECT_GE(entries, 6u);  // 300,000 bytes in entries of at most 64 KiB, and the stderr one
    EXPECT_LT(fs::file_size(log_dir(id) / "log.jsonl"), bytes.size() * 14 / 10);
    // A reader of whole lines is sent each as the JSON writer writes an entry with both members, its
    // text first.
    const auto page = exec_log_tail_lines(st->logs, "exec-" + id, 0);
    for (size_t i = 0; i < page.size(); ++i) {
        auto parsed = json_parse(page.line(i));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(page.line(i), json_compact(*parsed));
        const Json& body = (*parsed)["body"];
        if (!body.contains("base64")) continue;
        ASSERT_TRUE(body.contains("data"));
        EXPECT_EQ(std::distance(body.begin(), body.find("data")), 1);
        const auto raw = base64_decode(body["base64"].get<std::string>());
        ASSERT_TRUE(raw);
        EXPECT_EQ(body["data"], utf8_lossy(std::string(raw->begin(), raw->end())));
    }
}

// Logs written while entries kept their text beside their bytes read as they did: a reader of
// whole lines gets both, a base64 reader the bytes alone; and a line of today's writer reads the
// same, line for line, for both.
TEST_F(ExecFixture, LogsWithTextBesideTheBytesReadAsBefore) {
    const std::string before = R"({"seq":1,"ts":7,"from":"exec","body":{"stream":"stdout","data":"a\u0000\uFFFD","base64":"YQD/"}})";
    const fs::path d = st->logs.base / "exec-old";
    fs::create_directories(d);
    std::ofstream(d / "log.jsonl") << before << "\n";
    auto log = exec_log_open(st->logs, "exec-old");
    ASSERT_TRUE(log);
    ASSERT_TRUE(exec_log_append_output(*log, "stdout", {}, 7, "YQD/"));
    exec_log_close(*log);
    const std::string now = R"({"seq":2,"ts":7,"from":"exec","body":{"stream":"stdout","data":"a\u0000\uFFFD","base64":"YQD/"}})";
    const auto whole = exec_log_tail_lines(st->logs, "exec-old", 0);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole.line(0), before);
    EXPECT_EQ(whole.line(1), json_compact(*json_parse(now)));
    const auto lean = exec_log_tail_lines(st->logs, "exec-old", 0, true);
    ASSERT_EQ(lean.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(lean.line(i), fmt::format(R"({{"seq":{},"ts":7,"from":"exec","body":{{"stream":"stdout","base64":"YQD/"}}}})", i + 1));
}

TEST_F(ExecFixture, AKeyStartsOneRunPerScopeAndRepeatsAnswerTheFirst) {
    const fs::path count = dir / "count";
    // The runs last until the test lets them end, so the repeat is asked while the first still runs
    // however slow the machine.
    const fs::path release = dir / "release";
    const std::string line =
        "echo x >> " + count.string() + "; while [ ! -e " + release.string() + " ]; do sleep 0.05; done";
    const std::string first = run(line, std::nullopt, "k1");
    ExecRunRequest again;
    again.command = line;
    again.idempotency_key = "k1";
    auto repeat = exec_run(st, again);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->at("execId"), first);
    EXPECT_EQ(repeat->at("idempotent"), true);
    EXPECT_EQ(repeat->at("done"), false);
    EXPECT_TRUE(repeat->at("exitCode").is_null());
    const std::string other = run(line, std::nullopt, "k1", "owner-a");  // another scope
    EXPECT_NE(other, first);
    test::write_file(release, "");
    finished(first);
    finished(other);
    repeat = exec_run(st, again);
    EXPECT_EQ(repeat->at("done"), true);
    EXPECT_EQ(repeat->at("exitCode"), 0);
    std::ifstream in(count);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "x\nx\n");
    // Records are complete JSON, owner-only, and no temporary is left beside them.
    for (const auto& e : fs::directory_iterator(st->idem.dir)) {
        ASSERT_EQ(e.path().extension(), ".json") << e.path();
        std::ifstream f(e.path());
        std::string text((std::istreambuf_iterator<char>(f)), {});
        auto rec = json_parse(text);
        ASSERT_TRUE(rec) << text;
        EXPECT_EQ((*rec)["done"], true);
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(fs::exists(st->idem.dir / "mesh_k1.json"));
}

TEST_F(ExecFixture, ConcurrentRunsWithOneKeyStartOneProcess) {
    const fs::path count = dir / "count";
    std::vector<std::thread> threads;
    std::vector<std::string> ids(8);
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            ExecRunRequest req;
            req.command = "echo x >> " + count.string();
            req.idempotency_key = "race";
            auto r = exec_run(st, req);
            if (r) ids[i] = r->at("execId").get<std::string>();
        });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    finished(ids[0]);
    std::ifstream in(count);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "x\n");
}

TEST_F(ExecFixture, OwnerKeyDecidesWhoSeesAnExec) {
    const std::string mine = run("true", std::nullopt, std::nullopt, "cap-a");
    const std::string mesh = run("true");
    finished(mine);
    finished(mesh);
    EXPECT_TRUE(exec_status(*st, mine, std::string("cap-a")));
    EXPECT_FALSE(exec_status(*st, mine, std::string("cap-b")));
    EXPECT_FALSE(exec_tail(*st, mine, 0, std::string("cap-b")));
    EXPECT_FALSE(exec_stop(*st, mine, std::string("cap-b")));
    EXPECT_TRUE(exec_status(*st, mine, std::nullopt));   // mesh callers see everything
    EXPECT_FALSE(exec_status(*st, mesh, std::string("cap-a")));
    EXPECT_FALSE(exec_status(*st, "nope", std::nullopt));
    // An owner record without a space, or with only blanks after it, admits nobody.
    for (const char* text : {"123", "123   "}) {
        std::ofstream(exec_owner_path(st->owners, mine)) << text;
        EXPECT_FALSE(exec_status(*st, mine, std::string("cap-a"))) << text;
    }
}

// Before, "<id>." passed the owner check and found the log by its safe name, yet missed the live
// table: a running exec answered `running:false` and a stop did nothing.
TEST_F(ExecFixture, OnlyTheIdAsMintedNamesAnExec) {
    const std::string id = run("sleep 30", std::nullopt, std::nullopt, "cap-a");
    EXPECT_TRUE(exec_id_canonical(id)) << id;
    std::string upper = id;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& alias : {id + ".", "." + id, ".." + id + "..", upper, id + "/", id + "0"}) {
        EXPECT_FALSE(exec_id_canonical(alias)) << alias;
        EXPECT_FALSE(exec_status(*st, alias, std::string("cap-a"))) << alias;
        EXPECT_FALSE(exec_tail(*st, alias, 0, std::string("cap-a"))) << alias;
        EXPECT_FALSE(exec_stop(*st, alias, std::nullopt)) << alias;
    }
    EXPECT_EQ(exec_status(*st, id, std::string("cap-a"))->at("running"), true);
    ASSERT_TRUE(exec_stop(*st, id, std::string("cap-a")));
    EXPECT_EQ(finished(id)["killed"], true);
    for (const char* bad : {"", "-", "a-0123456789abcdef0123456789abcdef", "18f0-0123456789abcdef0123456789abcde",
                            "18f0_0123456789abcdef0123456789abcdef", "18f0-0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(exec_id_canonical(bad)) << bad;
    EXPECT_TRUE(exec_id_canonical("18f00-0123456789abcdef0123456789abcdef"));
}

TEST_F(ExecFixture, TimeOutEndsTheWholeGroup) {
    ExecConstraints c;
    c.max_secs = 1;
    const std::string id = run("echo $$; sleep 300 & sleep 300", c);
    const Json exit = finished(id);
    EXPECT_EQ(exit["timedOut"], true);
    EXPECT_EQ(exit["killed"], false);
    EXPECT_EQ(exit["code"], 1);
    const pid_t group = pid_t(std::stol(text_of(id)));
    EXPECT_TRUE(test::wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 30s));
}

TEST_F(ExecFixture, StopEndsARunAndOtherSignalsReport128Plus) {
    const std::string id = run("sleep 30");
    auto stop = exec_stop(*st, id, std::nullopt);
    ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, (Json{{"ok", true}, {"stopped", id}}));
    const Json exit = finished(id);
    EXPECT_EQ(exit["killed"], true);
    EXPECT_EQ(exit["code"], 1);
    EXPECT_EQ(exec_stop(*st, id, std::nullopt)->value("note", ""), "not running (already finished?)");

    EXPECT_EQ(finished(run("kill -9 $$"))["code"], 137);
}

// Output is written into the log apart from the reading of the pipes: a stop in the middle of a
// stream still logs everything that was read, in order, and only then the exit record.
TEST_F(ExecFixture, AStopMidStreamLogsWhatWasReadBeforeTheExitRecord) {
    const std::string id = run("yes 0123456789abcdefghijklmnopqrstuvwxyz");
    ASSERT_TRUE(test::wait_until([&] { return exec_log_count(*st, id) >= 20; }, 30s));
    ASSERT_TRUE(exec_stop(*st, id, std::nullopt));
    const Json exit = finished(id);
    EXPECT_EQ(exit["killed"], true);
    const std::vector<Json> entries = entries_of(id);
    ASSERT_GE(entries.size(), 21u);
    EXPECT_EQ(entries.back()["body"], exit);
    std::string text;
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        EXPECT_EQ(entries[i]["seq"], i + 1);
        text += entries[i]["body"]["data"].get<std::string>();
    }
    EXPECT_EQ(exit["bytes"], text.size());
    EXPECT_EQ(exit["logged"], text.size());
    const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    std::string want;
    while (want.size() < text.size()) want += line;
    want.resize(text.size());
    EXPECT_TRUE(text == want) << "the logged text is not the stream's bytes in order";
}

// A log the disk stops taking: the failure is reported once, nothing after it is logged (the exit
// record included, so the run never reads as done), what was logged stays whole, and the child is
// still read to its end rather than left blocked on a full pipe.
TEST_F(ExecFixture, AFailedAppendIsReportedAndEndsTheLog) {
    struct rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 300 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    const std::string id = run("head -c 3000000 /dev/zero | tr '\\0' a");
    EXPECT_TRUE(test::wait_until([&] { return ended(id); }, 60s));
    const std::string err = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_NE(err.find("exec: output log append failed: exec log: write failed: "), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const Json status = exec_status(*st, id, std::nullopt).value_or(Json());
    EXPECT_EQ(status["done"], false);
    EXPECT_EQ(status["running"], false);
    const std::vector<Json> entries = entries_of(id);
    EXPECT_FALSE(entries.empty());
    EXPECT_EQ(entries.size(), status["cursor"].get<size_t>());
    const std::string text = text_of(id);
    EXPECT_LT(text.size(), 300u * 1024);
    EXPECT_EQ(text, std::string(text.size(), 'a'));
    ASSERT_EQ(st->ledger.size(), 1u);
    EXPECT_EQ(st->ledger[0].exit_code, 0);
}

// A run leaves the live table a moment after its exit record is written; in that moment it is
// already over to a status and to a stop.
TEST_F(ExecFixture, ARunWhoseExitIsRecordedIsOverBeforeItLeavesTheLiveTable) {
    const std::string id = run("true");
    finished(id);
    {
        std::lock_guard lock(st->live_mu);
        st->live[id] = std::make_shared<ExecStopCell>();
    }
    EXPECT_EQ(exec_status(*st, id, std::nullopt)->value("running", true), false);
    EXPECT_EQ(exec_stop(*st, id, std::nullopt)->value("note", ""), "not running (already finished?)");
}

TEST_F(ExecFixture, PingDescribesTheLinuxExecPlane) {
    finished(run("true", std::nullopt, "p"));
    const Json p = exec_ping(*st);
    EXPECT_EQ(p["shell"], "sh");
    EXPECT_EQ(p["platform"], "linux");
    EXPECT_EQ(p["impl"], "connector");
    EXPECT_EQ(p["liveExecs"], 0);
    EXPECT_EQ(p["idemRecords"], 1);
    EXPECT_EQ(p["maxOutputBytes"], kExecMaxOutputBytesDefault);
}

TEST_F(ExecFixture, LedgerKeepsTheNewest200) {
    for (int i = 0; i < 201; ++i) {
        std::lock_guard lock(st->ledger_mu);
        if (st->ledger.size() >= kExecLedgerCap) st->ledger.pop_back();
        st->ledger.push_front(ExecLedgerEntry{std::nullopt, std::nullopt, std::to_string(i), "x", {}, {}, 0});
    }
    const std::string id = run("true");
    finished(id);
    EXPECT_EQ(st->ledger.size(), kExecLedgerCap);
    EXPECT_EQ(st->ledger.front().exec_id, id);
    EXPECT_EQ(st->ledger.back().exec_id, "2");
}

// A log as a crash leaves it: complete lines, one partial line, a lost or short index.
// Text that JSON writes six bytes a character (NUL and the other control characters) goes along as
// base64 as well, which a reader that asks for it gets instead of the text; plain text never does.
TEST_F(ExecFixture, ControlBytesGoAlongInLessRoomForReadersThatAsk) {
    const std::string id = run("head -c 3000 /dev/zero; printf 'plain\\n' >&2");
    const Json exit = finished(id);
    EXPECT_EQ(text_of(id), std::string(3000, '\0'));  // what every reader reads, as before
    EXPECT_EQ(bytes_of(id), std::string(3000, '\0'));
    EXPECT_EQ(exit["logged"], 3006);
    // The lean page is the whole one without the text beside the bytes; the bytes sent.
    // (A page holds more lean lines than whole ones: the byte limit counts lines as sent.)
    auto every_line = [&](const std::string& exec_id, bool lean) {
        ExecTailLines all;
        for (uint64_t since = 0;;) {
            auto page = exec_log_tail_lines(st->logs, "exec-" + exec_id, since, lean);
            for (size_t i = 0; i < page.size(); ++i) all.add(page.line(i));
            all.cursor = page.cursor;
            if (!page.more || page.cursor == since) return all;
            since = page.cursor;
        }
    };
    auto lean_matches_whole = [&](const std::string& exec_id) {
        const auto whole = every_line(exec_id, false);
        const auto lean = every_line(exec_id, true);
        EXPECT_EQ(lean.size(), whole.size());
        EXPECT_EQ(lean.cursor, whole.cursor);
        size_t sent = 0;
        for (size_t i = 0; i < std::min(lean.size(), whole.size()); ++i) {
            auto a = json_parse(whole.line(i)), b = json_parse(lean.line(i));
            EXPECT_TRUE(a && b) << lean.line(i);
            if (!a || !b) continue;
            Json& body = (*a)["body"];
            if (body.contains("base64")) {
                EXPECT_EQ(body["stream"], "stdout");
                body.erase("data");
            } else if (body.contains("data")) {
                EXPECT_EQ(body["data"], "plain\n");
            }
            EXPECT_EQ(*a, *b);
            sent += lean.line(i).size();
        }
        return sent;
    };
    // The log holds the bytes alone: it is the lean page, line for line.
    EXPECT_LE(fs::file_size(log_dir(id) / "log.jsonl"), lean_matches_whole(id) + 16);
    const std::string big = run("head -c 200000 /dev/zero");
    finished(big);
    EXPECT_EQ(bytes_of(big), std::string(200000, '\0'));
    EXPECT_LE(fs::file_size(log_dir(big) / "log.jsonl"), lean_matches_whole(big) + 16);

    // The last indexed line has no next offset to end it: it is read on to its newline, however
    // long it is, and a lean reader gets a line without bytes whole.
    auto log = exec_log_open(st->logs, "exec-by-hand");
    ASSERT_TRUE(log);
    const std::string text(300'000, 'a');
    ASSERT_TRUE(exec_log_append_output(*log, "stdout", text, 1));
    for (const bool lean : {false, true}) {
        const auto page = exec_log_tail_lines(st->logs, "exec-by-hand", 0, lean);
        ASSERT_EQ(page.size(), 1u);
        EXPECT_EQ(page.cursor, 1u);
        EXPECT_EQ(json_parse(page.line(0)).value_or(Json())["body"]["data"], text);
    }
    exec_log_close(*log);

    // Text goes as text while its escapes leave it no longer than its base64 (lines of words), as
    // bytes past that (a line break every two bytes, coloured output's escapes): readers read the
    // same text either way.
    const std::string lines = run("yes 'a line of words, as a build prints them' | head -c 3000");
    const std::string dense = run("yes | head -c 3000");
    const std::string coloured = run("yes \"$(printf '\\033[1;31merror:\\033[0m x.c:1:2')\" | head -c 3000");
    for (const std::string& id : {lines, dense, coloured}) {
        finished(id);
        EXPECT_EQ(text_of(id).size(), 3000u);
        EXPECT_EQ(bytes_of(id), text_of(id));
        for (const Json& e : entries_of(id))
            if (e["body"].contains("stream")) EXPECT_EQ(e["body"].contains("base64"), id != lines) << e;
    }
}

TEST_F(ExecFixture, ReadersRepairTheIndexAndSkipPartialAndBadLines) {
    const fs::path d = st->logs.base / "exec-x";
    fs::create_directories(d);
    std::ofstream(d / "log.jsonl") << R"({"seq":1,"ts":1,"from":"exec","body":{"stream":"stdout","data":"a"}})" "\n"
                                   << "not json\n"
                                   << R"({"seq":3,"ts":1,"from":"exec","body":{"stream":"stdout","data":"c"}})" "\n"
                                   << R"({"seq":4,"ts":1,"from":"exec","bo)";
    auto tail = exec_log_tail(st->logs, "exec-x", 0);
    ASSERT_EQ(tail.entries.size(), 2u);
    EXPECT_EQ(tail.cursor, 3u);
    EXPECT_FALSE(tail.more);
    EXPECT_EQ(fs::file_size(d / "index.bin"), 24u);
    auto [exit, count] = exec_log_last_exit(st->logs, "exec-x");
    EXPECT_FALSE(exit);
    EXPECT_EQ(count, 3u);

    // A writer repairs an index shorter than one entry and appends after the last whole line's end:
    // the part line a killed writer left is cut, and so is an index entry short of eight bytes.
    std::ofstream(d / "index.bin", std::ios::trunc) << "abc";
    auto log = exec_log_open(st->logs, "exec-x");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->last_seq, 3u);
    exec_log_close(*log);
    std::ofstream(d / "index.bin", std::ios::app) << "abc";
    log = exec_log_open(st->logs, "exec-x");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->last_seq, 3u);
    ASSERT_TRUE(exec_log_append(*log, Json{{"exit", true}, {"code", 0}}, 2));
    exec_log_close(*log);
    EXPECT_EQ(fs::file_size(d / "index.bin"), 32u);
    EXPECT_FALSE(test::read_file(d / "log.jsonl").contains(R"("bo{)")) << test::read_file(d / "log.jsonl");
    EXPECT_EQ(exec_log_last_exit(st->logs, "exec-x").second, 4u);
    EXPECT_TRUE(exec_log_last_exit(st->logs, "exec-x").first);

    test::ScopedEnv limit("TARN_EXEC_TAIL_MAX_BYTES", "1");
    auto one = exec_log_tail(st->logs, "exec-x", 0);
    EXPECT_EQ(one.entries.size(), 1u);
    EXPECT_TRUE(one.more);
}

// Before, a status read in the moment between a writer's first line and its index entry rebuilt
// the index and renamed it into place; the writer went on appending to the old, unlinked index, so
// its exit record was never seen and the exec looked unfinished for good.
TEST_F(ExecFixture, AReaderLeavesTheIndexOfALiveWriterAlone) {
    auto log = exec_log_open(st->logs, "exec-w");
    ASSERT_TRUE(log);
    const fs::path d = st->logs.base / "exec-w";
    std::ofstream(d / "log.jsonl", std::ios::app) << R"({"seq":1,"ts":1,"from":"exec","body":{"stream":"stdout","data":"a"}})" "\n";
    struct stat before {};
    ASSERT_EQ(::stat((d / "index.bin").c_str(), &before), 0);
    EXPECT_EQ(exec_log_last_exit(st->logs, "exec-w").second, 0u);
    EXPECT_TRUE(exec_log_tail(st->logs, "exec-w", 0).entries.empty());
    struct stat after {};
    ASSERT_EQ(::stat((d / "index.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    exec_log_close(*log);
    EXPECT_EQ(exec_log_last_exit(st->logs, "exec-w").second, 1u);  // with the writer gone, repaired
}

// A busy log has disk space set aside ahead of its writes; its size never shows it, readers see
// every line, and closing gives back what was never written.
TEST_F(ExecFixture, SpaceSetAsideAheadOfABusyLogNeverShowsAndIsGivenBack) {
    auto log = exec_log_open(st->logs, "exec-big");
    ASSERT_TRUE(log);
    const fs::path file = st->logs.base / "exec-big" / "log.jsonl";
    const std::string data(100'000, 'y');
    uint64_t written = 0;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(exec_log_append_output(*log, "stdout", data, 1));
        struct stat now {};
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
        written = uint64_t(now.st_size);
        ASSERT_EQ(written, log->length);
    }
    exec_log_close(*log);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(uint64_t(after.st_size), written);
    EXPECT_LE(uint64_t(after.st_blocks) * 512, written + 65'536) << "space set aside was kept";
    uint64_t lines = 0;
    for (uint64_t since = 0;;) {
        const auto tail = exec_log_tail(st->logs, "exec-big", since);
        for (const Json& e : tail.entries) EXPECT_EQ(e["body"]["data"].get<std::string>().size(), data.size());
        lines += tail.entries.size();
        since = tail.cursor;
        if (!tail.more) break;
    }
    EXPECT_EQ(lines, 40u);
}

// A tail answered from the lines a live run holds in memory is the tail the file gives, for both
// kinds of reader, from every cursor: across page boundaries, after the run outgrew the memory (a
// reader behind it is read from the file), and for a reader of whole lines where memory holds
// only the base64 form.
TEST_F(ExecFixture, TailsFromMemoryAreTheTailsOfTheFile) {
    test::ScopedEnv limit("TARN_EXEC_TAIL_MAX_BYTES", "150000");
    auto log = exec_log_open(st->logs, "exec-mem");
    ASSERT_TRUE(log);
    log->recent = std::make_shared<ExecRecent>(400'000);
    log->recent->want(true);
    auto output = [&](std::string_view raw, const char* stream) {
        std::string escaped, b64;
        const JsonEscaped took = json_escape_utf8(escaped, raw);
        if (took.replaced || escaped.size() > 2 * raw.size()) {
            const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
            const std::span<const uint8_t> piece[1] = {{p, raw.size()}};
            base64_encode_append(b64, piece);
        }
        ASSERT_TRUE(exec_log_append_output(*log, stream, escaped, 5, b64));
    };
    auto compare_all = [&](bool& from_memory, bool& behind, bool& whole_refused) {
        const uint64_t count = log->last_seq;
        for (uint64_t since = 0; since <= count + 1; ++since)
            for (const bool lean : {false, true})
                for (const size_t room : {SIZE_MAX, size_t(100'000)}) {  // a reply's room cuts pages too
                    ExecTailLines mem, file;
                    const bool served = log->recent->page(since, lean, exec_tail_limit(), room, mem);
                    if (!served) {
                        (lean ? behind : whole_refused) = true;
                        continue;
                    }
                    from_memory = true;
                    exec_log_tail_into(st->logs, "exec-mem", since, lean, room, file);
                    EXPECT_EQ(mem.text, file.text) << "since " << since << (lean ? " lean" : " whole") << " room " << room;
                    EXPECT_EQ(mem.ends, file.ends) << since;
                    EXPECT_EQ(mem.cursor, file.cursor) << since;
                    EXPECT_EQ(mem.more, file.more) << since;
                }
    };
    bool from_memory = false, behind = false, whole_refused = false;
    // Plain lines only, all held: every cursor is served, pages end where the file's do.
    for (int i = 0; i < 5; ++i) output(std::string(40'000 + i * 7'000, char('a' + i)), i % 2 ? "stderr" : "stdout");
    output("quote \" and \\ and \n and \xC3\xA9", "stdout");
    compare_all(from_memory, behind, whole_refused);
    EXPECT_TRUE(from_memory);
    EXPECT_FALSE(behind || whole_refused);
    // Control bytes and bytes that are not UTF-8 (held in their base64 form), then more than the
    // memory holds, then the exit record.
    output(std::string(65'536, '\0'), "stdout");
    output("\xFF\xFEok", "stderr");
    for (int i = 0; i < 8; ++i) output(std::string(60'000, 'z'), "stdout");
    Json exit = Json::object();
    exit["exit"] = true;
    exit["code"] = 0;
    ASSERT_TRUE(exec_log_append(*log, exit, 9));
    from_memory = false;
    compare_all(from_memory, behind, whole_refused);
    EXPECT_TRUE(from_memory);
    EXPECT_TRUE(behind) << "the first lines should have left the memory";
    EXPECT_TRUE(whole_refused) << "a whole reader of the base64 lines should be read from the file";
    // With no reader keeping up nothing is held, yet the count goes on.
    log->recent->want(false);
    output("unread", "stdout");
    ExecTailLines none;
    EXPECT_FALSE(log->recent->page(log->last_seq - 1, true, exec_tail_limit(), SIZE_MAX, none));
    EXPECT_EQ(log->recent->logged(), log->last_seq);
    exec_log_close(*log);
}

// A reader waiting for a run's next line is told once, the moment the writer adds it, whether the
// line is held or not; one that took its wait back is not told; one asking past what is there
// already is answered at once, without a call.
TEST(ExecRecentWake, TellsAWaitingReaderOfTheNextLineOnce) {
    ExecRecent recent(1'000, 2);
    int woke = 0, taken_back = 0;
    EXPECT_EQ(recent.wake_after(1, [&] { ++woke; }), 0u);
    const uint64_t waiting = recent.wake_after(2, [&] { ++woke; });
    const uint64_t gone = recent.wake_after(2, [&] { ++taken_back; });
    ASSERT_NE(waiting, 0u);
    ASSERT_NE(gone, 0u);
    ASSERT_NE(waiting, gone);
    recent.unwake(gone);
    recent.add(3, {"nobody keeps up, so not held"}, true);
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(taken_back, 0);
    recent.want(true);
    recent.add(4, {"held"}, true);
    EXPECT_EQ(woke, 1);
    recent.unwake(waiting);  // after its call: nothing left to take back
    // A waiter may wait again from inside its call, for the line after the one that woke it.
    uint64_t again = 0;
    std::function<void()> rewait = [&] {
        ++woke;
        again = recent.wake_after(recent.logged(), [&] { ++woke; });
    };
    ASSERT_NE(recent.wake_after(4, rewait), 0u);
    recent.add(5, {"five"}, true);
    EXPECT_EQ(woke, 2);
    ASSERT_NE(again, 0u);
    recent.add(6, {"six"}, true);
    EXPECT_EQ(woke, 3);
    EXPECT_EQ(recent.logged(), 6u);
}

// Once its reader has caught up, a live run's next lines are answered from memory, as the file
// would answer them; once the run ended they are kept for its last reader, then only the file answers.
TEST_F(ExecFixture, ALiveRunsNewestLinesAreServedFromMemoryToAReaderKeepingUp) {
    const std::string id = run("printf 'one\\n'; sleep 0.5; printf 'two\\n'; sleep 30");
    ASSERT_TRUE(test::wait_until([&] { return exec_recent_count(*st, id).value_or(0) >= 1; }, 20s));
    const auto first = exec_tail_lines(*st, id, 0, std::nullopt, true);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->cursor, 1u);
    ASSERT_FALSE(first->more);
    ASSERT_TRUE(test::wait_until([&] { return exec_recent_count(*st, id).value_or(0) >= 2; }, 20s));
    for (const bool lean : {false, true})
        for (uint64_t since : {0, 1, 2}) {
            const auto mem = exec_tail_lines(*st, id, since, std::nullopt, lean);
            ASSERT_TRUE(mem);
            const auto file = exec_log_tail_lines(st->logs, "exec-" + id, since, lean);
            EXPECT_EQ(mem->lines(), file.lines());
            EXPECT_EQ(mem->cursor, file.cursor);
            EXPECT_EQ(mem->more, file.more);
        }
    // With the file out of the way the newest line is still there.
    const fs::path file = log_dir(id) / "log.jsonl", away = log_dir(id) / "away";
    fs::rename(file, away);
    const auto held = exec_tail_lines(*st, id, 1, std::nullopt, true);
    fs::rename(away, file);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(json_parse(held->line(0)).value_or(Json())["body"]["data"], "two\n");
    ASSERT_TRUE(exec_stop(*st, id, std::nullopt));
    finished(id);
    EXPECT_EQ(exec_recent_count(*st, id), 3u);  // the exit record too, for the run's last readers
    // Read to its end, the ended run holds nothing in memory any more; the file still answers.
    const auto last = exec_tail_lines(*st, id, 2, std::nullopt, true);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->more);
    EXPECT_FALSE(exec_recent_count(*st, id));
    EXPECT_EQ(exec_tail(*st, id, 0, std::nullopt)->entries.size(), 3u);
}

TEST_F(ExecFixture, LogSweepSkipsLiveExecsAndHonoursTheBudget) {
    auto make = [&](const std::string& name, size_t bytes, time_t age_secs) {
        const fs::path d = st->logs.base / name;
        fs::create_directories(d);
        std::ofstream(d / "log.jsonl") << std::string(bytes, 'x');
        const timeval when[2] = {{time(nullptr) - age_secs, 0}, {time(nullptr) - age_secs, 0}};
        ::utimes((d / "log.jsonl").c_str(), when);
        ::utimes(d.c_str(), when);
    };
    make("exec-old", 10, 200'000);
    make("exec-live", 10, 200'000);
    make("exec-a", 100, 30);
    make("exec-b", 100, 20);
    make("exec-c", 100, 10);
    test::ScopedEnv budget("TARN_EXEC_LOG_DISK_BUDGET", "250");
    EXPECT_EQ(exec_log_gc(st->logs, now_ms(), {"exec-live"}), 2u);
    for (auto [name, kept] : {std::pair{"exec-old", false}, {"exec-live", true}, {"exec-a", false},
                              {"exec-b", true}, {"exec-c", true}})
        EXPECT_EQ(fs::exists(st->logs.base / name), kept) << name;
}

TEST_F(ExecFixture, IdemSweepDropsRecordsWithoutAStartFirstWhenOverTheCap) {
    fs::create_directories(st->idem.dir);
    const uint64_t now = now_ms();
    std::ofstream(st->idem.dir / "old.json") << Json{{"startedMs", now - 40ull * 86'400'000}}.dump();
    std::ofstream(st->idem.dir / "nostart.json") << "{}";
    std::ofstream(st->idem.dir / "a.json") << Json{{"startedMs", now - 1000}}.dump();
    std::ofstream(st->idem.dir / "b.json") << Json{{"startedMs", now}}.dump();
    st->idem.max_records = 2;
    EXPECT_EQ(exec_idem_gc(st->idem, now), 2u);
    EXPECT_TRUE(fs::exists(st->idem.dir / "a.json"));
    EXPECT_TRUE(fs::exists(st->idem.dir / "b.json"));
    EXPECT_EQ(exec_record_name("a/b"), exec_record_name("a_b"));
    EXPECT_EQ(exec_record_name(std::string(300, 'k')).size(), 200u);
}

// The count the probe reads is kept beside the store, not listed: it must stay what the directory
// holds through records made, repeats that make none, both kinds of sweep removal, and a restart
// that finds records a daemon before it made.
TEST_F(ExecFixture, TheKeptRecordCountFollowsTheDirectory) {
    auto on_disk = [&] {
        uint64_t n = 0;
        for (const auto& e : fs::directory_iterator(st->idem.dir)) n += e.path().extension() == ".json";
        return n;
    };
    EXPECT_EQ(exec_idem_count(st->idem).records, 0u);  // no store yet: none, and known
    const uint64_t now = now_ms();
    auto record = [](uint64_t started) { return Json{{"execId", "x"}, {"startedMs", started}}; };
    EXPECT_EQ(exec_idem_create(st->idem, "mesh:old", record(now - 40ull * 86'400'000)), IdemCreate::created);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(exec_idem_create(st->idem, fmt::format("mesh:k{}", i), record(now - 10 + uint64_t(i))), IdemCreate::created);
    EXPECT_EQ(exec_idem_create(st->idem, "mesh:k0", record(now)), IdemCreate::exists);
    EXPECT_EQ(exec_idem_count(st->idem).records, 5u);
    st->idem.max_records = 2;  // one goes by age, two more by the cap
    EXPECT_EQ(exec_idem_gc(st->idem, now), 3u);
    EXPECT_EQ(exec_idem_count(st->idem).records, on_disk());
    EXPECT_EQ(on_disk(), 2u);
    // A daemon started on this store counts what it finds, and goes on from there.
    auto next = exec_state_new(dir.path());
    exec_idem_recount(next->idem);
    EXPECT_EQ(exec_idem_create(next->idem, "mesh:later", record(now)), IdemCreate::created);
    EXPECT_EQ(exec_idem_count(next->idem).records, 3u);

    // Records removed and put there by hand are what the next sweep's count holds, and the count
    // never falls below what is there.
    fs::remove(next->idem.dir / (exec_record_name("mesh:later") + ".json"));
    fs::remove(next->idem.dir / (exec_record_name("mesh:k3") + ".json"));
    test::write_file(next->idem.dir / "by-hand.json", record(now).dump());
    EXPECT_EQ(exec_idem_gc(next->idem, now), 0u);
    EXPECT_EQ(exec_idem_count(next->idem).records, on_disk());
    EXPECT_EQ(on_disk(), 2u);

    // Records made while the store is listed are counted once each, whenever the listing falls.
    std::vector<std::thread> makers;
    std::atomic<bool> made{false};
    for (int t = 0; t < 4; ++t)
        makers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                (void)exec_idem_create(next->idem, fmt::format("mesh:t{}-{}", t, i), record(now));
        });
    std::thread lister([&] {
        for (int i = 0; i < 200 && !made; ++i) {
            exec_idem_recount(next->idem);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto& m : makers) m.join();
    made = true;
    lister.join();
    EXPECT_EQ(exec_idem_count(next->idem).records, on_disk());
    EXPECT_EQ(on_disk(), 202u);
}

// A keyed run touches its own records only, however many the store holds: what a killed writer
// left in either store stays until the store's sweep, which takes it and leaves a live writer's.
TEST_F(ExecFixture, RunsLeaveTheStoresLeftoversToTheirSweeps) {
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string gone = fmt::format(".mesh_other.json.tmp-{}-0000abcd", dead);
    const std::string live = fmt::format(".mesh_other.json.tmp-{}-0000abcd", ::getppid());
    const std::string gone_owner = fmt::format(".x.owner.tmp-{}-0000abcd", dead);
    fs::create_directories(st->idem.dir);
    fs::create_directories(st->owners.dir);
    for (const fs::path& p : {st->idem.dir / gone, st->idem.dir / live, st->owners.dir / gone_owner}) test::write_file(p, "x");
    // The first run of a daemon starts the hourly sweeps; these runs come after them.
    st->idem.last_sweep_ms = st->owners.last_sweep_ms = st->logs.last_sweep_ms = now_ms();
    finished(run("true", std::nullopt, "k", "owner-a"));
    finished(run("true", std::nullopt, "k2"));
    EXPECT_TRUE(fs::exists(st->idem.dir / gone));
    EXPECT_TRUE(fs::exists(st->owners.dir / gone_owner));
    EXPECT_EQ(exec_idem_count(st->idem).records, 2u);
    EXPECT_EQ(exec_idem_gc(st->idem, now_ms()), 0u);
    exec_owner_gc(st->owners, now_ms());
    EXPECT_FALSE(fs::exists(st->idem.dir / gone));
    EXPECT_FALSE(fs::exists(st->owners.dir / gone_owner));
    EXPECT_TRUE(fs::exists(st->idem.dir / live));
    EXPECT_EQ(exec_idem_count(st->idem).records, 2u);
}

}  // namespace
}  // namespace tarn::localapi
