/*
 * Converts pi's JSON events into rows, with a PiTurnState carrying what one event must leave for
 * the next. Tool results reach pi_tool_result_row by two routes, a finished message and a finished
 * execution, and the ids in `reported` let the first one through and silence the second. A failed
 * model call is held in `failed` instead of becoming a row, and a later assistant message
 * overwrites it. pi_settle_row turns what is left into the closing row and resets the per-turn
 * fields, so it has to run after the turn's other events.
 */
#include "session/pi/decode.hpp"

#include <utility>

namespace tarn::session {

namespace {

// The pointer refers into `j`, so it is valid only while `j` lives unchanged. A member that is
// present but JSON null gives a non-null pointer, and a `j` that is not an object gives nullptr
// rather than an exception.
const Json* pi_member(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> pi_text(const Json& j, const char* key) {
    const Json* v = pi_member(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool pi_true(const Json& j, const char* key) {
    const Json* v = pi_member(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

Json pi_text_block(std::string text) {
    Json b = Json::object();
    b["type"] = "text";
    b["text"] = std::move(text);
    return b;
}

// The error of an assistant message whose model call failed; none for any other message.
std::optional<std::string> pi_call_error(const Json& message) {
    // An absent stopReason is an empty optional, which also compares unequal to "error".
    if (pi_text(message, "stopReason") != "error") return std::nullopt;
    auto err = pi_text(message, "errorMessage");
    return err && !err->empty() ? *err : std::string("the model call failed without a message");
}

}  // namespace

Json pi_assistant_row(const std::string& model, Json block) {
    Json msg = Json::object();
    msg["role"] = "assistant";
    msg["model"] = model;
    msg["content"] = Json::array({std::move(block)});
    Json row = Json::object();
    row["type"] = "assistant";
    row["message"] = std::move(msg);
    return row;
}

std::optional<std::string> pi_content_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string out;
        // Parts are joined with no separator and parts without text are skipped: ["a",
        // {"text":"b"}, {"n":1}] gives "ab".
        for (const auto& part : value)
            if (auto t = pi_content_text(part)) out += *t;
        if (out.empty()) return std::nullopt;
        return out;
    }
    if (value.is_object()) return pi_text(value, "text");
    return std::nullopt;
}

std::vector<Json> pi_tool_result_row(PiTurnState& st, const std::string& id, const Json& value, bool is_error) {
    // Marks the id as reported and tests it in one step. Whichever report comes first supplies the
    // text; the later one is dropped even if it differs.
    if (!st.reported.insert(id).second) return {};
    const Json* inner = pi_member(value, "content");
    // Callers pass either an object wrapping `content` or the content itself; both end up as the
    // same value here.
    const Json& c = inner ? *inner : value;
    std::string text;
    if (auto t = pi_content_text(c)) text = std::move(*t);
    else if (!c.is_null()) text = json_compact(c);
    // The block has no error flag of its own, so failure is shown in its text: "not found" becomes
    // the string {"error":"not found"}.
    if (is_error) {
        Json wrapped = Json::object();
        wrapped["error"] = text;
        text = json_compact(wrapped);
    }
    Json block = Json::object();
    block["type"] = "tool_result";
    block["tool_use_id"] = id;
    block["content"] = std::move(text);
    Json msg = Json::object();
    msg["role"] = "user";
    msg["content"] = Json::array({std::move(block)});
    Json row = Json::object();
    row["type"] = "user";
    row["message"] = std::move(msg);
    return {std::move(row)};
}

std::vector<Json> pi_message_end_rows(PiTurnState& st, const Json& event) {
    const Json* m = pi_member(event, "message");
    if (!m || !m->is_object()) return {};
    const auto role = pi_text(*m, "role");
    if (role == "toolResult") {
        auto id = pi_text(*m, "toolCallId");
        if (!id) return {};
        const Json* content = pi_member(*m, "content");
        return pi_tool_result_row(st, *id, content ? *content : Json(nullptr), pi_true(*m, "isError"));
    }
    if (role != "assistant") return {};
    if (auto model = pi_text(*m, "model"); model && !model->empty()) st.model = *model;
    // Assigned for every assistant message, so one that succeeds clears the error of an earlier
    // attempt.
    st.failed = pi_call_error(*m);
    // Any partial content of the failed message is dropped with it.
    if (st.failed) return {};
    std::vector<Json> rows;
    if (const Json* content = pi_member(*m, "content"); content && content->is_array()) {
        for (const auto& block : *content) {
            const auto kind = pi_text(block, "type");
            if (kind == "text") {
                auto text = pi_text(block, "text");
                if (text && !text->empty()) rows.push_back(pi_assistant_row(st.model, pi_text_block(*text)));
            } else if (kind == "thinking") {
                std::optional<std::string> text;
                // The first key holding a string wins, even an empty one, which then gives no row.
                for (const char* key : {"thinking", "text", "content"})
                    if ((text = pi_text(block, key))) break;
                if (text && !text->empty()) {
                    Json b = Json::object();
                    b["type"] = "thinking";
                    b["thinking"] = *text;
                    rows.push_back(pi_assistant_row(st.model, std::move(b)));
                }
            } else if (kind == "toolCall") {
                Json b = Json::object();
                b["type"] = "tool_use";
                b["id"] = pi_text(block, "id").value_or("");
                b["name"] = pi_text(block, "name").value_or("unknown");
                const Json* args = pi_member(block, "arguments");
                b["input"] = args ? *args : Json::object();
                rows.push_back(pi_assistant_row(st.model, std::move(b)));
            }
        }
    }
    // Reached when stopReason is not "error" yet the message produced nothing to show. The text
    // becomes an ordinary assistant row and `failed` stays empty, so the turn can still end as
    // "success".
    if (rows.empty())
        if (auto err = pi_text(*m, "errorMessage"); err && !err->empty())
            rows.push_back(pi_assistant_row(st.model, pi_text_block("pi error: " + *err)));
    return rows;
}

std::vector<Json> pi_tool_execution_rows(PiTurnState& st, const Json& event) {
    auto id = pi_text(event, "toolCallId");
    if (!id) return {};
    const Json* result = pi_member(event, "result");
    return pi_tool_result_row(st, *id, result ? *result : Json(nullptr), pi_true(event, "isError"));
}

void pi_agent_end_read(PiTurnState& st, const Json& event) {
    const Json* messages = pi_member(event, "messages");
    if (!messages || !messages->is_array()) return;
    // Searches from the end because only the last assistant message decides. With none in the
    // list, `failed` keeps its earlier value.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it)
        if (pi_text(*it, "role") == "assistant") {
            st.failed = pi_call_error(*it);
            return;
        }
}

Json pi_settle_row(PiTurnState& st, bool aborted) {
    // Takes the error out while emptying the field, so it cannot leak into the next turn. `model`
    // is not reset and carries over.
    std::optional<std::string> failed = std::exchange(st.failed, std::nullopt);
    st.reported.clear();
    st.run = PiRun::idle;
    st.fence.clear();
    Json row = Json::object();
    row["type"] = "result";
    // An abort takes precedence over a kept error, whose text is then discarded.
    if (failed && !aborted) {
        row["subtype"] = "error_during_execution";
        row["is_error"] = true;
        row["result"] = "pi error: " + *failed;
        return row;
    }
    row["subtype"] = aborted ? "turn_aborted" : "success";
    row["is_error"] = aborted;
    return row;
}

std::optional<Json> pi_model_entry(const Json& model) {
    auto id = pi_text(model, "id");
    if (!id) return std::nullopt;
    auto provider = pi_text(model, "provider");
    Json e = Json::object();
    // Provider "acme" with id "m1" gives "acme/m1"; without a provider the code is just "m1".
    e["code"] = provider && !provider->empty() ? *provider + "/" + *id : *id;
    e["value"] = pi_text(model, "name").value_or(*id);
    e["description"] = provider.value_or("");
    return e;
}

}  // namespace tarn::session
