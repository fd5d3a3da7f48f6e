// The remote exec client against a scripted host on a clock the test drives: retries under one
// key, refusals, transit loss, stalls, the max-secs ceiling, replays and poll pacing.
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "remote/exec.hpp"
#include "support/testing.hpp"

namespace tarn::remote {
namespace {

namespace asio = boost::asio;
using test::J;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kNoReply = "run: no reply within 45s (client deadline)";

// A host whose answers the test lines up per method; an unscripted execTail is an empty batch and
// an unscripted execStatus says the exec still runs. Every call and pause is recorded.
// The options `tarn ssh` runs with: its name, and its --allow-truncated to advise.
RemoteExecOptions as_ssh() {
    RemoteExecOptions o;
    o.caller = "tarn ssh";
    o.offers_allow_truncated = true;
    return o;
}

struct FakeHost {
    Clock::time_point t{};
    std::map<std::string, std::deque<Result<Json>>> script;
    std::deque<Result<std::string>> texts;  // execTail's answers as text, before its script
    // The first execTail once the texts are used up hangs this long unless it is stopped, and says
    // which.
    std::optional<std::chrono::seconds> hang;
    std::optional<bool> hang_stopped;
    bool hanging = false;
    std::string err_when_hung;  // what the run had said when the hang ended
    // execTail's answers by the cursor asked for, once the texts are used up: whatever order the
    // pages are asked in, each answer is the one for its cursor.
    std::map<uint64_t, std::string> pages;
    // Each write to standard output takes this long (on the thread that writes), and says while.
    std::chrono::milliseconds out_takes{0};
    std::atomic<bool> writing{false};
    std::atomic<uint64_t> furthest{0};  // the furthest cursor asked for among `pages`
    std::vector<std::pair<std::string, Json>> calls;
    std::vector<std::chrono::milliseconds> sleeps;
    std::string out, err;
    std::vector<std::string> writes;  // each write, "out:" or "err:" before its text
    std::chrono::milliseconds tail_latency{0};
    std::optional<Error> out_fails;  // every write to standard output fails so

    void answer(const std::string& method, Result<Json> reply) { script[method].push_back(std::move(reply)); }

    ExecPlane plane() {
        ExecPlane p;
        p.call = [this](std::string method, Json request, std::chrono::seconds) -> asio::awaitable<Result<Json>> {
            calls.emplace_back(method, request);
            if (method == "execTail") t += tail_latency;
            auto& q = script[method];
            if (q.empty()) {
                if (method == "execTail") co_return J(R"({"entries":[],"cursor":0,"more":false})");
                if (method == "execStatus") co_return J(R"({"running":true,"done":false})");
                co_return fail("unscripted " + method);
            }
            Result<Json> r = std::move(q.front());
            q.pop_front();
            co_return r;
        };
        // The host's pages come as text, as a relay sends them: the texts lined up, else the
        // scripted answer written out.
        p.tail = [this, call = p.call](Json request, std::chrono::seconds d) -> asio::awaitable<Result<std::string>> {
            if (!texts.empty()) {
                calls.emplace_back("execTail", request);
                Result<std::string> text = std::move(texts.front());
                texts.pop_front();
                co_return text;
            }
            if (auto page = pages.find(request["since"].get<uint64_t>()); page != pages.end()) {
                calls.emplace_back("execTail", request);
                furthest = std::max(furthest.load(), page->first);
                co_return page->second;
            }
            if (hang) {
                calls.emplace_back("execTail", request);
                asio::steady_timer timer(co_await asio::this_coro::executor, *hang);
                hang.reset();
                hanging = true;
                auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                hang_stopped = bool(ec);
                err_when_hung = err;
                co_return fail(std::string("hung up"));  // not a lost answer: never asked again
            }
            Result<Json> r = co_await call("execTail", std::move(request), d);
            if (!r) co_return fail(r.error());
            co_return json_compact(*r);
        };
        p.now = [this] { return t; };
        p.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            sleeps.push_back(d);
            t += d;
            co_return;
        };
        p.out = [this](std::string_view s) -> Result<void> {
            if (out_fails) return fail(*out_fails);
            if (out_takes.count()) {
                writing = true;
                writes.push_back(fmt::format("furthest:{}", furthest.load()));
                std::this_thread::sleep_for(out_takes);
            }
            out += s;
            writing = false;
            writes.push_back("out:" + std::string(s));
            return {};
        };
        p.err = [this](std::string_view s) {
            err += s;
            writes.push_back("err:" + std::string(s));
        };
        return p;
    }

    Result<RemoteExecOutcome> run(RemoteExecOptions opts = as_ssh(), bool capture = false) {
        HostTarget host{"tarnkit-machine-box", "box", "PRESENT"};
        return test::run(remote_exec_run_via(plane(), "echo hi", std::move(host), std::move(opts), capture));
    }
    // The run, stopped from outside (as a caller's own deadline or Ctrl-C stops it) once `when`
    // holds, which is looked at on the run's strand: what it ended with, or the error it threw.
    Result<RemoteExecOutcome> run_stopped(std::function<bool()> when) {
        auto strand = asio::make_strand(runtime().io());
        auto stop = std::make_shared<asio::cancellation_signal>();
        auto over = std::make_shared<std::atomic<bool>>(false);
        HostTarget host{"tarnkit-machine-box", "box", "PRESENT"};
        auto done = asio::co_spawn(strand, remote_exec_run_via(plane(), "echo hi", std::move(host), as_ssh(), false),
                                   asio::bind_cancellation_slot(stop->slot(), asio::use_future));
        asio::co_spawn(strand, stop_when(std::move(when), stop, over), asio::detached);
        Result<RemoteExecOutcome> r = fail(std::string("not ended"));
        try {
            r = done.get();
        } catch (const std::exception& e) {
            r = fail(std::string("stopped: ") + e.what());
        }
        *over = true;
        return r;
    }
    static asio::awaitable<void> stop_when(std::function<bool()> when, std::shared_ptr<asio::cancellation_signal> stop,
                                           std::shared_ptr<std::atomic<bool>> over) {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!*over && !when()) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        if (!*over) stop->emit(asio::cancellation_type::terminal);
    }
    // The cursor of each execTail asked, in order.
    std::vector<uint64_t> since() const {
        std::vector<uint64_t> out;
        for (const auto& [m, req] : calls)
            if (m == "execTail") out.push_back(req["since"].get<uint64_t>());
        return out;
    }
    size_t count(std::string_view method) const {
        return size_t(std::ranges::count_if(calls, [&](const auto& c) { return c.first == method; }));
    }
};

TEST(RemoteExec, RetriesUnderOneKeyThenStreamsAndPassesTheExitCode) {
    FakeHost h;
    h.answer("run", fail(std::string(kNoReply)));
    h.answer("run", fail(std::string("HTTP 504: gateway timeout")));
    h.answer("run", J(R"({"execId":"e1","idempotent":false})"));
    h.answer("execTail", J(R"({"entries":[{"stream":"stdout","data":"hi\n"},{"body":{"stream":"stderr","data":"err\n"}},
        {"exit":true,"code":3,"logged":8},{"data":"late\n"}],"cursor":4,"more":false})"));
    RemoteExecOptions o = as_ssh();
    o.work_dir = "/srv";
    o.allow_list = {"git"};
    o.max_secs = 9;
    auto r = h.run(o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(h.out, "hi\nlate\n");  // output after the exit record is still shown
    EXPECT_NE(h.err.find("err\n"), std::string::npos);
    EXPECT_NE(h.err.find("(box: run: no reply (attempt 1/3) — retrying in 1s; the command is idempotency-keyed, so a "
                         "delivered one will not run twice)\n"),
              std::string::npos);
    EXPECT_NE(h.err.find("(box: run: no reply (attempt 2/3) — retrying in 3s;"), std::string::npos);
    EXPECT_NE(h.err.find("(box: run: recovered on attempt 3)\n"), std::string::npos);
    ASSERT_EQ(h.count("run"), 3u);
    const Json& first = h.calls[0].second;
    std::vector<std::string> keys;
    for (const auto& [name, _] : first.items()) keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "cwd", "idempotencyKey", "allow", "maxSecs"}));
    EXPECT_TRUE(std::regex_match(first["idempotencyKey"].get<std::string>(), std::regex("ssh-[0-9a-f]{32}")));
    for (int i = 1; i < 3; ++i) EXPECT_EQ(h.calls[size_t(i)].second, first);
    EXPECT_EQ((std::vector<std::chrono::milliseconds>(h.sleeps.begin(), h.sleeps.begin() + 2)),
              (std::vector<std::chrono::milliseconds>{1s, 3s}));
}

TEST(RemoteExec, RunFailuresSayWhetherRerunningIsSafe) {
    {
        FakeHost h;
        h.answer("run", fail(std::string("tarnkit-machine-box: run refused — unknown method")));
        auto r = h.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(h.count("run"), 1u);
        EXPECT_EQ(r.error().message,
                  "tarnkit-machine-box: run refused — unknown method\n\nNothing was dispatched to 'box' (the control "
                  "plane reported it as PRESENT), so re-running this command is safe.\n\nTo check whether the host "
                  "will accept work at all:\n\n    tarn ssh --probe box\n");
        EXPECT_EQ(remote_exit_code(r.error().message), 1);
    }
    {
        FakeHost h;
        for (int i = 0; i < 3; ++i) h.answer("run", fail(std::string(kNoReply)));
        auto r = h.run();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(
            "box: run: no reply after 3 attempts — the mesh route to this host is not delivering answers right now."));
        EXPECT_TRUE(r.error().message.ends_with(std::string("Last error: ") + std::string(kNoReply) +
                                                "\n\nTo check whether the host will accept work at all:\n\n    tarn ssh "
                                                "--probe box\n"));
        EXPECT_EQ(remote_exit_code(r.error().message), 79);
        EXPECT_EQ(h.count("execTail"), 0u);
    }
    {
        FakeHost h;
        h.answer("run", J(R"({"exec":"e1"})"));
        auto r = h.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "run did not return an execId");
    }
}

TEST(RemoteExec, TransitLossIsRefusedUnlessAllowed) {
    struct Case {
        const char* exit_record;
        bool allow;
        std::string expect;  // the error, or the warning when allowed; empty: no check made
    };
    const std::string missing = "output was TRUNCATED in transit: the host recorded 100 bytes, 10 arrived — 90 bytes are missing";
    const std::string rerun = ". Re-run with --allow-truncated to accept partial output.";
    const std::string cut = "output was TRUNCATED by the host: it keeps at most 10 bytes of a run's output and cut 90 "
                            "bytes past that cap — 10 bytes arrived";
    const std::vector<Case> cases = {
        {R"({"exit":true,"code":0,"logged":100,"bytes":10})", false, "tarn ssh: " + missing + rerun},
        {R"({"exit":true,"code":0,"bytes":100})", false, "tarn ssh: " + missing + rerun},
        {R"({"exit":true,"code":0,"logged":100,"truncated":true,"cap":64})", false,
         "tarn ssh: " + missing + " (the host also capped this run's output at 64 bytes; that part is expected)" + rerun},
        {R"({"exit":true,"code":2,"logged":100})", true, "warning: " + missing + rerun + "\n"},
        {R"({"exit":true,"code":0})", false, ""},
        {R"({"exit":true,"code":0,"logged":10})", false, ""},
        // Every byte the host kept arrived, but it kept only what fit under its cap: a loss as well.
        {R"({"exit":true,"code":0,"logged":10,"truncated":true,"dropped":90,"cap":10})", false, "tarn ssh: " + cut + rerun},
        {R"({"exit":true,"code":3,"logged":10,"truncated":true,"dropped":90,"cap":10})", true, "warning: " + cut + rerun + "\n"},
        {R"({"exit":true,"code":0,"truncated":true})", false,
         "tarn ssh: output was TRUNCATED by the host: it keeps only part of a run's output and cut the rest — 10 bytes "
         "arrived" + rerun},
    };
    for (const Case& c : cases) {
        FakeHost h;
        h.answer("run", J(R"({"execId":"e1"})"));
        h.answer("execTail", J((std::string(R"({"entries":[{"data":"0123456789"},)") + c.exit_record + "]}").c_str()));
        RemoteExecOptions o = as_ssh();
        o.allow_truncated = c.allow;
        auto r = h.run(o);
        if (!c.allow && !c.expect.empty()) {
            ASSERT_FALSE(r) << c.exit_record;
            EXPECT_EQ(r.error().message, c.expect);
            EXPECT_EQ(remote_exit_code(r.error().message), 65);
        } else {
            ASSERT_TRUE(r) << c.exit_record;
            EXPECT_EQ(h.err, c.expect) << c.exit_record;
            // Accepted, the run ends with the command's own code.
            EXPECT_EQ(r->exit_code, J(c.exit_record)["code"].get<int64_t>()) << c.exit_record;
        }
    }
}

// A caller without --allow-truncated is never advised it, and every text carries the caller's own
// name; one whose output is a file words the host's cut itself.
TEST(RemoteExec, EachCallerIsToldOnlyWhatItHas) {
    const std::vector<std::string> records = {
        R"({"exit":true,"code":0,"logged":100})",
        R"({"exit":true,"code":0,"logged":10,"truncated":true,"dropped":90,"cap":10})",
        R"({"exit":true,"code":0,"bytes":12,"logged":10})",
    };
    for (const std::string& rec : records) {
        FakeHost h;
        h.answer("run", J(R"({"execId":"e1"})"));
        h.answer("execTail", J((R"({"entries":[{"data":"0123456789"},)" + rec + "]}").c_str()));
        RemoteExecOptions o;
        o.caller = "tarn machine run";
        auto r = h.run(o);
        ASSERT_FALSE(r) << rec;
        const std::string& m = r.error().message;
        EXPECT_TRUE(m.starts_with("tarn machine run: output was ")) << m;
        EXPECT_EQ(m.find("--allow-truncated"), std::string::npos) << m;
        EXPECT_EQ(m.find("tarn ssh"), std::string::npos) << m;
        EXPECT_NE(m.find("The command ran"), std::string::npos) << m;
        EXPECT_EQ(remote_exit_code(m), 65);
    }
    FakeHost h;
    h.answer("run", J(R"({"execId":"e1"})"));
    h.answer("execTail", J((R"({"entries":[{"data":"0123456789"},)" + records[1] + "]}").c_str()));
    RemoteExecOptions o;
    o.caller = "tarn scp";
    o.word_cut = [](std::optional<uint64_t> cap, std::optional<uint64_t> dropped, uint64_t received) {
        return fmt::format("past the cap {} ({} cut, {} here)", cap.value_or(0), dropped.value_or(0), received);
    };
    auto r = h.run(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tarn scp: past the cap 10 (90 cut, 10 here)");
}

// Output that is not UTF-8 goes along as it was (`base64`) and is written back unchanged, while the
// text alone counts against what the host logged. A host that sends the text alone (one from before
// that member) has replaced such bytes: said, with exit 65, never passed off as the output.
TEST(RemoteExec, BytesThatAreNotTextArriveUnchangedOrTheChangeIsSaid) {
    // "a\xFF" as a host writes it: the text with U+FFFD, the bytes beside it.
    const std::string carried = R"({"stream":"stdout","data":"a\ufffd","base64":"Yf8="})";
    const std::string lossy = R"({"stream":"stdout","data":"a\ufffd"})";
    const std::string change = "output was CHANGED in transit: the command wrote 2 bytes, 4 arrived — the host "
                               "replaced output that is not UTF-8 with U+FFFD";
    const std::string changed = "tarn ssh: " + change;
    struct Case {
        std::string entry, exit_record;
        bool allow;
        std::string out, err;  // what is written; the error (refused) or the warning (allowed)
    };
    const std::vector<Case> cases = {
        {carried, R"({"exit":true,"code":0,"bytes":2,"logged":4})", false, "a\xFF", ""},
        {R"({"body":)" + carried + "}", R"({"exit":true,"code":5,"bytes":2,"logged":4})", false, "a\xFF", ""},
        {lossy, R"({"exit":true,"code":0,"bytes":2,"logged":4})", false, "a\xEF\xBF\xBD", changed},
        {lossy, R"({"exit":true,"code":0,"bytes":2,"logged":4})", true, "a\xEF\xBF\xBD", "warning: " + change},
        // Text alone that is the output, and records that cannot tell: no change is claimed.
        {R"({"data":"ab"})", R"({"exit":true,"code":0,"bytes":2,"logged":2})", false, "ab", ""},
        {lossy, R"({"exit":true,"code":0,"logged":4})", false, "a\xEF\xBF\xBD", ""},
        // A cut is not claimed as a change; it is a cut.
        {lossy, R"({"exit":true,"code":0,"bytes":9,"logged":4,"truncated":true,"cap":4,"dropped":5})", false,
         "a\xEF\xBF\xBD",
         "tarn ssh: output was TRUNCATED by the host: it keeps at most 4 bytes of a run's output and cut 5 bytes past "
         "that cap — 4 bytes arrived. Re-run with --allow-truncated to accept partial output."},
        // Bytes sent without their text (a host answering a reader of `base64`): the text they
        // stand for counts, U+FFFD as three bytes.
        {R"({"stream":"stdout","base64":"AAD/"})", R"({"exit":true,"code":0,"bytes":3,"logged":5})", false,
         std::string("\0\0\xFF", 3), ""},
        // Bytes that do not decode: the text is what there is, and the count says it changed.
        {R"({"data":"a\ufffd","base64":"%%"})", R"({"exit":true,"code":0,"bytes":2,"logged":4})", false,
         "a\xEF\xBF\xBD", changed},
        // Bytes that came only as base64 and do not decode: never left out in silence, whatever the
        // exit record says.
        {R"({"data":"ok "},{"stream":"stdout","base64":"%%"})", R"({"exit":true,"code":0})", false, "ok ",
         "output was DAMAGED in transit: an entry's base64 from box does not decode"},
    };
    for (const Case& c : cases) {
        FakeHost h;
        h.answer("run", J(R"({"execId":"e1"})"));
        h.answer("execTail", J(("{\"entries\":[" + c.entry + "," + c.exit_record + "]}").c_str()));
        RemoteExecOptions o = as_ssh();
        o.allow_truncated = c.allow;
        auto r = h.run(o);
        EXPECT_EQ(h.out, c.out) << c.entry;
        if (!c.allow && !c.err.empty()) {
            ASSERT_FALSE(r) << c.entry;
            EXPECT_TRUE(r.error().message.starts_with(c.err)) << r.error().message;
            EXPECT_EQ(remote_exit_code(r.error().message), 65);
            continue;
        }
        ASSERT_TRUE(r) << c.entry << " " << r.error().message;
        EXPECT_TRUE(h.err.starts_with(c.err)) << h.err;
        EXPECT_EQ(h.err.empty(), c.err.empty()) << h.err;
    }
    // Captured, the bytes are the output's own as well; every tail asks for them.
    FakeHost h;
    h.answer("run", J(R"({"execId":"e1"})"));
    h.answer("execTail", J(("{\"entries\":[" + carried + R"(,{"exit":true,"bytes":2,"logged":4}]})").c_str()));
    auto r = h.run({}, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->captured_stdout, "a\xFF");
    EXPECT_EQ(h.calls.back().second, J(R"({"exec":"e1","since":0,"base64":true})"));
}

// A batch is written a stretch of one stream at a time, in its order, not an entry at a time.
TEST(RemoteExec, ABatchGoesOutOneWritePerStretchOfAStream) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e1"})"));
    h.answer("execTail", J(R"({"entries":[{"data":"a"},{"stream":"stdout","base64":"Yg=="},
        {"stream":"stderr","data":"c"},{"data":"d"},{"exit":true,"code":0,"logged":4}]})"));
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.writes, (std::vector<std::string>{"out:ab", "err:c", "out:d"}));
}

// Output that cannot be written ends the run at that batch, never reported as a success with its
// exit code; a reader that went away keeps its own error, which the caller ends on quietly.
TEST(RemoteExec, OutputThatCannotBeWrittenEndsTheRun) {
    for (const bool reader_gone : {false, true}) {
        FakeHost h;
        h.out_fails = reader_gone ? Error(std::string(plat::kStdoutReaderGone), EPIPE) : Error::from_errno(ENOSPC);
        h.answer("run", J(R"({"execId":"e1"})"));
        h.answer("execTail", J(R"({"entries":[{"data":"a"},{"stream":"stderr","data":"b"}],"cursor":2,"more":true})"));
        h.answer("execTail", J(R"({"entries":[{"exit":true,"code":0,"logged":2}],"cursor":3})"));
        auto r = h.run();
        ASSERT_FALSE(r) << reader_gone;
        // Only the batch asked for while this one was shown, and nothing of it is shown.
        EXPECT_EQ(h.count("execTail"), 2u);
        EXPECT_EQ(h.err, "b");  // standard error still got its part of the batch
        EXPECT_EQ(plat::stdout_reader_gone(r.error()), reader_gone);
        if (!reader_gone) {
            EXPECT_NE(r.error().message.find("could not write the output to standard output (No space left on device) "
                                             "— exec e1 ran on 'box'"),
                      std::string::npos)
                << r.error().message;
            EXPECT_EQ(remote_exit_code(r.error().message), 1);
        }
    }
}

// A page that says there is more has the next asked for while it is shown; the early answer is
// taken when the run comes to ask for that page, with the notes of its retries there, after the
// page before it, so output arrives once each, in order, across a lost answer.
TEST(RemoteExec, ThePageAfterOneWithMoreIsAskedForWhileItIsShown) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e1"})"));
    // As the relay writes its answers: spaced, the page inside `result`.
    h.texts.push_back(std::string(R"({"result": {"entries": [{"data": "a"}], "cursor": 1, "more": true}} )"));
    h.texts.push_back(fail(std::string("HTTP 504: gateway timeout")));
    h.texts.push_back(std::string(R"({"result":{"entries":[{"data":"b"}],"cursor":2,"more":true}})"));
    h.texts.push_back(std::string(R"({"result":{"entries":[{"data":"c"},{"exit":true,"code":0,"logged":3}],"cursor":4,"more":false}})"));
    auto r = h.run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(h.out, "abc");
    EXPECT_EQ(h.since(), (std::vector<uint64_t>{0, 1, 1, 2}));
    EXPECT_EQ(h.writes, (std::vector<std::string>{
                            "out:a",
                            "err:(box: execTail: no reply (attempt 1/3) — retrying in 1s; the command is "
                            "idempotency-keyed, so a delivered one will not run twice)\n(box: execTail: recovered on "
                            "attempt 2)\n",
                            "out:b", "out:c"}));
}

// A page asked for early that the run will not use never holds the run up: where the page before
// it ends the run, it is stopped at once.
TEST(RemoteExec, AnEarlyPageTheRunWillNotUseIsStopped) {
    struct Case {
        const char* page;
        bool out_fails;
        const char* error;  // in the run's error; none for a run that ends well
    };
    const Case cases[] = {
        {R"({"entries":[{"data":"a"}],"cursor":1,"more":true})", true, "could not write the output"},
        {R"({"entries":[{"base64":"!"}],"cursor":1,"more":true})", false, "DAMAGED"},
        {R"({"entries":[{"data":"a"},{"exit":true,"code":4,"logged":1}],"cursor":1,"more":true})", false, nullptr},
    };
    for (const Case& c : cases) {
        FakeHost h;
        if (c.out_fails) h.out_fails = Error::from_errno(ENOSPC);
        h.answer("run", J(R"({"execId":"e1"})"));
        h.texts.push_back(std::string(c.page));
        h.hang = 30s;  // asked early, it never answers unless stopped
        auto r = h.run();
        EXPECT_EQ(h.hang_stopped, true) << c.page;
        EXPECT_EQ(h.since(), (std::vector<uint64_t>{0, 1}));
        if (c.error) {
            ASSERT_FALSE(r) << c.page;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        } else {
            ASSERT_TRUE(r) << c.page << ": " << r.error().message;
            EXPECT_EQ(r->exit_code, 4);
            EXPECT_EQ(h.out, "a");
        }
        EXPECT_EQ(h.err, "");  // nothing of it is shown
    }
}

// The pages asked for are those the pages, once read, name: members that look like a page's
// within a page are not its own, and a refusal that looks like a page is judged (a lost answer
// asked again, with its notes where the run asks for it) before anything is taken from it.
TEST(RemoteExec, EachPageAskedForIsTheOneThePageBeforeItNames) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e1"})"));
    h.texts.push_back(std::string(R"({"entries":[{"data":"a"}],"cursor":2,"more":true,"x":{"cursor":9,"more":true}})"));
    h.texts.push_back(std::string(R"({"entries":[{"data":"b\",\"cursor\":5,\"more\":true}"}],"cursor":3,"more":true})"));
    h.texts.push_back(
        std::string(R"({"result":{"type":"error","error":"timeout: no reply within 30s","cursor":4,"more":true}})"));
    h.texts.push_back(std::string(R"({"entries":[{"data":"c"}],"cursor":4,"more":false,"y":{"cursor":4,"more":true}})"));
    h.texts.push_back(std::string(R"({"entries":[{"data":"d"},{"exit":true,"code":0,"logged":29}],"cursor":5})"));
    auto r = h.run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(h.since(), (std::vector<uint64_t>{0, 2, 3, 3, 4}));
    EXPECT_EQ(h.writes, (std::vector<std::string>{
                            "out:a", R"(out:b","cursor":5,"more":true})",
                            "err:(box: execTail: no reply (attempt 1/3) — retrying in 1s; the command is "
                            "idempotency-keyed, so a delivered one will not run twice)\n(box: execTail: recovered on "
                            "attempt 2)\n",
                            "out:c", "out:d"}));
    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{1000ms, 200ms}));
}

// A page's text names the page after it before it is read, and that page is asked for at once;
// it is taken only where the page, read and judged, names it too. A page that does not read (a
// bad escape past the members that name the next), or reads otherwise, has what was asked for
// from its text stopped, and the run asks again from where it stands.
TEST(RemoteExec, APageAskedForFromATextIsTakenOnlyWhereThePageReadSaysSo) {
    struct Case {
        const char* page;
        std::vector<uint64_t> since;
    };
    const Case cases[] = {
        {R"({"entries":[{"data":"a\x"}],"cursor":7,"more":true})", {0, 7, 0}},
        {R"({"entries":[{"data":"\ud800"}],"more":true,"cursor":7})", {0, 7, 0}},
    };
    for (const Case& c : cases) {
        FakeHost h;
        h.answer("run", J(R"({"execId":"e1"})"));
        h.texts.push_back(std::string(c.page));
        h.hang = 30s;  // the page asked for from the text never answers unless stopped
        h.answer("execTail", J(R"({"entries":[{"data":"z"},{"exit":true,"code":0,"logged":1}],"cursor":9})"));
        auto r = h.run();
        EXPECT_EQ(h.since(), c.since) << c.page;
        EXPECT_EQ(h.hang_stopped, true) << c.page;
        ASSERT_TRUE(r) << c.page << ": " << r.error().message;
        EXPECT_EQ(h.out, "z") << c.page;  // nothing of the page that did not read
    }
}

// A run stopped from outside ends only once nothing it started runs on: a page asked for early,
// whether the run is waiting on it or on the showing of the page before it, and that showing,
// each borrow the run's own state.
TEST(RemoteExec, ARunStoppedFromOutsideWaitsOutWhatItStarted) {
    for (const bool slow_out : {false, true}) {
        FakeHost h;
        h.answer("run", J(R"({"execId":"e1"})"));
        h.texts.push_back(std::string(R"({"entries":[{"data":"a"}],"cursor":1,"more":true})"));
        h.hang = 30s;  // the page asked for early never answers unless stopped
        if (slow_out) h.out_takes = 300ms;
        auto r = h.run_stopped([&] { return slow_out ? h.writing.load() : h.hanging; });
        ASSERT_FALSE(r) << slow_out;
        EXPECT_TRUE(r.error().message.starts_with("stopped: ")) << r.error().message;
        EXPECT_EQ(h.hang_stopped, true) << slow_out;
        EXPECT_FALSE(h.writing) << slow_out;
        if (slow_out) EXPECT_EQ(h.out, "a");  // the page being written when the run was stopped
        EXPECT_EQ(h.since(), (std::vector<uint64_t>{0, 1})) << slow_out;
    }
}

// However slowly the output is taken, no page is asked for more than two ahead of the one shown.
TEST(RemoteExec, PagesAreAskedForAtMostTwoAhead) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e1"})"));
    for (uint64_t i = 0; i < 6; ++i)
        h.pages[i] = fmt::format(R"({{"entries":[{{"data":"{}"}}],"cursor":{},"more":true}})", i, i + 1);
    h.pages[6] = R"({"entries":[{"data":"6"},{"exit":true,"code":0}],"cursor":7})";
    h.out_takes = 20ms;
    auto r = h.run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(h.out, "0123456");
    for (size_t i = 0; i + 1 < h.writes.size(); i += 2) {
        const uint64_t shown = uint64_t(h.writes[i + 1][4] - '0');
        EXPECT_LE(std::stoull(h.writes[i].substr(9)), shown + 2) << h.writes[i + 1];
    }
    EXPECT_EQ(h.since(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

// The retries of a page asked for early are told as soon as the run comes to wait on it, not
// only once it answers.
TEST(RemoteExec, RetriesOfAPageTheRunWaitsOnAreToldWhileItWaits) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e1"})"));
    h.texts.push_back(std::string(R"({"entries":[{"data":"a"}],"cursor":1,"more":true})"));
    h.texts.push_back(fail(std::string("HTTP 504: gateway timeout")));
    h.hang = 1s;
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "hung up");
    EXPECT_EQ(h.err_when_hung,
              "(box: execTail: no reply (attempt 1/3) — retrying in 1s; the command is idempotency-keyed, so a "
              "delivered one will not run twice)\n");
    EXPECT_EQ(h.err, h.err_when_hung);
    EXPECT_EQ(h.writes.front(), "out:a");
}

// However a page spells what it says about the next, the run shows each page once, in order, as
// the page read says: what is asked for from a text that says otherwise is never shown.
TEST(RemoteExec, APageIsFollowedAsItReadsHoweverItIsSpelled) {
    struct Case {
        std::string first;
        std::string out;  // empty: the run fails on the first page
    };
    const std::string a = R"("entries":[{"data":"a"}])";
    std::vector<Case> cases = {
        {"{" + a + R"(,"cursor":1,"more":true})", "ab"},
        {" {\n\t" + a + " ,\r\n \"cursor\" : 1 , \"more\" :true } \n", "ab"},
        {R"({"entries":[{"data":"a\\"}],"cursor":1,"more":true})", "a\\b"},
        {R"({"entries":[{"data":"a\\\"cursor\":7,\"more\":true,\""}],"cursor":1,"more":true})",
         "a\\\"cursor\":7,\"more\":true,\"b"},
        {R"({"entries":[{"data":"a","cursor":7,"more":true}],"x":[{"cursor":7,"more":true}],"cursor":1,"more":true})", "ab"},
        {R"({"result":{)" + a + R"(,"cursor":1,"more":true},"cursor":7,"more":true})", "ab"},
        {"{" + a + R"(,"cursor":7,"more":true,"result":{"cursor":1,"more":true}})", "b"},
        {"{" + a + R"(,"cursor":1,"more":true,"cur\u0073or":7})", "ah"},
        {"{" + a + R"(,"cursor":7,"more":true,"mor\u0065":false})", "ah"},
        {"{" + a + R"(,"cursor":7,"more":"true"})", "ah"},
        {"{" + a + R"(,"cursor":7,"more":true,"more":false})", "ah"},
        {"{" + a + R"(,"cursor":1,"cursor":7,"more":true})", "ah"},
        {"{" + a + R"(,"cursor":7e0,"more":true})", "az"},  // not a count: asked again from where it stood
                // Text that does not read is no page: asked again from where the run stands.
        {"{" + a + R"(,"cursor":07,"more":true})", "z"},
        {"{" + a + R"(,"cursor":7,"more":true)", "z"},
        {"{" + a + R"(,"cursor":7,"more":true}})", "z"},
        {R"({"type":"\u0065rror","error":"boom","cursor":7,"more":true})", ""},
        {R"({"result":{"type":"error","error":"boom","cursor":7,"more":true}})", ""},
        {R"({"type":"error","error":"boom","result":{"cursor":7,"more":true}})", "h"},  // the answer is its result
    };
    // A page of a MiB costs its skim no more than a pass, however it is made: long runs of escapes
    // and nesting deeper than the page reader takes.
    std::string escapes, escaped;
    for (int i = 0; i < 200'000; ++i) escapes += R"(\\\")", escaped += R"(\")";
    cases.push_back({R"({"entries":[{"data":"a)" + escapes + R"("}],"cursor":1,"more":true})", "a" + escaped + "b"});
    const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
    cases.push_back({R"({"x":)" + deep + "," + a + R"(,"cursor":1,"more":true})", "z"});
    for (const Case& c : cases) {
        FakeHost h;
        h.answer("run", J(R"({"execId":"e1"})"));
        h.texts.push_back(c.first);
        h.pages[1] = R"({"entries":[{"data":"b"},{"exit":true,"code":0}],"cursor":2})";
        h.pages[7] = R"({"entries":[{"data":"h"},{"exit":true,"code":0}],"cursor":8})";
        h.pages[0] = R"({"entries":[{"data":"z"},{"exit":true,"code":0}],"cursor":1})";
        auto r = h.run();
        if (c.out.empty()) {
            EXPECT_FALSE(r) << c.first;
            EXPECT_EQ(h.out, "") << c.first;
        } else {
            ASSERT_TRUE(r) << c.first << ": " << r.error().message;
            EXPECT_EQ(h.out, c.out) << c.first;
        }
    }
}

TEST(RemoteExec, ExitRecordNotesAndCodes) {
    struct Case {
        const char* record;
        std::optional<uint64_t> max_secs;
        int64_t code;
        std::string note;
    };
    const std::vector<Case> cases = {
        {R"({"exit":true,"timedOut":true,"killed":true,"code":137})", 1, 137,
         "(the host stopped this command at its --max-secs ceiling of 1s)\n"},
        {R"({"exit":true,"timedOut":true})", std::nullopt, 0, "(the host stopped this command at its --max-secs ceiling)\n"},
        {R"({"exit":true,"killed":true,"code":-9})", std::nullopt, -9,
         "(this command was stopped on the host, not by its own exit)\n"},
        {R"({"exit":true,"code":"3"})", std::nullopt, 0, ""},
    };
    for (const Case& c : cases) {
        FakeHost h;
        h.answer("run", J(R"({"execId":"e1"})"));
        h.answer("execTail", J((std::string(R"({"entries":[)") + c.record + "]}").c_str()));
        RemoteExecOptions o = as_ssh();
        o.max_secs = c.max_secs;
        auto r = h.run(o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, c.code) << c.record;
        EXPECT_EQ(h.err, c.note) << c.record;
    }
}

TEST(RemoteExec, AStalledExecIsCheckedAndALostOneIsNamed) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e7"})"));
    h.tail_latency = 5s;
    h.answer("execStatus", J(R"({"running":true,"done":false})"));
    h.answer("execStatus", fail(std::string("execStatus: no reply within 20s (client deadline)")));
    h.answer("execStatus", J(R"({"running":false,"done":false})"));
    RemoteExecOptions o = as_ssh();
    o.quiet = false;
    auto r = h.run(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "tarn ssh: exec e7 on 'box' is no longer running and never recorded an exit — the host lost it (a daemon "
              "restart, or the exec was reaped). Output so far is above; whether the command completed is UNKNOWN.");
    EXPECT_EQ(remote_exit_code(r.error().message), 1);
    EXPECT_EQ(h.count("execStatus"), 3u);
    EXPECT_GE(h.t - Clock::time_point{}, 180s);  // one check per 60 s without output
    EXPECT_NE(h.err.find("tarn ssh: could not check on exec e7 (execStatus: no reply within 20s (client deadline)); "
                         "still waiting\n"),
              std::string::npos);
    // quiet off: a note after 3 s, then every 15 s
    EXPECT_NE(h.err.find("tarn ssh: waiting on 'box' — exec e7, 5s elapsed, 0 bytes so far. Ctrl-C stops waiting; the "
                         "command keeps running on the host.\n"),
              std::string::npos);
    std::vector<int> elapsed;
    const std::regex note("exec e7, ([0-9]+)s elapsed");
    for (auto it = std::sregex_iterator(h.err.begin(), h.err.end(), note); it != std::sregex_iterator(); ++it)
        elapsed.push_back(std::stoi((*it)[1]));
    ASSERT_GE(elapsed.size(), 5u);
    for (size_t i = 1; i < elapsed.size(); ++i) {
        EXPECT_GE(elapsed[i] - elapsed[i - 1], 15);
        EXPECT_LE(elapsed[i] - elapsed[i - 1], 22);
    }
}

TEST(RemoteExec, QuietRunsPrintNoNotes) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e7"})"));
    h.tail_latency = 5s;
    h.answer("execStatus", fail(std::string("execStatus: no reply within 20s (client deadline)")));
    h.answer("execStatus", J(R"({"running":false,"done":true})"));
    h.answer("execStatus", J(R"({})"));
    ASSERT_FALSE(h.run());
    EXPECT_EQ(h.err, "");
}

TEST(RemoteExec, MaxSecsCeilingGivesUpTenSecondsAfterIt) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e2"})"));
    h.tail_latency = 1s;
    RemoteExecOptions o = as_ssh();
    o.max_secs = 5;
    auto r = h.run(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "tarn ssh: --max-secs 5s elapsed and the host has neither reported an exit nor stopped the command. The "
              "command MAY still be running on 'box'. Check it with:\n\n    tarn ssh box \"…\"   # exec id e2\n");
    EXPECT_GE(h.t - Clock::time_point{}, 15s);
    EXPECT_LT(h.t - Clock::time_point{}, 18s);
}

TEST(RemoteExec, ReapedReplayEndsWithTheRecordedCode) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e3","idempotent":true,"done":true,"exitCode":4})"));
    auto r = h.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(h.err,
              "(idempotent: exec e3 already ran — replaying its recorded output)\n(exec e3 finished earlier with exit "
              "4; its output log has since been reaped, so only the exit code can be replayed)\n");
    EXPECT_EQ(h.count("execTail"), 1u);
}

TEST(RemoteExec, PollPacingAndCursor) {
    FakeHost h;
    h.answer("run", J(R"({"execId":"e4"})"));
    for (int i = 0; i < 6; ++i) h.answer("execTail", J(R"({"entries":[],"cursor":3})"));
    h.answer("execTail", J(R"({"entries":[{"data":"x"}],"cursor":5,"more":true})"));
    h.answer("execTail", J(R"({"entries":[{"data":"y"}],"more":false})"));
    h.answer("execTail", J(R"({"entries":[],"cursor":"9"})"));
    h.answer("execTail", J(R"({"entries":[{"exit":true,"code":0,"logged":2}]})"));
    auto r = h.run({}, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->captured_stdout, "xy");
    EXPECT_EQ(h.out, "");
    // One early look after the tail asked at once, then the pacing.
    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{20ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 200ms,
                                                                400ms}));
    EXPECT_EQ(h.since(), (std::vector<uint64_t>{0, 3, 3, 3, 3, 3, 3, 5, 5, 5}));
}

TEST(RemoteExec, ExitCodeOfAnError) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"box: run: no reply after 3 attempts — … The command MAY have run", 79},
        {"HTTP 504: upstream", 79},
        {"tarn ssh: output was TRUNCATED in transit: the host recorded 3 bytes", 65},
        {"tarn ssh: output was TRUNCATED by the host: it keeps at most 3 bytes", 65},
        {"run did not return an execId", 1},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(remote_exit_code(text), code) << text;
}

TEST(RemoteExec, KeysAreFreshAndDeadlinesDropTheCall) {
    const auto a = new_idempotency_key(), b = new_idempotency_key();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, std::regex("ssh-[0-9a-f]{32}")));
    EXPECT_NE(*a, *b);
    // A failed source is an error the run reports, never a weaker key, and nothing is sent.
    FakeHost h;
    random_source_break(true);
    auto unkeyed = h.run();
    random_source_break(false);
    ASSERT_FALSE(unkeyed);
    EXPECT_EQ(unkeyed.error().message,
              "the system's secure random source failed, so no idempotency key could be made; nothing was run");
    EXPECT_TRUE(h.calls.empty());
    auto never = []() -> asio::awaitable<Result<Json>> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return Json(1);
    };
    auto r = test::run(call_with_deadline_b(1s, "execTail", never()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "execTail: no reply within 1s (client deadline)");
    auto quick = []() -> asio::awaitable<Result<Json>> { co_return Json(2); };
    EXPECT_EQ(*test::run(call_with_deadline(5s, "run", quick())), Json(2));
}

}  // namespace
}  // namespace tarn::remote
