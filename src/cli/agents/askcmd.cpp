/*
 * Sends one question to the workspace's manager session and prints the reply. The words are
 * checked and joined locally before any remote step. Credentials and workspace then lead to the
 * machine roster, the roster to the machine holding the session, and that machine to the sent
 * turn, whose sequence number is passed to the wait for an answer. Each step needs the result of
 * the one before it, and a failure ends the command there.
 */
#include "cli/agents/askcmd.hpp"

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"
#include "remote/transcript.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kDefaultWaitSecs = 180;
constexpr std::string_view kAskUsage = "usage: tarn ask \"<anything>\"";

constexpr std::string_view kAskHelp = R"TXT(tarn ask "<anything>" — put it to this workspace's manager agent, and print the answer.

  tarn ask "what is running right now?"
  tarn ask "restart the session that has been stuck since this morning"
  tarn ask "why did the last deploy not take?"

The manager is an ordinary agent session of this workspace, with a shell and the same credential
as you: it can do anything the app can do, which is why this one verb exists instead of a flag for
every screen. Talk to it in the app under the same name, or read it with
`tarn session messages workspace-manager`.

  --no-wait          send and return immediately; read the reply later
  --timeout <secs>   how long to wait for the answer (default 180)
  --json             print {reply, sessionId, seq} instead of bare text
)TXT";

Result<void> ask_out(std::string_view text) { return plat::write_standard_output(text); }

// `reply` is present in both cases, as null when there is no text, so a script can read the same
// three members whether or not it waited.
std::string answer_json(uint64_t seq, const std::optional<std::string>& reply) {
    Json out = Json::object();
    out["sessionId"] = kManagerSessionId;
    out["seq"] = seq;
    out["reply"] = reply ? Json(*reply) : Json(nullptr);
    return json_compact(out) + "\n";
}

}  // namespace

std::string_view ask_help_text() { return kAskHelp; }

// An absent, unparsable or zero value falls back to the default without an error: "90" gives 90,
// while "0" and "5m" both give 180.
uint64_t ask_timeout_secs(const std::optional<std::string>& flag) {
    if (!flag) return kDefaultWaitSecs;
    auto secs = parse_u64_decimal(*flag);
    return secs && *secs > 0 ? *secs : kDefaultWaitSecs;
}

asio::awaitable<Result<void>> ask_command(std::vector<std::string> words) {
    const ParsedArgs parsed = parse_cli_args(words);
    if (args_have_help_flag(words)) co_return ask_out(kAskHelp);
    if (parsed.positionals.empty()) {
        // Without a question the help is printed and the command still fails with the usage line.
        // If the printing itself fails, that error is returned instead.
        if (auto shown = ask_out(kAskHelp); !shown) co_return shown;
        co_return fail(std::string(kAskUsage));
    }
    // Positionals are joined by single spaces, so an unquoted `tarn ask what is running` sends the
    // same text as the quoted form.
    std::string question;
    for (const std::string& word : parsed.positionals) {
        if (!question.empty()) question += ' ';
        question += word;
    }
    // A quoted blank such as `" "` counts as a positional and passes the earlier test, so it is
    // caught here before anything is sent.
    if (trim(question).empty()) co_return fail(std::string(kAskUsage));
    const bool json = args_has_flag(parsed.flags, "json");
    const bool no_wait = args_has_flag(parsed.flags, "no-wait");
    const uint64_t wait_secs = ask_timeout_secs(args_value_of(parsed.flags, "timeout"));

    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto roster = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    const std::string sid(kManagerSessionId);
    // The roster is moved into this call and must not be used after it.
    auto machine = co_await remote::locate_session_machine(cw->creds, cw->workspace, std::move(*roster), sid);
    if (!machine)
        co_return failf("this workspace has no manager agent yet ({}).\nIt is created automatically by the cloud "
                        "host, usually within a minute of the workspace first being used — try again shortly. If it "
                        "never appears, `tarn fleet` shows whether the cloud host is reachable at all.",
                        machine.error().message);
    auto sent = co_await remote::send_chat_turn(cw->creds, cw->workspace, *machine, sid,
                                                remote::outbound_content(question));
    if (!sent) co_return fail(sent.error());
    // A caveat is only noted; the turn has been sent by now, so the command carries on.
    if (auto caveat = remote::delivery_caveat(sent->delivery)) remote::note_line(fmt::format("[ask] {}", *caveat));
    if (no_wait) {
        // Nothing has been waited for yet, so the JSON carries the sequence number and a null
        // reply.
        if (json) co_return ask_out(answer_json(sent->seq, std::nullopt));
        co_return ask_out(fmt::format("asked (seq {}) — `tarn session messages workspace-manager` for the answer\n",
                                      sent->seq));
    }
    auto reply = co_await remote::wait_for_reply(cw->creds, cw->workspace, sid, "ask", sent->seq,
                                                 std::chrono::seconds(wait_secs));
    // A failure here comes after the question was sent, so running the command again sends it a
    // second time.
    if (!reply) co_return fail(reply.error());
    if (json) co_return ask_out(answer_json(sent->seq, *reply));
    // The result wraps an optional: the first `*` reaches the optional, the second its text. JSON
    // was handled above, so a turn without text prints null there and produces the note only in
    // plain mode, where the command still succeeds.
    if (*reply) co_return ask_out(**reply + "\n");
    remote::note_line("the manager finished without text — `tarn session messages workspace-manager` has the turn");
    co_return Result<void>{};
}

}  // namespace tarn::cli
