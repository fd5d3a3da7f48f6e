/*
 * Turns one app-server event at a time into Claude stream-json rows, chosen by the event's `type`.
 * Streamed deltas gather in the caller's decoder state; the whole message that follows them, or
 * the end of the turn, empties it and writes what has not gone out yet. Tool begin and end events
 * become a tool_use row and a tool_result row tied by call id. Events must come in the order they
 * were received, since emitted pieces are matched against the message by position.
 */
#include "session/codex/decode.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::session {

namespace {

// Null means that `j` is no object or lacks the key; a key holding JSON null gives a pointer to
// that null, so callers still test the type. The pointer leads into `j` and must not outlive it.
const Json* codex_member(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// A missing member becomes an explicit null, so the row keeps its key: an end event without
// `exit_code` gives `"exitCode": null`.
Json codex_member_or_null(const Json& j, const char* key) {
    const Json* v = codex_member(j, key);
    return v ? *v : Json(nullptr);
}

std::string codex_string_or_empty(const Json& j, const char* key) {
    const Json* v = codex_member(j, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json codex_assistant_row(const CodexDecoderState& st, Json block) {
    Json message = Json::object();
    message["role"] = "assistant";
    message["model"] = st.model_label;
    message["content"] = Json::array({std::move(block)});
    Json row = Json::object();
    row["type"] = "assistant";
    row["message"] = std::move(message);
    return row;
}

Json codex_text_block(const char* type, std::string text) {
    Json b = Json::object();
    b["type"] = type;
    b[type] = std::move(text);
    return b;
}

Json codex_tool_use_row(const CodexDecoderState& st, const Json& event, std::string name, Json input) {
    Json b = Json::object();
    b["type"] = "tool_use";
    b["id"] = codex_call_id(codex_member(event, "call_id"));
    b["name"] = std::move(name);
    b["input"] = std::move(input);
    return codex_assistant_row(st, std::move(b));
}

Json codex_tool_result_row(const Json& event, const Json& content) {
    Json result = Json::object();
    result["type"] = "tool_result";
    result["tool_use_id"] = codex_call_id(codex_member(event, "call_id"));
    // The result travels as JSON text inside a string, not as a nested object.
    result["content"] = json_compact(content);
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = Json::array({std::move(result)});
    Json row = Json::object();
    row["type"] = "user";
    row["message"] = std::move(message);
    return row;
}

// Takes a string or an argument array. Arguments are joined by spaces without quoting, so ["bash",
// "-lc", "ls -l"] reads `bash -lc ls -l`: text for a reader, which cannot be split back into the
// same arguments.
std::string codex_command_text(const Json& event) {
    const Json* c = codex_member(event, "command");
    if (!c) return {};
    if (c->is_string()) return c->get<std::string>();
    if (!c->is_array()) return {};
    std::string out;
    for (const auto& part : *c) {
        if (!part.is_string()) continue;
        if (!out.empty()) out += ' ';
        out += part.get_ref<const std::string&>();
    }
    return out;
}

}  // namespace

// Begin and end events both take their id through here, so 7 in one and "7" in the other still
// pair up.
std::string codex_call_id(const Json* v) {
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return v->dump();
    return {};
}

std::string json_strings_concat(const Json& arr) {
    std::string out;
    if (!arr.is_array()) return out;
    for (const auto& e : arr)
        if (e.is_string()) out += e.get_ref<const std::string&>();
    return out;
}

std::string codex_event_text(const Json& event) {
    // The type decides, not the content: an empty `message` string wins over a filled `text`, and
    // an empty `content` array returns "" without a look at `delta`.
    if (const Json* m = codex_member(event, "message"); m && m->is_string()) return m->get<std::string>();
    if (const Json* t = codex_member(event, "text"); t && t->is_string()) return t->get<std::string>();
    if (const Json* c = codex_member(event, "content"); c && c->is_array()) {
        std::string out;
        for (const auto& e : *c) out += codex_string_or_empty(e, "text");
        return out;
    }
    if (const Json* d = codex_member(event, "delta")) {
        if (d->is_string()) return d->get<std::string>();
        if (d->is_object()) return codex_string_or_empty(*d, "text");
    }
    return {};
}

namespace {

// Emits held text while it is longer than the cap, each piece cut at a character boundary.
void codex_pending_spill(CodexDecoderState& st, std::vector<Json>& rows) {
    // A UTF-8 character has at most 4 bytes, so with a cap of at least 4 the step back finds a
    // character's start before it reaches 0. With cap 4 and "abc€" (6 bytes), byte 4 is inside the
    // euro sign, the cut moves to 3, "abc" goes out and 3 bytes stay held.
    const size_t cap = std::max<size_t>(st.pending_cap, 4);
    while (st.pending_text.size() > cap) {
        size_t cut = cap;
        while (cut > 0 && (static_cast<unsigned char>(st.pending_text[cut]) & 0xC0) == 0x80) --cut;
        // Reached when bytes 1 to cap are all continuation bytes, which valid UTF-8 never has. A
        // cut of 0 would remove nothing and loop forever.
        if (cut == 0) cut = cap;
        std::string piece = st.pending_text.substr(0, cut);
        st.pending_text.erase(0, cut);
        // Must come before the next line, which moves `piece` away.
        st.emitted.emplace_back(piece.size(), std::hash<std::string_view>{}(piece));
        rows.push_back(codex_assistant_row(st, codex_text_block("text", std::move(piece))));
    }
}

// How much of `text` the emitted pieces already wrote: all of them when they are its beginning,
// else nothing.
size_t codex_emitted_prefix(const CodexDecoderState& st, std::string_view text) {
    // With emitted pieces of 4 and 3 bytes, a 10-byte message that begins with both gives 7, and
    // the caller writes the last 3. If either hash differs, or the message is shorter than 7, it
    // gives 0 and the message is written whole.
    size_t at = 0;
    for (const auto& [len, hash] : st.emitted) {
        if (at + len > text.size() || std::hash<std::string_view>{}(text.substr(at, len)) != hash) return 0;
        at += len;
    }
    return at;
}

}  // namespace

std::vector<Json> codex_event_to_transcript(CodexDecoderState& st, const Json& event) {
    const Json* type_v = codex_member(event, "type");
    if (!type_v || !type_v->is_string()) return {};
    const std::string& type = type_v->get_ref<const std::string&>();
    std::vector<Json> rows;
    if (type == "agent_message_delta") {
        if (const Json* d = codex_member(event, "delta"); d && d->is_string()) {
            st.pending_text += d->get_ref<const std::string&>();
            codex_pending_spill(st, rows);
        }
    } else if (type == "agent_message") {
        std::string text = codex_event_text(event);
        // The message repeats its deltas, so the held text is dropped, not written: "Hel" and "lo"
        // followed by "Hello" give one row. The pieces have to be compared before they are cleared
        // below.
        text.erase(0, codex_emitted_prefix(st, text));
        st.pending_text.clear();
        st.emitted.clear();
        if (!text.empty()) rows.push_back(codex_assistant_row(st, codex_text_block("text", std::move(text))));
    } else if (type == "agent_reasoning") {
        const Json* t = codex_member(event, "text");
        std::string text = t && t->is_string() ? t->get<std::string>() : codex_event_text(event);
        if (!text.empty()) rows.push_back(codex_assistant_row(st, codex_text_block("thinking", std::move(text))));
    } else if (type == "exec_command_begin") {
        Json input = Json::object();
        input["command"] = codex_command_text(event);
        input["cwd"] = codex_member_or_null(event, "cwd");
        rows.push_back(codex_tool_use_row(st, event, "CodexBash", std::move(input)));
    } else if (type == "exec_command_end") {
        Json content = Json::object();
        content["exitCode"] = codex_member_or_null(event, "exit_code");
        content["stdout"] = codex_string_or_empty(event, "stdout");
        content["stderr"] = codex_string_or_empty(event, "stderr");
        rows.push_back(codex_tool_result_row(event, content));
    } else if (type == "patch_apply_begin") {
        Json input = Json::object();
        input["changes"] = codex_member_or_null(event, "changes");
        rows.push_back(codex_tool_use_row(st, event, "CodexPatch", std::move(input)));
    } else if (type == "patch_apply_end") {
        Json content = Json::object();
        content["applied"] = codex_member_or_null(event, "applied");
        content["error"] = codex_member_or_null(event, "error");
        rows.push_back(codex_tool_result_row(event, content));
    } else if (type == "mcp_tool_call_begin") {
        const Json* tool = codex_member(event, "tool");
        Json input = Json::object();
        input["server"] = codex_member_or_null(event, "server");
        input["arguments"] = codex_member_or_null(event, "arguments");
        // The tool's own name is the row's name; its server appears in the input alone, which is
        // where equally named tools of two servers differ.
        rows.push_back(codex_tool_use_row(st, event, tool && tool->is_string() ? tool->get<std::string>() : "CodexMcpTool",
                                          std::move(input)));
    } else if (type == "mcp_tool_call_end") {
        Json content = Json::object();
        content["result"] = codex_member_or_null(event, "result");
        content["error"] = codex_member_or_null(event, "error");
        rows.push_back(codex_tool_result_row(event, content));
    }
    return rows;
}

std::vector<Json> codex_turn_end_rows(CodexDecoderState& st, CodexTurnOutcome outcome, const std::string& failure) {
    std::vector<Json> rows;
    // Text is still held here when no whole message followed its deltas, as in a turn cut short.
    // It goes before the result row, which closes the turn, and the exchange leaves the state
    // empty for the next one.
    if (!st.pending_text.empty())
        rows.push_back(codex_assistant_row(st, codex_text_block("text", std::exchange(st.pending_text, {}))));
    // Pieces left over would be matched against the next turn's first message and could cut off
    // its beginning.
    st.emitted.clear();
    Json r = Json::object();
    r["type"] = "result";
    switch (outcome) {
        case CodexTurnOutcome::completed:
            r["subtype"] = "success";
            r["is_error"] = false;
            break;
        case CodexTurnOutcome::aborted:
            r["subtype"] = "turn_aborted";
            r["is_error"] = true;
            break;
        case CodexTurnOutcome::failed:
            r["subtype"] = "error_during_execution";
            r["is_error"] = true;
            r["result"] = failure;
            break;
    }
    rows.push_back(std::move(r));
    return rows;
}

std::optional<std::string> codex_turn_failure_text(const Json& holder) {
    constexpr std::string_view kUndescribed = "the model runtime ended this turn with an error it did not describe";
    const Json* e = codex_member(holder, "error");
    // An `error` of null counts as no error. Otherwise some text is returned: " quota " gives
    // "quota", a blank string gives the fixed sentence, and an object without a usable `message`
    // gives that sentence followed by the object itself.
    if (!e || e->is_null()) return std::nullopt;
    if (e->is_string()) {
        std::string t(trim(e->get_ref<const std::string&>()));
        return t.empty() ? std::string(kUndescribed) : t;
    }
    if (const Json* m = codex_member(*e, "message"); m && m->is_string() && !trim(m->get_ref<const std::string&>()).empty())
        return std::string(trim(m->get_ref<const std::string&>()));
    return fmt::format("{}: {}", kUndescribed, json_compact(*e));
}

}  // namespace tarn::session
