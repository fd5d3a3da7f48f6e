/*
 * Judges from local evidence whether a session is still active. session_activity_verdict collects
 * the evidence into a report and settles on one word; activity_verdict_code takes a report and
 * walks the same kind of ladder over its fields, without reading the word, to add a hold judgement
 * and a reason number. In both, the first matching row decides, so the order of the tests is part
 * of the result.
 */
#include "session/life/verdict.hpp"

#include "platform/proctable.hpp"
#include "session/activity.hpp"
#include "session/manager.hpp"

namespace tarn::session {

boost::asio::awaitable<std::vector<std::string>> TerminalRegistry::take_and_kill_for_session(std::string) const {
    co_return std::vector<std::string>{};
}

std::string_view verdict_word(Verdict v) {
    switch (v) {
    case Verdict::working: return "working";
    case Verdict::idle: return "idle";
    case Verdict::unknown: break;
    }
    return "unknown";
}

bool pid_alive(int64_t pid) { return plat::process_alive(pid); }

ActivityReport session_activity_verdict(const SessionManager& m, const std::string& id, Tri lifecycle_running) {
    ActivityReport r;
    r.lifecycleRunning = lifecycle_running;
    r.tracked = activity_has(id);
    auto pid = agent_pid_get(m.tables, id);
    r.midTurn = activity_mid_turn(id);
    if (!id.empty()) {
        auto [processes, terminals] = session_manager_work_sources(m);
        // Either source may be null and then counts as having no work; the terminals are asked
        // only when no process was found.
        r.liveWork = (processes && processes->running_for_session(id)) ||
                     (terminals && terminals->live_terminal_for(id));
    }
    // A no needs both a tracked entry and a recorded pid; lacking either, the probe stays unknown.
    r.agentProbe = r.tracked && pid ? Tri::no : Tri::unknown;
    // The ladder below does not read this. activity_verdict_code does, to tell an untracked
    // session with a living agent from one without.
    r.agentAlive = !pid ? Tri::unknown : pid_alive(*pid) ? Tri::yes : Tri::no;

    // Example: a tracked session between turns with lifecycle yes is working when its pid is
    // known, but unknown when no pid is recorded, since the probe row comes first.
    if (r.liveWork) r.verdict = Verdict::working;
    else if (!r.tracked) r.verdict = Verdict::idle;
    else if (r.midTurn) r.verdict = Verdict::working;
    else if (r.agentProbe == Tri::unknown) r.verdict = Verdict::unknown;
    else if (lifecycle_running == Tri::unknown) r.verdict = Verdict::unknown;
    else if (lifecycle_running == Tri::yes) r.verdict = Verdict::working;
    else r.verdict = Verdict::idle;
    return r;
}

}  // namespace tarn::session

namespace tarn::session {

VerdictCode activity_verdict_code(const ActivityReport& r) {
    const bool live = r.liveWork;
    // Live work clears the reason but never alters the hold: an idle tracked session that owns a
    // running terminal gives working, idle, 0.
    auto code = [live](Verdict activity, Verdict hold, uint8_t reason) {
        return VerdictCode{activity, hold, live ? uint8_t(0) : reason};
    };
    // Rows whose activity is working whatever the live work.
    const Verdict idle_or_live = live ? Verdict::working : Verdict::idle;
    const Verdict unknown_or_live = live ? Verdict::working : Verdict::unknown;
    if (!r.tracked) {
        // The agent's process outlived its activity entry, so the hold is unknown although the
        // activity itself reads idle.
        if (r.agentAlive == Tri::yes) return code(idle_or_live, Verdict::unknown, 8);
        return code(idle_or_live, Verdict::idle, 1);
    }
    if (r.midTurn) return code(Verdict::working, Verdict::working, 2);
    if (r.agentProbe == Tri::unknown) return code(unknown_or_live, Verdict::unknown, 4);
    if (r.agentProbe == Tri::yes) return code(Verdict::working, Verdict::working, 3);
    if (r.lifecycleRunning == Tri::unknown) return code(unknown_or_live, Verdict::unknown, 7);
    if (r.lifecycleRunning == Tri::yes) return code(Verdict::working, Verdict::working, 5);
    return code(idle_or_live, Verdict::idle, 6);
}

Tri agent_live_child(bool pid_known) { return pid_known ? Tri::no : Tri::unknown; }

}  // namespace tarn::session
