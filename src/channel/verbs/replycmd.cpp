/*
 * Takes one reply from the command line to the release and reports what became of it. The channel
 * is settled first, then the call id, the text and the call's recorded caller are checked in that
 * order, and a failure at one of these steps ends the command with nothing handed on. Files are
 * declared just before the request is filled in. From there chanrelease_release decides, and its
 * outcome becomes either a printed report or an error, so passing the local checks alone does not
 * make the command succeed.
 */
#include "channel/verbs/replycmd.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "channel/review/declare.hpp"
#include "channel/calls/release.hpp"
#include "channel/store.hpp"
#include "channel/calls/window.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

Result<void> write_text(std::string_view text) {
    if (auto w = plat::write_standard_output(text); !w)
        return std::unexpected(w.error().context("could not write to standard output"));
    return {};
}

// In JSON an attachment has the four keys id, name, bytes and sha256, with null where the release
// gave no value, so a consumer can count on the keys being present. The text form falls back to an
// empty string or 0 instead.
std::string released_report(const ReleaseReleased& r, const std::string& id, const std::string& call,
                            const std::string& to, bool json) {
    if (json) {
        Json attachments = Json::array();
        for (const Json& a : r.attachments) {
            Json o = Json::object();
            for (const char* k : {"id", "name", "bytes", "sha256"}) o[k] = a.contains(k) ? a[k] : Json();
            attachments.push_back(std::move(o));
        }
        Json out = Json::object();
        out["ok"] = true;
        out["channel"] = id;
        out["callId"] = call;
        out["seq"] = r.seq;
        out["to"] = to;
        out["truncated"] = r.truncated;
        out["attachments"] = std::move(attachments);
        return out.dump(2) + "\n";
    }
    std::string text = fmt::format("replied on {} (call {}, reply #{}) → {}\n", id, call, r.seq, to);
    for (const Json& a : r.attachments)
        text += fmt::format("  attached {} ({} bytes) as {}\n", json_str(a, "name").value_or(""),
                            json_u64(a, "bytes").value_or(0), json_str(a, "id").value_or(""));
    if (r.truncated) text += fmt::format("note: truncated to {} chars\n", kReleasedTextChars);
    return text;
}

}  // namespace

asio::awaitable<Result<void>> channel_reply_command(ParsedArgs args, std::vector<std::string> raw,
                                                    ChannelContext context) {
    std::optional<std::string_view> word;
    if (args.positionals.size() > 1) word = args.positionals[1];
    auto record = chancli_resolve_channel(context.folder, word);
    if (!record) co_return std::unexpected(record.error());
    const std::string id = json_str(*record, "id").value_or("");

    const std::string call = args_value_of(args.flags, "call").value_or("");
    if (call.empty())
        co_return fail(std::string("missing --call <call-id> — it is the `call` attribute of the <tarnkit-message "
                                   "kind=") +
                       "\"channel\"" +
                       "> you are answering. Without it the reply has no caller to go to.");

    // A text given by flag wins and the positional words after the channel are then ignored.
    // Otherwise `reply ch hello there` is read from index 2 and joined with single spaces to
    // "hello there".
    auto flagged = chancli_text_or_file_flag(args.flags, "message");
    if (!flagged) co_return std::unexpected(flagged.error());
    std::string text;
    if (*flagged) {
        text = std::move(**flagged);
    } else {
        for (size_t i = 2; i < args.positionals.size(); ++i) {
            if (i > 2) text += ' ';
            text += args.positionals[i];
        }
    }
    // The trimming is for this test alone; the text handed to the release keeps its surrounding
    // whitespace.
    if (trim_unicode(text).empty()) co_return fail("empty reply — pass the text as an argument, or --message-file <path>");

    // The daemon hands a call to its session before it records the call, so on a busy machine the
    // answer can come first. A call not yet in the window is looked for again, every 100 ms for up
    // to 20 s, before the reply is refused.
    const std::filesystem::path store_dir = chan_store_at(context.folder).dir;
    // The value found is the call's caller and later becomes the reply's recipient, so the address
    // comes from the recorded call and not from the command line.
    auto to = chan_call_from(store_dir, id, call);
    for (int tries = 0; !to && tries < 200; ++tries) {
        co_await sleep_for(std::chrono::milliseconds(100));
        to = chan_call_from(store_dir, id, call);
    }
    if (!to)
        co_return failf("call '{}' is not a recorded call on channel {} — check the `call` attribute of the message "
                        "you are answering (`tarn channel show {}` lists recent calls).",
                        call, id, id);

    // Read after the wait, which can last 20 s, so the request does not carry the time the command
    // started.
    const uint64_t now = now_ms();
    const std::vector<std::string> files = chancli_repeated_flag_values(raw, "file");
    const std::string note = args_value_of(args.flags, "file-note").value_or("attached to this reply");

    ReleaseRequest req;
    if (!files.empty()) {
        // This needs the record, so it has to come before the record is moved into the request.
        // One failed declaration stops the whole reply, text included.
        auto declared = chan_declare_files(*record, files, note);
        if (!declared) co_return failf("nothing was sent: {}", declared.error().message);
        // The daemon serves the downloads, so the grant keeps a path that does not depend on where
        // this command ran.
        for (auto& [d, path] : *declared) {
            std::error_code ec;
            std::filesystem::path stored = std::filesystem::absolute(path, ec);
            req.attachments.push_back(ReleaseAttachment{std::move(d), ec ? std::move(path) : std::move(stored)});
        }
    }
    req.proposer = context.session_id.value_or("");
    req.channel = std::move(*record);
    req.folder = context.folder;
    req.call_id = call;
    req.to = *to;
    req.text = std::move(text);
    req.now = now;

    // The request is consumed here. The report below relies on `id`, `call` and `to`, which were
    // copied into it or out of the record and are still valid.
    ReleaseOutcome outcome = co_await chanrelease_release(std::move(req));
    if (auto* released = std::get_if<ReleaseReleased>(&outcome)) {
        const bool json = args_has_flag(args.flags, "json");
        const std::string report = released_report(*released, id, call, *to, json);
        co_return write_text(json ? report : terminal_safe(report));
    }
    if (auto* held = std::get_if<ReleaseHeld>(&outcome)) co_return fail(held->message);
    if (auto* refused = std::get_if<ReleaseRefused>(&outcome)) co_return fail(refused->message);
    // The three other kinds have returned by now, so ReleaseFailed is what is left. A further kind
    // of outcome would need its own branch above, because std::get throws on a mismatch.
    co_return fail(std::get<ReleaseFailed>(outcome).message);
}

}  // namespace tarn::channel
