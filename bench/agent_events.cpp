// Decoding an agent's output against parsing it alone. A fixed mix of stream-json lines (assistant
// text, a tool call, an 8 KB tool result, a system line, a turn result) goes, round after round,
// through a bare JSON parse and through the event loop's decoding: parse, compaction notices,
// kind, and for the rows the row id and the row. Taking the two in turn spreads any load on the
// machine over both alike. It prints the median lines per second of each and their ratio.
// The chat entry, its sealing and the append are not in this build's decoding yet; they join the
// decoding side when the event loop lands.
//
// A second run prices what the session keeps from assistant lines (output size, the token window
// and the loop budget read from a loop.config.json, served models, the touched folder probed from a
// command of six path-like words, the round) against decoding the same lines alone.
//
//     build/release/bench_agent_events [ROUNDS]    (default 40 rounds of 5000 lines)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "session/livetable.hpp"
#include "session/loophook/state.hpp"
#include "session/turn/bookkeeping.hpp"
#include "session/turn/compaction.hpp"
#include "session/turn/events.hpp"

namespace {

using tarn::Json;
namespace ts = tarn::session;

std::vector<std::string> agent_bench_lines(size_t count) {
    std::string big(8192, 'x');
    for (size_t i = 0; i < big.size(); i += 61) big[i] = '\n';
    const std::vector<std::string> kinds = {
        R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"I'll look at the failing test first, then fix the parser so that the edge case is handled."}],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":40}},"parent_tool_use_id":null,"session_id":"5b6f","uuid":"a1"})",
        R"({"type":"assistant","message":{"id":"msg_02","type":"message","role":"assistant","model":"m","content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"ctest -R parser --output-on-failure","description":"Run the parser tests"}}],"stop_reason":null},"parent_tool_use_id":null,"session_id":"5b6f"})",
        tarn::json_compact(Json{{"type", "user"},
                                {"message",
                                 {{"role", "user"},
                                  {"content", Json::array({Json{{"tool_use_id", "toolu_01"},
                                                                {"type", "tool_result"},
                                                                {"content", big},
                                                                {"is_error", false}}})}}},
                                {"parent_tool_use_id", nullptr},
                                {"session_id", "5b6f"}}),
        R"({"type":"system","subtype":"init","cwd":"/home/u/p","session_id":"5b6f","tools":["Bash","Read","Edit"],"model":"m","permissionMode":"default","slash_commands":["compact","context","review"]})",
        R"({"type":"result","subtype":"success","is_error":false,"duration_ms":5120,"num_turns":3,"result":"Fixed the parser.","session_id":"5b6f","total_cost_usd":0.01,"usage":{"input_tokens":300,"output_tokens":120}})",
    };
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) lines.push_back(kinds[i % kinds.size()]);
    return lines;
}

double agent_bench_seconds_bare(const std::vector<std::string>& lines) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& line : lines) {
        Json parsed = Json::parse(line);
        benchmark::DoNotOptimize(parsed);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Parse, compaction notices, kind, and for the rows the row id and the row; with `m`, also what
// the session keeps from an assistant line (before the row takes the line over).
double agent_bench_seconds_decode(const std::vector<std::string>& lines, ts::SessionManager* m = nullptr,
                                  const std::optional<std::string>& dir = std::nullopt) {
    ts::CompactionTracker tracker;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& text : lines) {
        auto line = ts::agent_line_parse(text);
        if (!line) std::abort();
        auto notices = ts::compaction_notices_for_line(tracker, *line);
        benchmark::DoNotOptimize(notices);
        auto kind = ts::claude_line_kind(*line);
        if (m && kind == ts::ClaudeLineKind::assistant) {
            auto kept = ts::assistant_line_keep(*m, "s1", dir, *line, tarn::now_ms());
            benchmark::DoNotOptimize(kept);
        }
        if (kind == ts::ClaudeLineKind::assistant || kind == ts::ClaudeLineKind::user ||
            kind == ts::ClaudeLineKind::rate_limit) {
            std::string id = ts::agent_row_id(*line, [] { return std::string("abcdefghij"); });
            Json row = ts::agent_row(std::move(*line), id);
            benchmark::DoNotOptimize(row);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Assistant lines only: a text reply and a tool call whose command names six paths, in turn.
std::vector<std::string> agent_bench_assistant_lines(size_t count) {
    const std::vector<std::string> kinds = {
        R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-m","content":[{"type":"text","text":"I'll look at the failing test first, then fix the parser so that the edge case is handled."}],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":40,"cache_read_input_tokens":900}},"parent_tool_use_id":null,"session_id":"5b6f","uuid":"a1"})",
        R"({"type":"assistant","message":{"id":"msg_02","type":"message","role":"assistant","model":"claude-m","content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"cc src/a/x.c src/b/y.c lib/c/z.c include/d/w.h tests/e/t.c app/f/main.c","description":"Build the parser"}}],"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":20}},"parent_tool_use_id":null,"session_id":"5b6f"})",
    };
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) lines.push_back(kinds[i % kinds.size()]);
    return lines;
}

// A project folder with a loop budget far above what the run uses, and only the last of the six
// paths present, so every word of the command is probed.
struct AgentBenchProject {
    std::filesystem::path dir;
    AgentBenchProject() {
        dir = std::filesystem::temp_directory_path() / ("bench-agent-events-" + std::to_string(::getpid()));
        std::filesystem::create_directories(ts::session_loop_dir(dir, "s1"));
        std::ofstream(ts::session_loop_dir(dir, "s1") / "loop.config.json")
            << R"({"budget":{"max_tokens_per_hour":1000000000000}})";
        std::filesystem::create_directories(dir / "app" / "f");
        std::ofstream(dir / "app" / "f" / "main.c") << "";
    }
    ~AgentBenchProject() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

double agent_bench_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    if (rounds < 1) rounds = 1;
    const auto lines = agent_bench_lines(5000);
    double bytes = 0;
    for (const auto& l : lines) bytes += double(l.size());

    std::vector<double> bare_rate, decode_rate;
    agent_bench_seconds_bare(lines);  // warm-up
    agent_bench_seconds_decode(lines);
    for (int r = 0; r < rounds; ++r) {
        bare_rate.push_back(double(lines.size()) / agent_bench_seconds_bare(lines));
        decode_rate.push_back(double(lines.size()) / agent_bench_seconds_decode(lines));
    }
    double bare = agent_bench_median(bare_rate);
    double decode = agent_bench_median(decode_rate);
    std::printf("agent lines: %zu per round, %.0f bytes on average, %d rounds\n", lines.size(),
                bytes / double(lines.size()), rounds);
    std::printf("bare JSON parse   %12.0f lines/s\n", bare);
    std::printf("decode            %12.0f lines/s   %.2fx the time of the bare parse\n", decode, bare / decode);

    // Assistant lines decoded alone and decoded and kept, in turn, round after round.
    const auto assistant_lines = agent_bench_assistant_lines(5000);
    AgentBenchProject project;
    ::setenv("TARN_HOME", project.dir.c_str(), 1);
    tarn::Runtime rt(1);
    tarn::set_runtime(&rt);
    auto m = ts::session_manager_new("http://127.0.0.1:9/", "ws1", tarn::Credentials{}, std::make_shared<ts::LiveSessions>(),
                                     "m1", "h1");
    const std::optional<std::string> dir = project.dir.string();
    agent_bench_seconds_decode(assistant_lines);  // warm-up
    agent_bench_seconds_decode(assistant_lines, m.get(), dir);
    std::vector<double> alone_rate, kept_rate;
    for (int r = 0; r < rounds; ++r) {
        alone_rate.push_back(double(assistant_lines.size()) / agent_bench_seconds_decode(assistant_lines));
        kept_rate.push_back(double(assistant_lines.size()) / agent_bench_seconds_decode(assistant_lines, m.get(), dir));
    }
    const double alone = agent_bench_median(alone_rate);
    const double kept = agent_bench_median(kept_rate);
    std::printf("assistant lines: %zu per round, %d rounds\n", assistant_lines.size(), rounds);
    std::printf("decode alone      %12.0f lines/s\n", alone);
    std::printf("decode and keep   %12.0f lines/s   %.2fx the time of decoding alone\n", kept, alone / kept);
    return 0;
}
