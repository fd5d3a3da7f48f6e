// The `execTail` page written around the log's own lines: the same value an older host built from
// each line read and written again, cut to what one mesh message carries, and sent in the reply
// frame it was read into.
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "localapi/exec/engine.hpp"
#include "machine/daemonstate.hpp"
#include "machine/run/exec.hpp"
#include "machine/services.hpp"
#include "mesh/link/call.hpp"
#include "mesh/mesh_fixture.hpp"

namespace tarn::machine {
namespace {

std::string output_line(uint64_t seq, std::string_view data, std::string_view extra = "") {
    return fmt::format(R"({{"seq":{},"ts":7,"from":"exec","body":{{"stream":"stdout","data":"{}"{}}}}})", seq, data,
                       extra);
}

TEST(ExecTailPage, IsTheValueOfTheLinesAndFitsOneMessage) {
    localapi::ExecTailLines tail;
    for (const std::string& line : {output_line(1, "a\\u0000\\\"b"), output_line(2, "\xEF\xBF\xBD", R"(,"base64":"/w==")"),
                                    std::string(R"({"seq":3,"ts":8,"from":"exec","body":{"exit":true,"code":0,"bytes":5,"logged":7}})")})
        tail.add(line);
    tail.cursor = 3;
    const std::string page = exec_tail_page(tail, 0);
    Json want = Json::object();
    want["entries"] = Json::array();
    for (const std::string& line : tail.lines()) want["entries"].push_back(*json_parse(line));
    want["cursor"] = 3;
    want["more"] = false;
    auto got = json_parse(page);
    ASSERT_TRUE(got) << page;
    EXPECT_EQ(*got, want);
    EXPECT_EQ(page, json_compact(want));

    // Lines past one message wait for the next page, from the last line kept; a first line alone
    // goes whatever its size.
    const std::string big(400'000, 'x');
    tail = {};
    for (uint64_t seq : {4, 5, 6}) tail.add(output_line(seq, big));
    tail.cursor = 6;
    auto cut = json_parse(exec_tail_page(tail, 3));
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["entries"].size(), 2u);
    EXPECT_EQ((*cut)["cursor"], 5);
    EXPECT_EQ((*cut)["more"], true);
    tail = {};
    tail.add(output_line(4, std::string(1'200'000, 'y')));
    cut = json_parse(exec_tail_page(tail, 3));
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["entries"].size(), 1u);
}

// One log written by the engine's own writer, under an id spelled as the engine spells them.
std::string logged_exec(localapi::ExecState& st, std::string id, const std::vector<std::pair<std::string, std::string>>& out,
                        bool ended) {
    auto log = localapi::exec_log_open(st.logs, "exec-" + id);
    EXPECT_TRUE(log) << log.error().message;
    for (const auto& [escaped, base64] : out) EXPECT_TRUE(localapi::exec_log_append_output(*log, "stdout", escaped, 7, base64));
    if (ended) {
        EXPECT_TRUE(localapi::exec_log_append(*log, Json{{"exit", true}, {"code", 3}, {"bytes", 9}, {"logged", 9}}, 8));
    }
    localapi::exec_log_close(*log);
    return id;
}

// The reply to `execTail` is the very frame its page's value gives, however the page is read:
// from the first line or a later one, for a reader of whole lines or a lean one (the lines that
// carry their bytes in base64 sent without `data`), cut to what one message carries, in the clear
// and sealed end to end.
TEST(ExecTailReply, IsTheFrameOfThePagesValue) {
    using namespace std::chrono_literals;
    using namespace mesh::testing;
    test::Standin s;
    test::TempDir dir;
    auto daemon = std::make_shared<DaemonContext>();
    daemon->exec_state = localapi::exec_state_new(dir.path());
    const std::string small = logged_exec(*daemon->exec_state, "18d2a3b4c5d0-0123456789abcdef0123456789abcdef",
                                          {{"one\\n", ""}, {"a\\u0000\\\"b", "YQAiYg=="}, {"\xEF\xBF\xBD", "/w=="}}, true);
    const std::string big = logged_exec(*daemon->exec_state, "18d2a3b4c5d1-0123456789abcdef0123456789abcdef",
                                        {{std::string(400'000, 'x'), ""}, {std::string(400'000, 'y'), ""},
                                         {std::string(400'000, 'z'), ""}}, false);
    // The page each reader is owed, from the log's own lines.
    auto owed = [&](const std::string& id, uint64_t since, bool lean, size_t lines, bool more) {
        std::ifstream in(dir.path() / "execs" / ("exec-" + id) / "log.jsonl");
        Json entries = Json::array();
        for (std::string line; std::getline(in, line);) {
            Json entry = json_parse(line).value();
            if (entry["seq"].get<uint64_t>() <= since || entries.size() == lines) continue;
            if (lean && entry["body"].contains("base64")) entry["body"].erase("data");
            entries.push_back(std::move(entry));
        }
        const uint64_t cursor = entries.empty() ? since : entries.back()["seq"].get<uint64_t>();
        return Json{{"entries", std::move(entries)}, {"cursor", cursor}, {"more", more}};
    };

    auto inbound = std::make_shared<mesh::InboundQueue>(runtime().io(), 8);
    auto host = connect_or_throw(mesh_url(s), 10s, std::make_shared<mesh::LinkEnded>(), inbound);
    ASSERT_TRUE(test::run(mesh::mesh_register(host, service_with_key("tarnkit-machine-m", own_device_key_hex()))));
    auto link = connect_or_throw(mesh_url(s), 10s);
    mesh::MeshCaller caller{link, {}};
    const MachineCallContext ctx{nullptr, nullptr, daemon};
    struct Row {
        const std::string& id;
        uint64_t since;
        bool lean;
        size_t lines;
        bool more;
    } rows[] = {
        {small, 0, false, 9, false},
        {small, 0, true, 9, false},
        {small, 2, true, 9, false},
        // Two of the three lines fill a message; the third waits for the next page.
        {big, 0, false, 2, true},
        {big, 0, true, 2, true},
    };
    for (const Row& r : rows) {
        const Json want = owed(r.id, r.since, r.lean, r.lines, r.more);
        Json opts = {{"exec", r.id}, {"since", r.since}};
        if (r.lean) opts["base64"] = true;
        for (bool sealed : {false, true}) {
            const std::string label = fmt::format("{} since {} lean {} sealed {}", r.id, r.since, r.lean, sealed);
            Result<Json> got = fail("not run");
            std::thread t([&] {
                got = sealed ? test::run(mesh::mesh_call(caller, "tarnkit-machine-m", "execTail", Json::array({opts}), std::nullopt))
                             : test::run(mesh::mesh_call_plain(link, "tarnkit-machine-m", "execTail", Json::array({opts}), std::nullopt));
            });
            auto call = test::run([&]() -> asio::awaitable<mesh::MeshIncomingCall> {
                co_return co_await inbound->async_receive(asio::use_awaitable);
            }());
            test::run(call_task(host, call, ctx, exec_tail_method));
            t.join();
            ASSERT_TRUE(got) << label << ": " << got.error().message;
            EXPECT_EQ(json_compact(*got), json_compact(want)) << label;
            if (sealed) continue;
            std::vector<std::string> replies;
            const std::string head = fmt::format(R"({{"type":"reply","cid":"{}",)", call.cid);
            for (auto& f : ws_frames(s))
                if (f.dir == "in" && f.type == "text" && f.data.starts_with(head)) replies.push_back(f.data);
            const Json frame = {{"type", "reply"}, {"cid", call.cid}, {"ok", true}, {"result", want}};
            EXPECT_EQ(replies, std::vector<std::string>{json_compact(frame)}) << label;
        }
    }
}

}  // namespace
}  // namespace tarn::machine
