#include "session/claude/transcript.hpp"

#include <fmt/format.h>

#include "base/jsonfast.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "session/claude/overflow.hpp"

namespace tarn::session {

std::optional<std::string> claude_line_text(const Json& line) {
    const Json* message = json_obj(line, "message");
    if (!message) return std::nullopt;
    auto it = message->find("content");
    if (it == message->end()) return std::nullopt;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (trim(s).empty()) return std::nullopt;
        return s;
    }
    if (!it->is_array()) return std::nullopt;
    std::string text;
    bool any = false;
    for (const Json& part : *it) {
        if (!part.is_object() || json_str(part, "type") != "text") continue;
        auto t = json_str(part, "text");
        if (!t || trim(*t).empty()) continue;
        if (any) text += "\n";
        text += *t;
        any = true;
    }
    if (!any) return std::nullopt;
    return text;
}

bool claude_line_is_user_turn(const Json& line) {
    if (!line.is_object() || json_str(line, "type") != "user" || json_bool(line, "isSidechain") == true) return false;
    return claude_line_text(line).has_value();
}

Json claude_transcript_turns(std::string_view text) {
    Json turns = Json::array();
    uint64_t users = 0, agents = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view line = trim(raw);
        if (line.empty()) continue;
        auto read = json_parse_mended(line);
        if (!read || !read->is_object() || json_bool(*read, "isSidechain") == true) continue;
        Json& rec = *read;
        const auto type = json_str(rec, "type");
        const char* role = type == "user" ? "user" : type == "assistant" ? "agent" : nullptr;
        if (!role) continue;
        auto said = claude_line_text(rec);
        if (!said) continue;
        (*role == 'u' ? users : agents)++;
        Json at = nullptr;
        if (auto it = rec.find("timestamp"); it != rec.end() && it->is_string()) at = *it;
        turns.push_back(Json{{"role", role}, {"text", std::move(*said)}, {"at", std::move(at)}});
    }
    const bool starts_with_user = !turns.empty() && turns.front()["role"] == "user";
    Json summary = {{"turns", turns.size()}, {"userTurns", users}, {"agentTurns", agents},
                    {"startsWithUser", starts_with_user}};
    return Json{{"turns", std::move(turns)}, {"summary", std::move(summary)}};
}

Json claude_transcript_history(const std::optional<std::filesystem::path>& projects, std::string_view workdir,
                               const Json& resume_id) {
    auto refuse = [](std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}; };
    if (!projects) return refuse("no Claude projects root on this machine");
    if (!resume_id.is_string() || resume_id.get_ref<const std::string&>().empty())
        return refuse("this session has no claudeResumeId — nothing identifies its transcript");
    const auto& id = resume_id.get_ref<const std::string&>();
    // The id comes from agent output or the shared document: the lookup refuses one that is not a
    // plain file name, so a crafted id reads nothing outside the projects folder.
    auto path = claude_transcript_find(*projects, workdir, id);
    if (!path) return refuse(fmt::format("no transcript file for {} under {}", id, projects->string()));
    auto text = plat::read_private_file(*path);
    if (!text || !*text)
        return refuse(fmt::format("{}: {}", path->string(),
                                  text ? std::string("No such file or directory") : text.error().message));
    Json out = claude_transcript_turns(**text);
    Json reply = {{"ok", true}};
    reply["turns"] = std::move(out["turns"]);
    reply["summary"] = std::move(out["summary"]);
    return reply;
}

}  // namespace tarn::session
