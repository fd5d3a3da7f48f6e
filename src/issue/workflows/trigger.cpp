#include "issue/workflows/trigger.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "issue/workflows/definition.hpp"
#include "issue/workflows/exec.hpp"
#include "session/turn/idleedge.hpp"

namespace tarn::issue {

namespace {

std::mutex g_channel_mu;
std::map<std::string, uint64_t> g_channel_fired;

}  // namespace

size_t workflow_idle_trigger(const fs::path& root, const std::string& session_id) {
    size_t count = 0;
    for (const auto& w : workflow_load(root)) {
        if (!w.on || !w.on->idle || !w.enabled || (w.session && *w.session != session_id)) continue;
        log_line(fmt::format("[workflow] idle fired \"{}\" in {} for session {}", w.name, root.string(), session_id));
        RunContext ctx;
        ctx.trigger = WorkflowTrigger::idle;
        ctx.trigger_context = session_id;
        if (workflow_execute(root, w, ctx)) ++count;
        else log_line(fmt::format("[workflow] idle skipped \"{}\" — already running", w.name));
    }
    return count;
}

size_t workflow_channel_trigger(const fs::path& root, const std::string& name, const std::string& text,
                                const std::optional<std::string>& from) {
    const std::vector<std::pair<std::string, std::string>> env{
        {"TARNKIT_CHANNEL", name}, {"TARNKIT_CHANNEL_MESSAGE", text}, {"TARNKIT_CHANNEL_FROM", from.value_or("")}};
    size_t count = 0;
    for (const auto& w : workflow_load(root)) {
        if (!w.on || w.on->channel != name || !w.enabled) continue;
        log_line(fmt::format("[workflow] channel '{}' fired \"{}\" in {}", name, w.name, root.string()));
        RunContext ctx;
        ctx.trigger = WorkflowTrigger::channel;
        ctx.trigger_context = name;
        ctx.step_runner = [&env](const fs::path& r, const std::string& run, const std::optional<std::string>& session) {
            return workflow_step_exec(r, run, session, env);
        };
        if (workflow_execute(root, w, ctx)) ++count;
        else log_line(fmt::format("[workflow] channel '{}' skipped \"{}\" — already running", name, w.name));
    }
    return count;
}

uint64_t workflow_channel_cooldown_ms() {
    const auto value = env_var("TARNKIT_WORKFLOW_CHANNEL_COOLDOWN_MS");
    if (!value) return kChannelCooldownDefaultMs;
    return parse_u64_decimal(trim(*value)).value_or(kChannelCooldownDefaultMs);
}

bool workflow_channel_cooldown_take(const fs::path& root, std::string_view name, uint64_t now, uint64_t cooldown) {
    std::string key = root.string();
    key.push_back('\0');
    key.append(name);
    std::lock_guard lock(g_channel_mu);
    auto it = g_channel_fired.find(key);
    // A clock that went back counts as no time passed.
    if (it != g_channel_fired.end() && (now > it->second ? now - it->second : 0) < cooldown) return false;
    g_channel_fired[key] = now;
    return true;
}

std::vector<std::string> workflow_channel_fire(const fs::path& root, std::string_view id, std::string_view label,
                                               const std::string& text, const std::optional<std::string>& from) {
    const uint64_t cooldown = workflow_channel_cooldown_ms();
    std::vector<std::string> taken, started;
    for (std::string_view candidate : {id, trim(label)}) {
        const std::string name(candidate);
        if (name.empty() || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
        taken.push_back(name);
        if (!workflow_channel_cooldown_take(root, name, now_ms(), cooldown)) continue;
        started.push_back(name);
        runtime().blocking().submit([root, name, text, from] { (void)workflow_channel_trigger(root, name, text, from); });
    }
    return started;
}

void workflow_triggers_install() {
    session::idle_workflow_slot_set([](const std::string& directory, const std::string& session_id) {
        (void)workflow_idle_trigger(directory, session_id);
    });
}

}  // namespace tarn::issue
