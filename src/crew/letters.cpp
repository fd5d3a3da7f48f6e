/*
 * Sends letters between crew sessions and reads another session's metadata. send_inbox passes the
 * body through brevity::clamp, which for a long letter to a lead cuts the text, calls spill to
 * save the whole of it, and writes the outcome into the notice. The letter goes out after that, so
 * a failed send can still leave a spilled file behind. A failed spill changes the notice and does
 * not stop the letter.
 */
#include "crew/letters.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "session/send/message.hpp"

namespace tarn::crew {

namespace brevity {

namespace {

// Lines as a reader counts them: a final line break does not start another line.
std::vector<std::string> lines_of(std::string_view body) {
    std::vector<std::string> out = split(body, '\n');
    // The size test means this pop cannot leave the list empty, which matters because clamp calls
    // back() on the result.
    if (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

}  // namespace

std::string full_text_sentence(const FullText& f) {
    if (f.written) return fmt::format("FULL TEXT: {}", f.where);
    return fmt::format("⚠ THE DROPPED TEXT IS GONE — it could not be written down ({}), so there is nothing to pull. "
                       "Ask the child to re-send it to the issue.",
                       f.where);
}

FullText spill(const std::filesystem::path& dir, std::string_view text) {
    if (dir.empty()) return {false, "the sender's directory is not recorded"};
    std::error_code ec;
    std::filesystem::path base = std::filesystem::absolute(dir, ec);
    // If no absolute path can be formed, the directory is used as given and the spill is still
    // tried.
    if (ec) base = dir;
    const std::filesystem::path crew = (base / ".claude" / "crew").lexically_normal();
    std::filesystem::create_directories(crew, ec);
    if (ec) return {false, fmt::format("could not create {}: {}", crew.string(), ec.message())};
    // Nothing spilled here may ever be committed; a failure to say so does not stop the spill.
    (void)plat::write_private_file_atomic(crew / ".gitignore", "*\n");
    // A false answer means the number is taken, so the next is tried; an error ends the search, as
    // another number would not cure it.
    for (int n = 1; n <= 9999; ++n) {
        std::filesystem::path path = crew / fmt::format("sent-{}.md", n);
        auto made = plat::publish_private_file(path, text);
        if (!made) return {false, fmt::format("could not write {}: {}", path.string(), made.error().message)};
        if (*made) return {true, path.string()};
    }
    // Letters past the last number share this one name.
    std::filesystem::path path = crew / "sent-overflow.md";
    if (auto w = plat::write_private_file_atomic(path, text); !w)
        return {false, fmt::format("could not write {}: {}", path.string(), w.error().message)};
    return {true, path.string()};
}

std::string clamp(std::string_view body, const std::filesystem::path& dir, Reach reach) {
    if (reach == Reach::ToChild) return std::string(body);
    std::vector<std::string> lines = lines_of(body);
    const size_t chars = utf8_length(body);
    // Both limits must hold: 21 short lines are clamped, and so is a single line of 1801
    // characters.
    if (lines.size() <= kMaxLines && chars <= kMaxChars) return std::string(body);

    // A closing tag on the last line is kept, so an envelope the letter opened is still closed.
    std::optional<std::string> trailer;
    if (std::string_view last = trim(lines.back());
        last.size() >= 3 && last.starts_with("</") && last.ends_with(">")) {
        // Taken off before the head is cut, so the tag is neither repeated in the head nor counted
        // as a dropped line.
        trailer = lines.back();
        lines.pop_back();
    }
    std::string head;
    for (size_t i = 0; i < lines.size() && i < kHeadLines; ++i) {
        if (i) head += '\n';
        head += lines[i];
    }
    head = std::string(utf8_prefix(head, kHeadChars));
    const size_t head_lines = lines_of(head).size();
    const size_t dropped_lines = lines.size() > head_lines ? lines.size() - head_lines : 0;
    const size_t kept = utf8_length(head) + (trailer ? utf8_length(*trailer) : 0);
    const size_t dropped_chars = chars > kept ? chars - kept : 0;

    // The whole body is spilled, head and closing tag included, so the file reads on its own.
    std::string out = fmt::format(
        "{}\n⚠ CLAMPED BY THE CREW REPORT PIPE (#1291): {} more line(s), {} more character(s) were NOT sent. A lead's "
        "context is one budget shared by every child, so a long report is paid once per child. {}",
        head, dropped_lines, dropped_chars, full_text_sentence(spill(dir, body)));
    if (trailer) {
        out += '\n';
        out += *trailer;
    }
    return out;
}

}  // namespace brevity

asio::awaitable<Result<void>> send_inbox(Credentials creds, std::string workspace, std::string machine,
                                         std::string from_id, std::string to_id, std::string body,
                                         std::string subject, std::string_view urgency, Reach reach) {
    // The sender's folder is where it runs: a child sends its reports from inside its worktree.
    remote::LetterFields f;
    f.message_id = session::random_id10();
    f.from_session = std::move(from_id);
    // Copied, because to_id itself is moved into the call below as the session to address.
    f.to = to_id;
    f.body = brevity::clamp(body, ".", reach);
    f.subject = std::move(subject);
    f.urgency = std::string(urgency);
    f.timestamp = now_ms();
    Json args = Json::object();
    args["message"] = remote::inbox_message_json(f);
    auto sent = co_await remote::session_rpc(std::move(creds), std::move(workspace), std::move(machine),
                                             std::move(to_id), "sendInboxMessage", std::move(args));
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

asio::awaitable<Json> get_meta(Credentials creds, std::string workspace, std::string machine,
                               std::string session_id) {
    auto answer = co_await remote::session_rpc(std::move(creds), std::move(workspace), std::move(machine),
                                               std::move(session_id), "getMetadata", Json::object());
    // A failed call looks the same to the caller as a session with no metadata.
    if (!answer) co_return Json::object();
    if (answer->is_object())
        if (auto m = answer->find("metadata"); m != answer->end()) co_return *m;
    co_return std::move(*answer);
}

}  // namespace tarn::crew
