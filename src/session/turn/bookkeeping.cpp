#include "session/turn/bookkeeping.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/touching.hpp"
#include "session/chanhook/slot.hpp"
#include "session/loophook/state.hpp"
#include "session/turn/idleedge.hpp"

namespace tarn::session {

namespace {

constexpr size_t kServedModelsKept = 8;
constexpr size_t kTouchedKept = 8;
constexpr size_t kCommandWordsLooked = 24;
constexpr size_t kCommandProbes = 6;

uint64_t add_sat(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

const Json* message_of(const Json& line) { return json_obj(line, "message"); }

const Json* content_of(const Json& line) {
    const Json* m = message_of(line);
    if (!m) return nullptr;
    auto it = m->find("content");
    return it == m->end() ? nullptr : &*it;
}

const std::string* text_member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

// Counts the characters of what it is given without keeping them: the compact text of a tool's
// input is weighed on every line but never used.
class CharCounter : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char c) override { n += (uint8_t(c) & 0xC0) != 0x80; }
    void write_characters(const char* s, std::size_t length) override {
        for (std::size_t i = 0; i < length; ++i) n += (uint8_t(s[i]) & 0xC0) != 0x80;
    }
    uint64_t n = 0;
};

// The characters of the value's compact JSON text (written with invalid UTF-8 replaced, so every
// lead byte starts one character).
// The writer is kept by the thread: making one costs two allocations and a kilobyte of buffers,
// more than weighing a tool's input. It is made on the heap by a thread's first use: as a static
// thread-local its buffers would be set aside in every thread of the process, runtime workers and
// all, though few of them ever weigh a line.
uint64_t compact_chars(const Json& j) {
    struct Writer {
        std::shared_ptr<CharCounter> counter = std::make_shared<CharCounter>();
        nlohmann::detail::serializer<Json> out{counter, ' ', nlohmann::json::error_handler_t::replace};
    };
    thread_local std::unique_ptr<Writer> writer;
    if (!writer) writer = std::make_unique<Writer>();
    writer->counter->n = 0;
    writer->out.dump(j, false, false, 0);
    return writer->counter->n;
}

// The most frequent label; among equally frequent ones the one nearest the front.
std::optional<std::string> most_frequent(const std::deque<std::string>& queue) {
    std::optional<std::string> best;
    size_t best_count = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        if (std::find(queue.begin(), queue.begin() + long(i), queue[i]) != queue.begin() + long(i)) continue;
        size_t n = size_t(std::count(queue.begin() + long(i), queue.end(), queue[i]));
        if (n > best_count) {
            best_count = n;
            best = queue[i];
        }
    }
    return best;
}

// A word of a command that may name a file: not an option, holding a '/', no URL, nothing a shell
// would expand or redirect, and no ".." part.
bool path_like(std::string_view w) {
    if (w.empty() || w.front() == '-' || w.find('/') == std::string_view::npos) return false;
    if (w.find("://") != std::string_view::npos) return false;
    if (w.find_first_of("$*<>?`{}|~") != std::string_view::npos) return false;
    for (size_t start = 0; start <= w.size();) {
        size_t slash = w.find('/', start);
        if (w.substr(start, slash - start) == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Whether a command word names something under the session folder. Agents repeat the same paths
// line after line, so an answer is kept for a short while per session folder rather than asked of
// the disk for every tool call; a path made or removed shows within that while.
constexpr auto kProbeKept = std::chrono::seconds(2);
constexpr size_t kProbesKeptMax = 4096;
struct ProbeMemo {
    bool exists = false;
    std::chrono::steady_clock::time_point until;
};
std::mutex g_probe_mu;
std::unordered_map<std::string, ProbeMemo> g_probes;

bool probe_exists(const std::string& directory, std::string_view word) {
    thread_local std::string key;  // reused: six probes a tool call
    key.assign(directory).push_back('\0');
    key.append(word);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(g_probe_mu);
        if (auto it = g_probes.find(key); it != g_probes.end() && now < it->second.until) return it->second.exists;
    }
    std::error_code ec;
    const bool exists = std::filesystem::exists(std::filesystem::path(directory) / std::string(word), ec);
    std::lock_guard lk(g_probe_mu);
    if (g_probes.size() >= kProbesKeptMax) std::erase_if(g_probes, [&](const auto& e) { return e.second.until <= now; });
    if (g_probes.size() >= kProbesKeptMax) g_probes.clear();
    g_probes.insert_or_assign(key, ProbeMemo{exists, now + kProbeKept});
    return exists;
}

std::optional<std::string> command_label(std::string_view command, const std::string& directory) {
    size_t words = 0, probes = 0;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (words < kCommandWordsLooked && probes < kCommandProbes) {
        while (i < command.size() && space(command[i])) ++i;
        if (i >= command.size()) break;
        size_t j = i;
        while (j < command.size() && !space(command[j])) ++j;
        std::string_view word = command.substr(i, j - i);
        i = j;
        ++words;
        constexpr std::string_view kQuotes = "\"',;";
        while (!word.empty() && kQuotes.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
        while (!word.empty() && kQuotes.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
        if (!path_like(word)) continue;
        ++probes;
        if (!probe_exists(directory, word)) continue;
        if (auto label = touched_dir_label(word, directory)) return label;
    }
    return std::nullopt;
}

std::optional<std::string> tool_dir_label(const Json& input, const std::string& directory) {
    for (std::string_view key : {"file_path", "notebook_path", "path"})
        if (const std::string* p = text_member(input, key))
            if (auto label = touched_dir_label(*p, directory)) return label;
    if (const Json* changes = json_obj(input, "changes"))
        for (const auto& [key, _] : changes->items())
            if (auto label = touched_dir_label(key, directory)) return label;
    if (const std::string* command = text_member(input, "command")) return command_label(*command, directory);
    return std::nullopt;
}

}  // namespace

uint64_t assistant_output_chars(const Json& line) {
    const Json* c = content_of(line);
    if (!c) return 0;
    if (c->is_string()) return utf8_length(c->get_ref<const std::string&>());
    if (!c->is_array()) return 0;
    uint64_t n = 0;
    for (const auto& block : *c) {
        if (const std::string* t = text_member(block, "text")) n = add_sat(n, utf8_length(*t));
        else if (const std::string* th = text_member(block, "thinking")) n = add_sat(n, utf8_length(*th));
        else if (block.is_object() && block.contains("input")) n = add_sat(n, compact_chars(block["input"]));
    }
    return n;
}

uint64_t assistant_usage_tokens(const Json& line) {
    const Json* u = nullptr;
    if (const Json* m = message_of(line)) u = json_obj(*m, "usage");
    if (!u) u = json_obj(line, "usage");
    if (!u) return 0;
    uint64_t tokens = 0;
    for (std::string_view key :
         {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
        if (auto v = json_u64(*u, key)) tokens = add_sat(tokens, *v);
    return tokens;
}

void usage_window_prune(UsageWindow& window, uint64_t now_ms) {
    const uint64_t cutoff = now_ms > kUsageWindowMs ? now_ms - kUsageWindowMs : 0;
    while (!window.pairs.empty() && window.pairs.front().first < cutoff) {
        const uint64_t t = window.pairs.front().second;
        window.total = t > window.total ? 0 : window.total - t;
        window.pairs.pop_front();
    }
}

uint64_t usage_window_add(UsageWindow& window, uint64_t now_ms, uint64_t tokens) {
    if (tokens > 0) {
        window.pairs.emplace_back(now_ms, tokens);
        window.total = add_sat(window.total, tokens);
    }
    usage_window_prune(window, now_ms);
    return window.total;
}

std::string token_budget_label(uint64_t b) {
    if (b < 1'000) return std::to_string(b);
    if (b < 1'000'000) return fmt::format("{}k", (b + 500) / 1'000);
    if (b % 1'000'000 == 0) return fmt::format("{}M", b / 1'000'000);
    const uint64_t tenths = b / 100'000 + (b % 100'000 >= 50'000 ? 1 : 0);
    return fmt::format("{}.{}M", tenths / 10, tenths % 10);
}

std::string token_budget_reason(uint64_t budget) {
    return fmt::format("token budget ({} tokens/hour)", token_budget_label(budget));
}

bool served_models_push(Json& list, std::string_view model) {
    if (model == "<synthetic>") return false;
    if (!list.is_array()) list = Json::array();
    if (!list.empty() && list[0].is_string() && list[0].get_ref<const std::string&>() == model) return false;
    Json next = Json::array();
    next.push_back(std::string(model));
    for (auto& name : list)
        if (next.size() < kServedModelsKept && !(name.is_string() && name.get_ref<const std::string&>() == model))
            next.push_back(std::move(name));
    list = std::move(next);
    return true;
}

std::vector<std::string> tool_touched_dirs(const Json& content, const std::string& directory) {
    std::vector<std::string> labels;
    if (!content.is_array()) return labels;
    for (const auto& block : content) {
        if (json_str(block, "type") != "tool_use") continue;
        const Json* input = json_obj(block, "input");
        if (!input) continue;
        if (auto label = tool_dir_label(*input, directory)) labels.push_back(std::move(*label));
    }
    return labels;
}

std::optional<std::string> touched_dirs_push(std::deque<std::string>& queue, const std::vector<std::string>& labels) {
    std::optional<std::string> changed;
    for (const auto& label : labels) {
        auto before = most_frequent(queue);
        queue.push_back(label);
        while (queue.size() > kTouchedKept) queue.pop_front();
        auto after = most_frequent(queue);
        if (after != before) changed = std::move(after);
    }
    return changed;
}

std::string tool_call_detail(const Json& input) {
    if (!input.is_object()) return {};
    for (std::string_view key : {"command", "cmd", "file_path", "path", "pattern", "query", "url", "prompt",
                                 "description", "input", "argv"}) {
        auto it = input.find(key);
        if (it == input.end()) continue;
        if (it->is_string()) {
            const auto& s = it->get_ref<const std::string&>();
            if (!blank(s)) return s;
        } else if (it->is_array()) {
            std::string joined;
            bool first = true;
            for (const auto& e : *it) {
                if (!e.is_string()) continue;
                if (!first) joined += ' ';
                joined += e.get_ref<const std::string&>();
                first = false;
            }
            if (!blank(joined)) return joined;
        }
    }
    return {};
}

void round_note_assistant(UserRound& round, const Json& content) {
    if (!content.is_array()) return;
    for (const auto& block : content) {
        auto type = json_str(block, "type");
        if (type == "text") {
            if (const std::string* t = text_member(block, "text"); t && !blank(*t)) round.lastText = *t;
        } else if (type == "tool_use") {
            const std::string* name = text_member(block, "name");
            const Json* input = json_obj(block, "input");
            round.tools.push_back({name ? *name : "tool", input ? tool_call_detail(*input) : std::string(),
                                   UserRound::ToolCall::Status::pending});
            const std::string* id = text_member(block, "id");
            round.toolIds.push_back(id ? *id : std::string());
            if (round.tools.size() > kRoundToolsKept) {
                round.tools.pop_front();
                round.toolIds.pop_front();
                round.toolsDropped = add_sat(round.toolsDropped, 1);
            }
        }
    }
}

void round_note_results(UserRound& round, const Json& content) {
    if (!content.is_array()) return;
    using Status = UserRound::ToolCall::Status;
    for (const auto& block : content) {
        if (json_str(block, "type") != "tool_result") continue;
        const std::string* id = text_member(block, "tool_use_id");
        if (!id) continue;
        const Status status = json_bool(block, "is_error") == true ? Status::failed : Status::ok;
        const size_t n = std::min(round.tools.size(), round.toolIds.size());
        if (!id->empty()) {
            for (size_t i = n; i-- > 0;)
                if (round.toolIds[i] == *id) {
                    round.tools[i].status = status;
                    break;
                }
        } else {
            for (size_t i = 0; i < n; ++i)
                if (round.tools[i].status == Status::pending) {
                    round.tools[i].status = status;
                    break;
                }
        }
    }
}

AssistantKept assistant_line_keep(SessionManager& m, const std::string& sid, const std::optional<std::string>& directory,
                                  const Json& line, uint64_t now_ms) {
    AssistantKept kept;
    const Json* message = message_of(line);
    const Json* content = content_of(line);

    if (uint64_t n = assistant_output_chars(line); n > 0) auto_summary_add_output(m, sid, n);

    const uint64_t tokens = assistant_usage_tokens(line);
    uint64_t total = 0;
    m.tables.usage_windows.update(sid, [&](UsageWindow& w) { total = usage_window_add(w, now_ms, tokens); });
    if (directory && !directory->empty()) {
        if (auto budget = loop_token_budget(*directory, sid); budget && *budget < total && loop_goal_active(*directory, sid)) {
            std::string reason = token_budget_reason(*budget);
            log_line(fmt::format("[tarnkit:loop] budget hard-stop {}: {} — rolling-hour usage {} > {}", sid, reason,
                                 total, *budget));
            loop_goal_give_up(*directory, sid, reason);
        }
    }

    if (message)
        if (const std::string* raw = text_member(*message, "model")) {
            const std::string_view model = trim_unicode(*raw);  // copied only when the list takes it
            if (!model.empty() && model != "<synthetic>")
                m.tables.served_models.update(sid, [&](Json& list) {
                    if (served_models_push(list, model)) kept.servedModels = list;
                });
        }

    if (content) {
        if (auto tools = tool_use_names(*content); !tools.empty()) {
            if (auto progress = channel_hooks_get().progress) progress(m, sid, tools, now_ms);
            kept.mirror = true;
        }
    }

    if (directory && !directory->empty() && content && content->is_array()) {
        auto labels = tool_touched_dirs(*content, *directory);
        if (!labels.empty())
            m.tables.touched_dirs.update(sid, [&](auto& queue) { kept.touching = touched_dirs_push(queue, labels); });
    }

    if (content && content->is_array())
        m.tables.user_rounds.update(sid, [&](UserRound& round) { round_note_assistant(round, *content); });
    return kept;
}

void user_line_keep(SessionManager& m, const std::string& sid, const Json& line) {
    const Json* content = content_of(line);
    if (!content || !content->is_array()) return;
    m.tables.user_rounds.with_map([&](auto& rounds) {
        auto it = rounds.find(sid);
        if (it != rounds.end()) round_note_results(it->second, *content);
    });
}

}  // namespace tarn::session
