/*
 * Answers an agent's control requests at once, so that its turn is not held up waiting for a
 * person. control_request_answer picks the ids and input out of the request, claude_control_allow
 * builds the reply line, and ask_deliver writes it to the session's feeder. For a question, a log
 * line and a warning notice then tell the user it was skipped.
 */
#include "session/askuser.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "session/feed.hpp"
#include "session/notices.hpp"

namespace tarn::session {

namespace {

constexpr std::string_view kAskUserTool = "AskUserQuestion";
constexpr std::string_view kQuestionSkippedNotice =
    "Question skipped — questions are not available in this build, so the agent was told to proceed as if it were "
    "skipped.";

}  // namespace

// Two layers: the outer "success" says the request was handled, and the inner "behavior" carries
// the decision. request_id is echoed to tie the reply to its request.
std::string claude_control_allow(std::string_view request_id, const Json& updated_input) {
    Json decision = Json::object();
    decision["behavior"] = "allow";
    decision["updatedInput"] = updated_input;
    Json response = Json::object();
    response["subtype"] = "success";
    response["request_id"] = request_id;
    response["response"] = std::move(decision);
    Json line = Json::object();
    line["type"] = "control_response";
    line["response"] = std::move(response);
    return json_compact(line);
}

asio::awaitable<bool> ask_deliver(ManagerHandle m, std::string session_id, std::string line) {
    auto feeder = m->tables.feeders.get(session_id);
    if (!feeder || !*feeder) {
        log_line(fmt::format("[tarnkit:ask] {}: no agent process to answer — the question it asked died with it",
                             session_id));
        co_return false;
    }
    auto written = co_await feed_write(std::move(*feeder), std::move(line));
    if (!written) {
        log_line(fmt::format("[tarnkit:ask] {}: the answer did not reach the agent ({}) — its turn cannot continue, "
                             "so the question is being abandoned rather than left pending",
                             session_id, written.error().message));
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> control_request_answer(ManagerHandle m, std::string session_id, Json request_line) {
    const std::string request_id = json_str(request_line, "request_id").value_or("");
    const Json* request = json_obj(request_line, "request");
    const std::string tool = request ? json_str(*request, "tool_name").value_or("") : "";
    // Without a tool_use_id the request's own id stands in, so the log line can still name the
    // question.
    std::string question_id = request ? json_str(*request, "tool_use_id").value_or(request_id) : request_id;
    Json input = Json::object();
    // The input goes back unchanged, so a question returns with no answers added; a missing input
    // becomes {}.
    if (const Json* given = request ? json_obj(*request, "input") : nullptr) input = *given;

    std::string allow = claude_control_allow(request_id, input);
    // Sent before the tool is looked at, so other tools' requests get a reply too and the agent
    // does not wait for the notice.
    co_await ask_deliver(m, session_id, std::move(allow));
    if (tool != kAskUserTool) co_return;
    log_line(fmt::format("[tarnkit:ask] {}: questions are not available in this build — {} was skipped", session_id,
                         question_id));
    co_await session_notice_post(m, session_id, std::string(kQuestionSkippedNotice), "warning");
}

// Questions are answered on arrival and none is kept here, so there is nothing to expire.
asio::awaitable<size_t> question_expired_notice(ManagerHandle, std::string, std::string) { co_return 0; }

}  // namespace tarn::session
