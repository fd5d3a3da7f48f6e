/*
 * Proposes or performs the sending of a message to sessions. manage_route has a router rank
 * candidates and route_plan decide whether the best one is addressed; manage_broadcast takes the
 * sessions a selector matches. Both express their choice as a RouteOutcome and a DeliveryPlan and
 * end in manage_deliver, the one place that sends, which either prints the proposal or delivers to
 * the targets in turn. Nothing is sent unless the plan says deliver, which both commands set only
 * when --send was given. The survey's failures travel beside the outcome, so that a proposal can
 * say that some machines were not seen.
 */
#include "workspace/manage/deliver.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/manager.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "session/send/message.hpp"
#include "workspace/manage/select.hpp"
#include "workspace/manage/survey.hpp"

namespace tarn::workspace {

namespace {

constexpr std::string_view kRouteUsage = "usage: tarn manage route \"<message>\" [--send] [--plane inbox|chat|issue]";
constexpr std::string_view kBroadcastUsage = "usage: tarn manage broadcast \"<message>\" --to \"<selector>\" [--send]";
constexpr std::string_view kBroadcastNeedsTo =
    "broadcast needs an explicit --to selector; there is deliberately no default.\n"
    "\n"
    "    tarn manage broadcast \"<message>\" --to \"project:mesh working\" [--send]\n"
    "\n"
    "Selectors: working, idle, hibernating, quiet, archived; project:, tag:, dir:, machine:, agent:, session:, "
    "match:, quiet-for:, active-within:";

std::string score_text(double score) {
    // Two decimals at most: 0.456 is shown as 0.46. A small negative score such as -0.001 rounds
    // to negative zero, which compares equal to 0 and is replaced by the plain one.
    double rounded = std::round(score * 100) / 100;
    if (rounded == 0) rounded = 0;  // no "-0"
    return fmt::format("{}", rounded);
}

std::string reasons_text(const RankedCandidate& c) {
    if (c.reasons.empty()) return "no stated reason";
    std::vector<std::string> details;
    for (const RouteReason& r : c.reasons) details.push_back(r.detail);
    return fmt::format("{}", fmt::join(details, "; "));
}

// The message: the word after the verb; later words are not part of it.
std::optional<std::string> message_of(const ParsedArgs& args) {
    if (args.positionals.size() < 2 || args.positionals[1].empty()) return std::nullopt;
    return args.positionals[1];
}

// Makes an empty value count as not given. In manage_route an empty --to therefore means routing
// over the whole survey, not a selector that failed to parse.
std::optional<std::string> non_empty_value(const FlagMap& flags, std::string_view name) {
    auto v = args_value_of(flags, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

Result<void> print(std::string_view text) {
    if (auto written = plat::write_standard_output(text); !written) return fail(written.error());
    return {};
}

// With a handle the label reads "mesh · Fix the build", otherwise it is the title alone. It is for
// people to read; sending goes by machine and session id.
std::string label_of(const SurveyRow& row) {
    return row.handle ? fmt::format("{} · {}", *row.handle, row.title) : row.title;
}

// Sends one message over the target's plane and waits for the answer. Trouble is told in the
// Delivery, as a detail without `ok`, and not as an error Result, so the caller's loop can go on
// to the next recipient. The login is taken by reference, which holds because manage_deliver keeps
// it in its own frame while it awaits this.
boost::asio::awaitable<Delivery> deliver_one(const remote::CredsAndWs& login, DeliveryTarget target,
                                             std::optional<std::string> sender) {
    Delivery d;
    // Copied first, so that every early return still carries the recipient the report has to name.
    d.target = target;
    switch (target.plane) {
    case DeliveryPlane::Inbox: {
        // Only this plane needs a sender, so a missing one is a failure of this delivery and
        // leaves the other planes usable outside a session.
        if (!sender) {
            d.detail = "the inbox plane needs a sending session (it stamps `from: agent:<id>`), and "
                       "TARNKIT_SESSION_ID is not set. Run this inside a session, or use --plane chat.";
            co_return d;
        }
        remote::LetterFields f;
        // A fresh id and timestamp are made for each recipient, so the letters of one broadcast
        // are separate messages, and running the command again sends new ones.
        f.message_id = session::random_id10();
        f.from_session = *sender;
        f.to = target.session_id;
        f.body = target.message;
        f.subject = target.subject;
        f.timestamp = now_ms();
        Json args = Json::object();
        args["message"] = remote::inbox_message_json(f);
        auto reply = co_await remote::session_rpc(login.creds, login.workspace, target.machine, target.session_id,
                                                  "sendInboxMessage", std::move(args));
        if (!reply) {
            d.detail = reply.error().message;
            co_return d;
        }
        // Any answer to the call counts as sent. When the reply names no delivery state the detail
        // says "unconfirmed", while the delivery is still counted as a success.
        d.ok = true;
        d.detail = fmt::format("message {} ({})", json_str(*reply, "messageId").value_or("?"),
                               json_str(*reply, "delivery").value_or("unconfirmed"));
        co_return d;
    }
    case DeliveryPlane::Chat: {
        // The subject is not used on this plane; only the message text goes out.
        Json record = remote::outbound_content(target.message);
        auto ack = co_await remote::send_chat_turn(login.creds, login.workspace, target.machine, target.session_id,
                                                   std::move(record));
        if (!ack) {
            d.detail = ack.error().message;
            co_return d;
        }
        d.ok = true;
        // A caveat is added to the detail but does not turn the delivery into a failure, so the
        // count of failed sends does not include it.
        auto caveat = remote::delivery_caveat(ack->delivery);
        d.detail = caveat ? fmt::format("seq {} ({})", ack->seq, *caveat) : fmt::format("seq {}", ack->seq);
        co_return d;
    }
    case DeliveryPlane::Issue: {
        Json payload = Json::object();
        payload["op"] = "add";
        payload["body"] = target.message;
        payload["session"] = target.session_id;
        payload["rekick"] = true;
        if (target.subject) payload["title"] = *target.subject;
        auto reply = co_await remote::session_rpc(login.creds, login.workspace, target.machine, target.session_id,
                                                  "issue", std::move(payload));
        if (!reply) {
            d.detail = reply.error().message;
            co_return d;
        }
        // This call can fail in two ways: the call itself gives an error, handled above, or it is
        // answered with an "error" member. Without this second look a refused issue would be
        // reported as filed.
        if (auto error = json_str(*reply, "error")) {
            d.detail = *error;
            co_return d;
        }
        d.ok = true;
        d.detail = fmt::format("issue #{}", json_str(*reply, "id").value_or("?"));
        co_return d;
    }
    }
    co_return d;
}

}  // namespace

std::string_view delivery_plane_name(DeliveryPlane plane) {
    switch (plane) {
    case DeliveryPlane::Inbox:
        return "inbox";
    case DeliveryPlane::Chat:
        return "chat";
    case DeliveryPlane::Issue:
        return "issue";
    }
    return "inbox";
}

// A missing or empty --plane means inbox. The other words are synonyms and are lost here: "mail"
// parses to Inbox and is reported as "inbox". Matching is exact, so "Chat" is refused, which keeps
// a typing slip from falling back to a plane the user did not ask for.
Result<DeliveryPlane> parse_plane(const FlagMap& flags) {
    const std::string word = args_value_of(flags, "plane").value_or("");
    if (word.empty() || word == "inbox" || word == "mail") return DeliveryPlane::Inbox;
    if (word == "chat" || word == "message" || word == "turn") return DeliveryPlane::Chat;
    if (word == "issue" || word == "backlog" || word == "task") return DeliveryPlane::Issue;
    return fail(fmt::format("unknown --plane '{}' — one of inbox (default), chat, issue", terminal_safe(word)));
}

// Decides without sending. There are three results: deliver with one target, a refusal when --send
// was asked for but cannot be honoured, or neither, which is a plain preview. Callers rely on the
// refusal staying unset without --send, because manage_deliver turns a refusal into a failed
// command.
DeliveryPlan route_plan(std::string_view router, const RouteOutcome& outcome, const RouteAsk& ask) {
    DeliveryPlan plan;
    if (outcome.ranked.empty()) {
        if (ask.send) plan.refusal = "no session could receive this";
        return plan;
    }
    if (!ask.send) return plan;
    const RankedCandidate& top = outcome.ranked.front();
    // Force overrides low confidence only; an empty ranking was already turned away above. Any
    // confidence other than Strong needs it.
    if (outcome.confidence == RouteConfidence::Strong || ask.force) {
        plan.deliver = true;
        // Only the top candidate is addressed; the others are there to be shown. The values follow
        // the member order of DeliveryTarget, and several neighbours are strings, so a swap would
        // compile and misdirect the message.
        plan.targets.push_back({top.session_id, top.label, top.machine, ask.message, ask.subject, ask.plane});
        return plan;
    }
    plan.refusal = fmt::format("router '{}' is {} ({}) — refusing to commit. Re-run with --force to send to {} anyway, "
                               "or name the session: tarn manage route --to <session> \"…\"",
                               router, route_confidence_name(outcome.confidence), outcome.note, top.label);
    return plan;
}

// Gives a selector's matches the shape of a router's answer, so that the same proposal and report
// code serves both commands. The order of the matches is kept. No judgement is involved: any match
// at all is Strong, because the user named the set, and no match is NoSignal.
RouteOutcome broadcast_outcome(std::string_view selector, std::span<const SurveyRow> matches, uint64_t now_ms) {
    RouteOutcome out;
    for (const SurveyRow& row : matches) {
        RankedCandidate c;
        c.session_id = row.session_id;
        c.label = label_of(row);
        c.machine = row.machine;
        c.reasons.push_back({"selector",
                             fmt::format("matches `{}` — {}", selector, survey_bucket_name(survey_bucket(row, now_ms))),
                             0});
        out.ranked.push_back(std::move(c));
    }
    out.note = fmt::format("{} session(s) match `{}`", matches.size(), selector);
    out.confidence = matches.empty() ? RouteConfidence::NoSignal : RouteConfidence::Strong;
    return out;
}

// Puts the silent machines first, then the verdict, then the candidates, and last why nothing was
// sent. Labels, notes, reasons and failures come from elsewhere and pass through survey_shown
// before they reach the terminal.
std::string proposal_text(std::string_view router, const RouteOutcome& outcome, std::span<const std::string> failures,
                          const std::optional<std::string>& refusal) {
    std::vector<std::string> lines;
    if (!failures.empty()) {
        lines.push_back(fmt::format("!! {} machine(s) did not answer — a better target may exist that was never seen:",
                                    failures.size()));
        for (const std::string& f : failures) lines.push_back("   ! " + survey_shown(f));
        lines.push_back("");
    }
    lines.push_back(fmt::format("router {} · confidence {} — {}", survey_shown(router),
                                route_confidence_name(outcome.confidence), survey_shown(outcome.note)));
    if (outcome.ranked.empty()) lines.push_back("  (no candidate)");
    for (size_t i = 0; i < outcome.ranked.size(); ++i) {
        const RankedCandidate& c = outcome.ranked[i];
        // The arrow marks the first row, the candidate that route_plan would address. The label is
        // made printable before it is padded, so that the padding is worked out on the text that
        // is shown.
        lines.push_back(fmt::format("{} {} {:>7}  {}", i == 0 ? "→" : " ", survey_padded(survey_shown(c.label), 34),
                                    score_text(c.score), survey_shown(reasons_text(c))));
    }
    lines.push_back("");
    lines.push_back(refusal ? "NOT SENT: " + survey_shown(*refusal)
                            : "Nothing was sent. Add --send to deliver to the arrowed session, or --to <selector> to "
                              "pick.");
    return fmt::format("{}\n", fmt::join(lines, "\n"));
}

Json proposal_json(std::string_view router, const RouteOutcome& outcome, std::span<const std::string> failures,
                   const std::optional<std::string>& refusal) {
    // "sent" is the boolean false here but a count in deliveries_json, so a program should look at
    // "mode" first. "blocked" is null for a preview and holds the reason when --send was refused.
    return Json{{"mode", "propose"},
                {"sent", false},
                {"blocked", json_or_null(refusal)},
                {"incomplete", !failures.empty()},
                {"warnings", failures},
                {"decision", route_decision_json(router, outcome)}};
}

// One line per delivery in sending order, then the totals. Failed is whatever was not ok, so the
// two numbers add up to the number of deliveries.
std::string deliveries_text(std::span<const Delivery> deliveries) {
    size_t sent = 0;
    std::string out;
    for (const Delivery& d : deliveries) {
        const std::string_view plane = delivery_plane_name(d.target.plane);
        const std::string label = survey_shown(d.target.label);
        if (d.ok) {
            ++sent;
            out += fmt::format("✓ {} → {} ({})\n", plane, label, survey_shown(d.detail));
        } else {
            out += fmt::format("✗ {} → {} — {}\n", plane, label, survey_shown(d.detail));
        }
    }
    out += fmt::format("{} sent, {} failed\n", sent, deliveries.size() - sent);
    return out;
}

// Goes with deliveries_text but keeps the strings as they are, without survey_shown, and adds the
// decision and the silent machines, which the text form leaves out.
Json deliveries_json(std::string_view router, const RouteOutcome& outcome, std::span<const std::string> failures,
                     std::span<const Delivery> deliveries) {
    size_t sent = 0;
    Json list = Json::array();
    for (const Delivery& d : deliveries) {
        sent += d.ok ? 1 : 0;
        list.push_back(Json{{"sessionId", d.target.session_id},
                            {"label", d.target.label},
                            {"plane", delivery_plane_name(d.target.plane)},
                            {"ok", d.ok},
                            {"detail", d.detail}});
    }
    return Json{{"mode", "send"},
                {"sent", sent},
                {"failed", deliveries.size() - sent},
                {"incomplete", !failures.empty()},
                {"warnings", failures},
                {"decision", route_decision_json(router, outcome)},
                {"deliveries", std::move(list)}};
}

// The shared last step of both commands. It takes its arguments by value, so the coroutine owns
// them across its suspensions. A refusal is printed as part of the proposal and then returned as
// an error as well, so the command fails although its output is complete; a plain preview
// succeeds.
boost::asio::awaitable<Result<void>> manage_deliver(DeliveryPlan plan, std::string router, RouteOutcome outcome,
                                                    std::vector<std::string> failures, remote::CredsAndWs login,
                                                    bool json) {
    if (!plan.deliver) {
        const std::string out = json ? json_pretty(proposal_json(router, outcome, failures, plan.refusal)) + "\n"
                                     : proposal_text(router, outcome, failures, plan.refusal);
        if (auto printed = print(out); !printed) co_return printed;
        if (plan.refusal) co_return fail("not sent — " + survey_shown(*plan.refusal));
        co_return Result<void>{};
    }
    // Read once, so all letters of one run carry the same sender.
    const std::optional<std::string> sender = remote::own_session_id();
    std::vector<Delivery> done;
    // One at a time, in order: a set of recipients sees the message in the order it was proposed,
    // and a failing machine holds up nobody else's delivery for longer than its own call.
    for (DeliveryTarget& target : plan.targets) {
        // The target is moved out, so plan.targets holds spent entries after the loop; the copy
        // inside each Delivery is what the report reads.
        Delivery d = co_await deliver_one(login, std::move(target), sender);
        done.push_back(std::move(d));
    }
    const std::string out = json ? json_pretty(deliveries_json(router, outcome, failures, done)) + "\n"
                                 : deliveries_text(done);
    // The report comes before the verdict, and by now the messages are out: a failed write here
    // undoes nothing. With three targets of which one fails, the text ends in "2 sent, 1 failed"
    // and the command then returns "1 of 3 deliveries failed". Running it again would also reach
    // the two that succeeded.
    if (auto printed = print(out); !printed) co_return printed;
    const size_t failed = size_t(std::count_if(done.begin(), done.end(), [](const Delivery& d) { return !d.ok; }));
    if (failed > 0) co_return fail(fmt::format("{} of {} deliveries failed", failed, done.size()));
    co_return Result<void>{};
}

namespace {

// A machine may list a session more than once (a listing that repeats a row); each session is
// sent to once, and counts once against the cap.
std::vector<SurveyRow> unique_sessions(std::vector<SurveyRow> rows) {
    std::set<std::pair<std::string, std::string>> seen;
    // The key is machine and session id together, so the same id on two machines counts as two
    // sessions. emplace reports false for a pair already seen, which drops the later row and keeps
    // the first.
    std::erase_if(rows, [&seen](const SurveyRow& r) { return !seen.emplace(r.machine, r.session_id).second; });
    return rows;
}

}  // namespace

boost::asio::awaitable<Result<void>> manage_route(std::vector<std::string> words) {
    const ParsedArgs args = parse_cli_words(words);
    if (args_has_flag(args.flags, "list-routers")) co_return print(routers_help_text());
    auto message = message_of(args);
    if (!message) co_return fail(std::string(kRouteUsage));

    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto survey = co_await manage_survey_gather(cw->creds, cw->workspace);
    if (!survey) co_return fail(survey.error());
    // Read after the survey and used for both the selector and the router, so that they judge
    // states and ages against the same moment.
    const uint64_t now = now_ms();

    std::vector<SurveyRow> candidates;
    if (auto to = non_empty_value(args.flags, "to")) {
        auto selector = parse_session_selector(*to);
        if (!selector) co_return fail(selector.error());
        candidates = unique_sessions(select_sessions(*selector, survey->rows, now));
        // An explicit --to without a match is an error even for a preview, so the router is not
        // asked to choose from nothing.
        if (candidates.empty()) co_return fail(fmt::format("--to '{}' matched no session", terminal_safe(*to)));
    } else {
        // Apart from repeats, nothing is filtered out here: the router receives every surveyed row
        // and has to leave out those it finds unfit.
        candidates = unique_sessions(survey->rows);
    }

    const std::string router_name = args_value_of(args.flags, "router").value_or("");
    std::unique_ptr<Router> router = router_by_name(router_name);
    // A null router means the name is unknown, and the refusal lists the registered names.
    if (!router) {
        std::vector<std::string> names;
        for (const RouterEntry& e : router_list()) names.push_back(e.name);
        co_return fail(fmt::format("unknown router '{}' — available: {}", terminal_safe(router_name),
                                   fmt::join(names, ", ")));
    }
    RouteInput input;
    input.message = *message;
    input.candidates = std::move(candidates);
    input.now_ms = now;
    RouteOutcome outcome = co_await router->route(std::move(input));

    auto top = count_option_parse(args_value_of(args.flags, "top"));
    if (!top) co_return fail(top.error());
    // At least one candidate is kept. With `--top 0` the ranking would otherwise be emptied and
    // route_plan would take it for no possible recipient. Trimming affects only what is shown,
    // since the target is the first entry.
    const size_t keep = size_t(std::max<uint64_t>(top->value_or(kRouteDefaultTop), 1));
    if (outcome.ranked.size() > keep) outcome.ranked.resize(keep);

    // A bad plane is refused even without --send, so a preview that succeeds does not hide a
    // mistake that the real sending would trip over.
    auto plane = parse_plane(args.flags);
    if (!plane) co_return fail(plane.error());

    RouteAsk ask;
    ask.message = *message;
    ask.subject = args_value_of(args.flags, "subject");
    ask.plane = *plane;
    ask.send = args_has_flag(args.flags, "send");
    // `--yes` has the same effect as `--force`.
    ask.force = args_has_flag(args.flags, "force") || args_has_flag(args.flags, "yes");
    // The router's own name is reported, not the word typed, which may be empty.
    const std::string name = router->name();
    DeliveryPlan plan = route_plan(name, outcome, ask);
    const bool json = args_has_flag(args.flags, "json");
    co_return co_await manage_deliver(std::move(plan), name, std::move(outcome), std::move(survey->failures),
                                      std::move(*cw), json);
}

boost::asio::awaitable<Result<void>> manage_broadcast(std::vector<std::string> words) {
    const ParsedArgs args = parse_cli_words(words);
    auto message = message_of(args);
    if (!message) co_return fail(std::string(kBroadcastUsage));
    auto to = args_value_of(args.flags, "to");
    // Only a missing --to gets this explanation; an empty one goes on to the selector parser,
    // which decides about it.
    if (!to) co_return fail(std::string(kBroadcastNeedsTo));
    // The selector is judged before anything is fetched.
    auto selector = parse_session_selector(*to);
    if (!selector) co_return fail(selector.error());

    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto survey = co_await manage_survey_gather(cw->creds, cw->workspace);
    if (!survey) co_return fail(survey.error());
    const uint64_t now = now_ms();
    // Repeats are removed before the cap is checked: twelve rows that stand for ten sessions count
    // as ten.
    const std::vector<SurveyRow> matches = unique_sessions(select_sessions(*selector, survey->rows, now));
    const std::string shown_to = survey_shown(*to);

    RouteOutcome outcome = broadcast_outcome(*to, matches, now);
    const bool send = args_has_flag(args.flags, "send");
    // Over the cap the whole broadcast is refused instead of being cut to the first few, so no one
    // gets a message that the rest of the set missed. Exactly the cap is allowed.
    if (send && matches.size() > kBroadcastSendCap)
        co_return fail(fmt::format(
            "refusing to send to {} sessions — `{}` is too broad (cap is {}).\n\nEvery recipient wakes an agent and "
            "spends a turn, so a wide selector is a token storm, not a message. Narrow it (add project:, dir:, "
            "machine: or a state term) and re-run.\n\nDrop --send to see the full match list first; proposing is "
            "never capped.",
            matches.size(), shown_to, kBroadcastSendCap));

    auto plane = parse_plane(args.flags);
    if (!plane) co_return fail(plane.error());

    DeliveryPlan plan;
    // With --send an empty match becomes a refusal and so a failed command; without it the same
    // selector gives an empty proposal and succeeds.
    if (send && matches.empty()) plan.refusal = "the selector matched no sessions";
    if (send && !matches.empty()) {
        plan.deliver = true;
        // The targets are built from the same ranked list that a proposal prints, in the same
        // order, so what is sent to is what a preview of these matches would show.
        for (const RankedCandidate& c : outcome.ranked)
            plan.targets.push_back(
                {c.session_id, c.label, c.machine, *message, args_value_of(args.flags, "subject"), *plane});
    }
    // Stands where a router's name would, for example "selector:project:mesh working", so the
    // output tells a broadcast from a routed message.
    const std::string router = "selector:" + *to;
    const bool json = args_has_flag(args.flags, "json");
    co_return co_await manage_deliver(std::move(plan), router, std::move(outcome), std::move(survey->failures),
                                      std::move(*cw), json);
}

}  // namespace tarn::workspace
