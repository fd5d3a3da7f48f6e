/*
 * Answers a permission request by trying the session's open questions first and falling back to a
 * Pi extension dialog with the same id. An answered question is delivered to the agent as a line,
 * and the reply tells the caller whether it arrived.
 */
#include "session/turn/permission.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "session/pi/start.hpp"
#include "session/turn/askuser.hpp"

namespace tarn::session {

asio::awaitable<Result<Json>> session_permission(ManagerHandle m, std::string session_id, Json kwargs) {
    auto id = json_str(kwargs, "id");
    if (!id) co_return fail("permission requires {id}");
    // Anything but a literal true counts as refused, and the answers and response are then
    // ignored.
    const bool approved = json_bool(kwargs, "approved") == true;
    std::optional<Json> answers;
    std::optional<std::string> response;
    if (approved) {
        if (const Json* a = json_obj(kwargs, "answers")) answers = *a;
        response = json_str(kwargs, "response");
    }

    Json reply = Json::object();
    auto outcome = ask_answer_open(*m, session_id, *id, answers, response);
    if (!outcome) {
        // No open question has the id: a Pi extension dialog may still be waiting on it.
        reply["answered"] = pi_permission_answer(*m, session_id, *id, approved, answers, response);
        co_return reply;
    }
    const bool delivered = co_await ask_deliver(m, session_id, std::move(outcome->line));
    // Runs before the delivery result is looked at, so it happens for an undelivered answer too.
    co_await ask_user_question(m, session_id);
    if (!delivered) {
        reply["answered"] = false;
        reply["detail"] = "the agent is no longer running, so the answer could not be delivered";
        co_return reply;
    }
    log_line(fmt::format("[tarnkit:ask] {}: {} {} — the agent's turn continues", session_id, outcome->id,
                         outcome->answered ? "answered" : "skipped by the user"));
    reply["answered"] = true;
    // False when the question was skipped: `answered` says the line arrived, this says whether it
    // held an answer.
    reply["carriedAnswer"] = outcome->answered;
    co_return reply;
}

}  // namespace tarn::session
