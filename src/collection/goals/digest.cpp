/*
 * Turns one goal's cohort collections into digest notes in two passes. digest_verb reads the clock
 * once, parses the flags and hands both to digest_run, which lists the collections, gathers
 * findings for all cohorts, and then writes per target. The pure functions in between
 * (goal_cohorts, verified_findings, digest_text, digest_thread) work on replies and plain values
 * and send nothing. Because gathering ends before the first create, a failed read leaves nothing
 * written, and all digests of a run rest on the same findings.
 */
#include "collection/goals/digest.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "collection/goals/cohorts.hpp"
#include "collection/browse/listing.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

// Builds the plan from defaults and overwrites what the flags give. A --limit that does not parse
// as a decimal number leaves the default of 5 in place, while a --since that cannot be read fails
// the whole command. An empty --since counts as not given, so the threshold stays 0 and nothing is
// filtered by age.
Result<DigestPlan> digest_args(const ParsedWords& args, uint64_t now_ms) {
    auto goal = goal_arg(
        args, "usage: tarn collection digest <goal> [--since 24h] [--limit N] [--headline|--counts] [--dry-run]");
    if (!goal) return fail(std::move(goal.error()));
    DigestPlan plan{std::move(*goal)};
    if (auto limit = args_value_of(args.flags, "limit"))
        if (auto n = parse_u64_decimal(*limit)) plan.limit = *n;
    if (auto since = args_value_of(args.flags, "since"); since && !since->empty()) {
        auto threshold = since_ms(*since, now_ms);
        if (!threshold) return fail(std::move(threshold.error()));
        plan.since = *threshold;
    }
    // The order of the tests decides when both flags are given: --counts wins over --headline, so
    // the mode that tells less is taken.
    if (args_has_flag(args.flags, "counts")) {
        plan.mode = DigestMode::counts;
    } else if (args_has_flag(args.flags, "headline")) {
        plan.mode = DigestMode::headline;
    }
    plan.dry_run = args_has_flag(args.flags, "dry-run");
    return plan;
}

std::vector<Finding> verified_findings(const Json& reply, uint64_t limit, uint64_t since) {
    std::vector<Finding> found;
    const Json* items = json_arr(reply, "items");
    // A limit of 0 has to be caught here, because the loop compares the size after adding and
    // would otherwise let one finding through.
    if (!items || limit == 0) return found;
    for (const Json& item : *items) {
        const Json& manifest = object_member(item, "manifest");
        // A creation without a kind is not a note and goes on to the next test. For the
        // verification result it is the other way round: an absent result differs from "pass" and
        // drops the creation.
        if (json_str(manifest, "kind") == "note") continue;
        if (json_str(object_member(manifest, "verified_by"), "result") != "pass") continue;
        // A missing publishing time reads as 0. Such a creation passes while `since` is 0 and is
        // dropped as soon as any later threshold is set.
        if (json_u64(manifest, "published_at").value_or(0) < since) continue;
        const std::string id = json_str(item, "id").value_or("");
        // A finding without an id is skipped and does not use up the limit. With limit 2 and items
        // a, (no id), b, c, the result is a and b, and c is not looked at.
        if (!id.empty()) found.push_back({id, json_str(manifest, "title").value_or("(untitled)")});
        if (found.size() >= limit) break;
    }
    return found;
}

std::vector<CohortFindings> goal_cohorts(const Json& reply, std::string_view goal) {
    std::vector<CohortFindings> cohorts;
    if (const Json* items = json_arr(reply, "items"))
        for (const Json& item : *items) {
            const Json& manifest = object_member(item, "manifest");
            if (json_str(manifest, "goal") != goal) continue;
            std::string alias = json_str(item, "alias").value_or("");
            // The collection queries and collection_ref are given the bare slug, so the prefix
            // goes: "collections/perf-c1" becomes "perf-c1". An alias that is nothing but the
            // prefix ends up empty and is dropped by the next test.
            if (alias.starts_with("collections/")) alias.erase(0, std::string_view("collections/").size());
            // Asked for by an empty collection, the service would list the whole workspace as this cohort.
            if (alias.empty()) continue;
            cohorts.push_back({std::move(alias), json_str(manifest, "cohort").value_or("?"), {}});
        }
    // The projection returns references into the element, so its parameter must stay a reference;
    // taken by value, the tuple would point into a copy already gone. Plain text order puts
    // "perf-c10" before "perf-c2", which sets the order of requests, printed lines and digest
    // sections.
    std::ranges::sort(cohorts, {}, [](const CohortFindings& c) { return std::tie(c.alias, c.cohort); });
    return cohorts;
}

// Builds body, summary and citations in one walk over `others`, whose pointers must be non-null.
// For two cohorts with 3 and 2 findings, counts gives two lines, headline gives two sections of
// titles and a summary saying 5 result(s), and full also fills `cites` with the 5 ids. A cohort's
// name appears in the body in all three modes.
DigestText digest_text(const std::vector<const CohortFindings*>& others, std::string_view goal, DigestMode mode) {
    DigestText text;
    size_t total = 0;
    for (const CohortFindings* other : others) {
        total += other->findings.size();
        if (mode == DigestMode::counts) {
            text.body += fmt::format("- **{}**: {} verified result(s)\n", other->cohort, other->findings.size());
            continue;
        }
        text.body += fmt::format("**{}**\n", other->cohort);
        for (const Finding& f : other->findings) {
            if (mode == DigestMode::headline) {
                text.body += fmt::format("- {}\n", f.title);
            } else {
                text.body += fmt::format("- {}  (`{}`)\n", f.title, f.id);
                text.cites.push_back(f.id);
            }
        }
        text.body += "\n";
    }
    // There is no default branch, so a mode added to the enum needs its own case here or its
    // digests carry an empty summary. digest_thread needs a suffix for it too, or it would share
    // the thread of the full mode.
    switch (mode) {
        case DigestMode::counts:
            text.summary = fmt::format(
                "COUNTS ONLY from the other {} cohort(s) working '{}': they have verified results, and that is all "
                "you are told. No titles, no ids. You know the area is occupied; the approach is yours to find.",
                others.size(), goal);
            break;
        case DigestMode::headline:
            text.summary = fmt::format(
                "HEADLINES ONLY from the other {} cohort(s) working '{}': {} result(s) exist, deliberately without "
                "ids or citations. You are told the area is occupied, not how it was done — find your own route.",
                others.size(), goal, total);
            break;
        case DigestMode::full:
            text.summary = fmt::format(
                "Verified findings from the other {} cohort(s) working '{}': {} item(s). Each carries its own "
                "verifier — check one before you build on it.",
                others.size(), goal, total);
            break;
    }
    return text;
}

// Goal "perf", cohort "c2" and the headline mode give "digest-perf-c2-headline"; the full mode
// gives "digest-perf-c2". Both the look-up of the previous digest and the new manifest take the
// name from here, so the two cannot drift apart. Changing the format starts new chains, as older
// digests are no longer found.
std::string digest_thread(std::string_view goal, std::string_view cohort, DigestMode mode) {
    const std::string_view suffix = mode == DigestMode::counts     ? "-counts"
                                    : mode == DigestMode::headline ? "-headline"
                                                                   : "";
    return fmt::format("digest-{}-{}{}", goal, cohort, suffix);
}

namespace {

// The id of the newest digest of the thread in the target's collection. Not knowing it only
// costs the chain a link, so a failed look-up reads as "none".
asio::awaitable<Json> previous_digest(const ArtifactContext& ctx, const std::string& alias, const std::string& thread) {
    QueryParams query{{"collection", alias}, {"thread", thread}, {"limit", "1"}};
    auto reply = co_await collection_get(ctx, "creations_list", std::move(query));
    if (!reply) co_return Json();
    const Json* items = json_arr(*reply, "items");
    // "None" is a null Json value, which digest_manifest stores as it is: the first digest of a
    // thread has `supersedes` present and null.
    if (!items || items->empty()) co_return Json();
    const std::string id = artifact_id_of(items->front());
    co_return id.empty() ? Json() : Json(id);
}

// The summary and the citations are taken out of `text`; its body stays out of the manifest. The
// kind "note" matters to later runs, since verified_findings skips notes and so does not carry a
// digest on as somebody's finding.
Json digest_manifest(const DigestPlan& plan, const CohortFindings& target, DigestText text, Json supersedes,
                     uint64_t now_ms) {
    Json m = Json::object();
    m["status"] = "published";
    m["kind"] = "note";
    m["title"] = "Digest · what the other cohorts verified";
    m["summary"] = std::move(text.summary);
    m["cites"] = std::move(text.cites);
    m["thread"] = digest_thread(plan.goal, target.cohort, plan.mode);
    m["supersedes"] = std::move(supersedes);
    m["goal"] = plan.goal;
    m["digest_for"] = target.cohort;
    m["published_at"] = now_ms;
    return m;
}

}  // namespace

asio::awaitable<Result<void>> digest_run(ArtifactContext ctx, DigestPlan plan, uint64_t now_ms, Say say) {
    QueryParams all{{"limit", "200"}};
    auto listed = co_await collection_get(ctx, "collections_list", std::move(all));
    if (!listed) co_return fail(std::move(listed.error()));
    std::vector<CohortFindings> cohorts = goal_cohorts(*listed, plan.goal);
    if (cohorts.size() < 2)
        co_return failf(
            "goal '{0}' has {1} cohort collection(s) — a digest needs at least 2.\n  create them: tarn collection "
            "cohorts {0} --k 4",
            plan.goal, cohorts.size());

    bool any = false;
    for (CohortFindings& cohort : cohorts) {
        // The findings are picked from this one reply, after the filters have dropped notes,
        // unverified and older creations. So a cohort can show fewer findings than --limit
        // although it has published more creations than that.
        QueryParams query{{"collection", cohort.alias}, {"limit", "50"}};
        auto reply = co_await collection_get(ctx, "creations_list", std::move(query));
        if (!reply) co_return fail(std::move(reply.error()));
        cohort.findings = verified_findings(*reply, plan.limit, plan.since);
        any = any || !cohort.findings.empty();
        say(fmt::format("  {} ({}): {} verified finding(s)\n", terminal_safe(cohort.cohort),
                        terminal_safe(cohort.alias), cohort.findings.size()));
    }
    // Having nothing to carry is a success, not an error, so a scheduled run over a quiet goal
    // ends normally.
    if (!any) {
        say("\nnothing verified to carry — no digests written.\n");
        co_return Result<void>{};
    }

    for (const CohortFindings& target : cohorts) {
        // These pointers refer to elements of `cohorts`, so that vector must not grow, shrink or
        // be sorted while this loop runs.
        std::vector<const CohortFindings*> others;
        // Cohorts are told apart by their cohort word, not by alias, and those without findings
        // are left out, so the number in the summary counts cohorts that have something to tell.
        // If c1 has 2 findings and c2 and c3 have none, c2 and c3 each get a digest of c1, and c1
        // gets none because its list is empty.
        for (const CohortFindings& c : cohorts)
            if (c.cohort != target.cohort && !c.findings.empty()) others.push_back(&c);
        if (others.empty()) continue;
        DigestText text = digest_text(others, plan.goal, plan.mode);
        const std::string shown_alias = terminal_safe(target.alias);
        // Leaves the iteration before the look-ups and the create, so a dry run sends the same
        // gathering reads as a real one but writes nothing. Names and titles come from the
        // service, so they go through terminal_safe for printing, while the manifest keeps them as
        // received.
        if (plan.dry_run) {
            say(fmt::format("\n[dry-run] would publish into {}:\n{}\n", shown_alias, terminal_safe(text.body)));
            continue;
        }
        // previous_digest takes its arguments by reference, and the thread name is a temporary. It
        // lives to the end of this full expression, the co_await included; storing the awaitable
        // first and awaiting it later would leave the reference dangling.
        Json supersedes =
            co_await previous_digest(ctx, target.alias, digest_thread(plan.goal, target.cohort, plan.mode));
        // A digest without its collection would reach no one: the parent must be found, not guessed.
        auto parent = co_await artifact_lookup(ctx, collection_ref(target.alias));
        // Two separate outcomes are checked: the look-up itself failed, or it worked and found no
        // collection. Both must be ruled out before the double dereference that reads the parent's
        // id.
        if (!parent) co_return fail(std::move(parent.error()));
        if (!*parent) co_return failf("no collection '{}' — it left the listing before its digest", shown_alias);
        Json body = Json::object();
        body["type"] = "creation";
        body["parent_id"] = artifact_id_of(**parent);
        body["manifest"] = digest_manifest(plan, target, std::move(text), std::move(supersedes), now_ms);
        auto created = co_await collection_post(ctx, "create", std::move(body));
        // Ends the run at the first failed create. Digests already written to cohorts earlier in
        // the order stay, and running again gives those cohorts a further digest that names the
        // earlier one as superseded, if the look-up finds it.
        if (!created) co_return fail(std::move(created.error()));
        say(fmt::format("  → digest into {}: {}\n", shown_alias, terminal_safe(artifact_id_of(*created))));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> digest_verb(const ParsedWords& args) {
    // One clock reading serves both the --since threshold and the `published_at` of each digest in
    // the run, so the two agree however long the requests take.
    const uint64_t now = now_ms();
    auto plan = digest_args(args, now);
    if (!plan) co_return fail(std::move(plan.error()));
    // Comes after the arguments are parsed, so a mistyped command ends with its usage or --since
    // error before a context is asked for.
    auto ctx = co_await artifact_context(args);
    if (!ctx) co_return fail(std::move(ctx.error()));
    co_return co_await digest_run(std::move(*ctx), std::move(*plan), now, stdout_say());
}

}  // namespace tarn::collection
