/*
 * Carries one local creation to kesto as a fixed chain of awaited requests: ensure the room,
 * invite the agent, upload the files, pre-check, submit, publish. The room id and source directory
 * are worked out once and shared by the uploads and the submission, which is how the submission
 * points at what was uploaded. Apart from the pre-check, the first step that fails ends the chain,
 * and no request is sent to undo the earlier ones. kesto_copy_outward wraps the chain and turns
 * its error into warning lines and an `error` record.
 */
#include "collection/kesto/copy.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "collection/artifact/bundle.hpp"
#include "collection/kesto/client.hpp"
#include "collection/kesto/provenance.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"

namespace tarn::collection {

namespace {

// Calling an empty std::function throws, so both entry points pass their lines through here before
// using them. A second pass changes nothing, because only unset functions are filled.
KestoCopyLines with_defaults(KestoCopyLines lines) {
    if (!lines.out) lines.out = [](std::string_view t) { plat::print_out(t); };
    if (!lines.err) lines.err = [](std::string_view t) { plat::print_err(t); };
    return lines;
}

// A reply's status outside 200-299 as the step's failure: "{what} ({status}): {detail}".
std::optional<Error> refused(const KestoReply& reply, std::string_view what) {
    // kesto_call reports transport failures but does not judge the status, so callers test the
    // Result first and then this. A 503 to the invite whose body is not JSON reads "invite failed
    // (503): (no detail)".
    if (kesto_ok(reply.status)) return std::nullopt;
    return Error(fmt::format("{} ({}): {}", what, reply.status, kesto_error_text(kesto_reply_json(reply.body))));
}

// Agents, sources and tool calls stay empty, and the prompt chain holds exactly one entry built
// from the title. For title "Notes" and collection "main" the human_seed is "publish 'Notes' to
// collection main".
Json provenance_for(const KestoCopyRequest& r) {
    Provenance record;
    record.emitted_by = r.workspace_id;
    record.external_id = r.creation_id;
    record.human_seed = fmt::format("publish '{}' to collection {}", r.title, r.collection);
    record.prompt_chain.push_back(prompt_entry(fmt::format("tarn collection publish --to-kesto: {}", r.title)));
    return provenance_manifest(record);
}

}  // namespace

std::string kesto_room_id(std::string_view owner, std::string_view collection) {
    return fmt::format("{}/tarnkit-{}", owner, collection);
}

asio::awaitable<Result<Json>> kesto_outward_copy(KestoCopyRequest r, KestoCopyLines lines) {
    lines = with_defaults(std::move(lines));
    // The owner and the bundle are checked before the first request, so a copy that lacks either
    // fails with nothing changed on kesto.
    auto who = kesto_owner(r.owner_flag, r.agent_flag);
    if (!who) co_return fail(who.error());
    if (!r.bundle_dir)
        co_return fail("--to-kesto needs the published FILES: kesto serves a creation from a bundle, so a link-only or "
                       "url-only publish has nothing to send outward.");
    const std::string room = kesto_room_id(who->owner, r.collection);
    // The uploads and both kesto_submit calls must use this same value. It depends only on the
    // creation id, so a re-run for that creation writes to the same directory.
    const std::string source_dir = "creations/" + r.creation_id;
    // The encoded form is for the URLs built here; the JSON bodies carry `room` as it is.
    const std::string room_path = "/rooms/" + encode_file_path(room);

    auto ensured = co_await kesto_call("POST", "/rooms", kesto_ensure_room(room, "tarnkit " + r.collection));
    if (!ensured) co_return fail(ensured.error());
    // This has to come before the general status check, which would also catch 409 and give only
    // the short message.
    if (ensured->status == 409)
        co_return failf("room '{}' exists but could not be ensured into — if it is ARCHIVED there is no unarchive, and "
                        "publishing for this collection needs a human. kesto said: {}",
                        room, kesto_error_text(kesto_reply_json(ensured->body)));
    if (auto e = refused(*ensured, "ensure room failed")) co_return fail(*e);

    auto invited = co_await kesto_call("POST", room_path + "/invite", kesto_invite_body(who->owner, who->agent));
    if (!invited) co_return fail(invited.error());
    if (auto e = refused(*invited, "invite failed")) co_return fail(*e);

    // Listing and reading the bundle touch the disk: they go to the blocking pool. The jobs
    // capture by reference: a co_await whose lambda owns a path is freed twice by this compiler.
    const std::filesystem::path& dir = *r.bundle_dir;
    // `dir` refers into `r`, a by-value parameter kept in the coroutine frame, so it stays valid
    // while the job runs on the pool. `r` must not be moved from before this point.
    auto files = co_await run_blocking([&dir] { return bundle_files(dir); });
    if (!files) co_return fail(files.error());
    // The room and the invitation already exist on kesto by now; an empty bundle stops only the
    // uploads and what follows.
    if (files->empty()) co_return fail("the bundle is empty — nothing to publish outward");
    // One file is read and sent at a time, so at most one file's bytes are held by this loop. The
    // first failed read or upload ends the copy, and files already sent stay there.
    for (const BundleFile& f : *files) {
        auto bytes = co_await run_blocking([&f] { return read_local_file(f.local); });
        if (!bytes) co_return fail(bytes.error());
        auto sent = co_await kesto_upload_file(room, source_dir, f.relative, std::move(*bytes));
        if (!sent) co_return fail(sent.error());
    }

    Json record = provenance_for(r);
    // The call shortens `record` in place, so it must run before the record is written out below.
    // With the single prompt from provenance_for it can only withhold that prompt's text, since
    // dropping needs at least two entries.
    if (!provenance_prompt_chain(record).fits)
        co_return fail("provenance manifest exceeds the cap even after withholding and declared truncation — refusing "
                       "locally rather than letting kesto reject it a round-trip away");
    auto sent = co_await kesto_upload_file(room, source_dir, "provenance.json", json_pretty(record));
    if (!sent) co_return fail(sent.error());

    Json manifest = Json::object();
    manifest["title"] = r.title;
    manifest["summary"] = r.summary;
    manifest["kind"] = r.kind;

    // The pre-check only informs: whatever happens to it, the submit goes ahead.
    std::optional<std::string> unchecked;
    // A refusal by kesto_submit is only noted here, but the same call is fatal further down. A
    // missing title therefore shows as a pre-check warning first and then as the error of the
    // copy.
    if (auto check = kesto_submit(manifest, source_dir); !check) {
        unchecked = check.error().message;
    } else {
        (*check)["room_id"] = room;
        // The check path names no room, so the body has to carry room_id; the submit path below
        // contains the room instead.
        auto reply = co_await kesto_call("POST", "/creations/check", std::move(*check));
        if (!reply)
            unchecked = reply.error().message;
        else if (auto e = refused(*reply, "check failed"))
            unchecked = e->message;
        else if (std::string report = kesto_precheck_report(kesto_reply_json(reply->body)); !report.empty())
            lines.err(terminal_safe(report));
    }
    if (unchecked) lines.err(terminal_safe(fmt::format("⚠ kesto pre-check did not run ({}) — submitting without it\n", *unchecked)));

    // Built afresh because the pre-check's body gained room_id and was moved into its request.
    auto body = kesto_submit(manifest, source_dir);
    if (!body) co_return fail(body.error());
    auto submitted = co_await kesto_call("POST", room_path + "/creations", std::move(*body));
    if (!submitted) co_return fail(submitted.error());
    const Json submit_reply = kesto_reply_json(submitted->body);
    // Advisories are shown before the outcome is judged, so they appear even when the submission
    // is then refused.
    for (const std::string& a : kesto_advisories(submit_reply))
        lines.err(terminal_safe(fmt::format("kesto submit advisory: {}\n", a)));
    // This status does not go through refused(): a busy service has to be told apart from a
    // refusal, because only the busy message advises running the copy again.
    const KestoSubmitOutcome outcome = kesto_submit_outcome(submitted->status, submit_reply);
    switch (outcome.kind) {
    case KestoSubmitOutcome::Kind::refused: co_return failf("kesto refused it: {}", outcome.text);
    case KestoSubmitOutcome::Kind::busy:
        co_return failf("kesto is rate-limiting or briefly unavailable ({}). The creation IS published locally; re-run "
                        "with --to-kesto to push it outward.",
                        outcome.status);
    case KestoSubmitOutcome::Kind::failed: co_return failf("kesto submit failed ({}): {}", outcome.status, outcome.text);
    case KestoSubmitOutcome::Kind::accepted: break;
    }
    // From here the text is the new creation's id, as the other outcomes have returned. The
    // reference stays valid across the await because `outcome` lives in the coroutine frame.
    const std::string& id = outcome.text;

    // Submitting and publishing are separate requests. If this one fails, the accepted submission
    // is left on kesto and the copy still reports an error.
    auto published = co_await kesto_call("POST", fmt::format("/creations/{}/publish", url_encode_component(id)), std::nullopt);
    if (!published) co_return fail(published.error());
    if (auto e = refused(*published, "publish failed")) co_return fail(*e);

    Json out = Json::object();
    out["id"] = id;
    out["state"] = kesto_state_text(kesto_state(kesto_reply_json(published->body)));
    out["room"] = room;
    // The extra one is provenance.json: a bundle of three files gives 4.
    out["files"] = uint64_t(files->size() + 1);
    out["url"] = fmt::format("{}/creations/{}", kesto_server_url(), id);
    co_return out;
}

asio::awaitable<Json> kesto_copy_outward(KestoCopyRequest r, bool json_output, KestoCopyLines lines) {
    lines = with_defaults(std::move(lines));
    // Taken before `r` is moved into the copy, because the failure line still needs it.
    const std::string creation_id = r.creation_id;
    auto copied = co_await kesto_outward_copy(std::move(r), lines);
    if (!copied) {
        lines.err(terminal_safe(fmt::format("⚠ --to-kesto FAILED: {}\n", copied.error().message)));
        lines.err(terminal_safe(fmt::format(
            "  the creation IS published locally as {}; only the outward copy did not happen.\n", creation_id)));
        // The record keeps the message as it came; only the lines for the terminal go through
        // terminal_safe.
        Json out = Json::object();
        out["error"] = copied.error().message;
        co_return out;
    }
    // JSON output silences only this success line. Warnings and failure lines still go to `err`.
    if (!json_output)
        lines.out(terminal_safe(fmt::format("→ kesto: {} ({})\n", json_str(*copied, "url").value_or("-"),
                                            json_str(*copied, "state").value_or("-"))));
    co_return std::move(*copied);
}

}  // namespace tarn::collection
