/*
 * Turns one parsed publish command into requests made one after another, and the outcome into a
 * PublishResult that is rendered as JSON or text. collection_publish first gathers what the
 * manifest needs (title, target, collection id, channel block, verify record), because the create
 * request carries the finished manifest. The id in that request's reply then drives the uploads,
 * the commit and the cover request. A failed upload or commit ends the run, while trouble after
 * the commit is recorded in the result or dropped. Runs share one lock, taken around
 * target_collection when the options ask for it.
 */
#include "collection/publish/sequence.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/admission/share.hpp"
#include "collection/artifact/bundle.hpp"
#include "collection/artifact/client.hpp"
#include "collection/artifact/command.hpp"
#include "collection/kesto/copy.hpp"
#include "collection/publish/cover.hpp"
#include "collection/publish/manifest.hpp"
#include "collection/publish/target.hpp"
#include "collection/service.hpp"
#include "session/tables.hpp"

namespace tarn::collection {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Returned as the error text when the command has no word after "publish".
constexpr std::string_view kUsage =
    "usage: tarn collection publish <linkId|url|./dir> --title \"…\" [--summary \"…\"] [--to <collection>]";

// Made on first use, on the process's runtime: only the daemon asks for it.
session::AsyncLock& collections_lock() {
    static session::RuntimeLock lock;
    return lock.get();
}

// Uses fputs, not a printf call, so a "%" in a verify command's output is printed as it stands.
void print_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// The target collection's id: found by its alias, or, for "main" alone, made under the root feed
// (which is made too when it is missing). A look-up that fails is the error: only "not there"
// makes anything.
asio::awaitable<Result<std::string>> target_collection(const ArtifactContext& ctx, const std::string& name) {
    // collection_ref adds the prefix only once, so "notes" and "collections/notes" look up the
    // same alias.
    const std::string alias = collection_ref(name);
    auto found = co_await artifact_lookup(ctx, alias);
    // The outer result is the request, the inner optional is the record. Treating a failed request
    // as "not there" would try to make a second "main" whenever the service could not answer.
    if (!found) co_return fail(std::move(found.error()));
    if (*found) co_return artifact_id_of(**found);
    if (name != "main")
        co_return failf("no collection '{0}' — create it first:\n  tarn collection create {0} --title \"…\" "
                        "--description \"…\"",
                        name);
    // The root feed's id goes into the create body, so the root has to exist before "main" can be
    // made.
    auto root = co_await collection_ensure(ctx);
    if (!root) co_return fail(std::move(root.error()));
    auto made = co_await collection_post(ctx, "create", default_collection_body(*root));
    if (!made) co_return fail(std::move(made.error()));
    co_return artifact_id_of(*made);
}

// A record that cannot be read, or that has no manifest object, counts as not editorial. The
// answer feeds the manifest and the reported status; it does not decide whether the creation is
// posted.
asio::awaitable<bool> collection_is_editorial(const ArtifactContext& ctx, const std::string& id) {
    auto record = co_await artifact_read(ctx, id);
    if (!record) co_return false;
    const Json* manifest = json_obj(*record, "manifest");
    co_return manifest && json_str(*manifest, "review") == "editorial";
}

// Uploads every file of the bundle in listing order, stopping at the first failure.
asio::awaitable<Result<uint64_t>> bundle_upload(const ArtifactContext& ctx, const std::string& id,
                                                const std::string& dir) {
    // The directory walk runs through run_blocking so that it does not hold up the coroutine's
    // thread. Capturing `dir` by reference is sound because this coroutine stays suspended until
    // the walk is done and the caller keeps the string alive.
    auto listed = co_await run_blocking([&dir] { return bundle_files(fs::path(dir)); });
    if (!listed) co_return fail(std::move(listed.error()));
    // An empty directory is an error rather than a count of 0, so the caller returns before its
    // commit.
    if (listed->empty()) co_return failf("{} holds no files — nothing to archive", dir);
    uint64_t sent = 0;
    for (BundleFile& file : *listed) {
        if (auto up = co_await creation_file_upload(ctx, id, std::move(file.local), std::move(file.relative)); !up)
            co_return fail(up.error());
        // Counts completed uploads only. On a failure the count is discarded and the error is
        // returned in its place.
        ++sent;
    }
    co_return sent;
}

}  // namespace

// `cover` and `live_url` are written as null when unset, so a reader of the JSON finds the same
// ten members after any publish.
Json publish_result_json(const PublishResult& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["title"] = r.title;
    j["collection"] = r.collection;
    j["status"] = r.status;
    j["snapshot"] = r.snapshot;
    j["files"] = r.files;
    j["cover"] = json_or_null(r.cover);
    j["kesto"] = r.kesto;
    j["live_url"] = json_or_null(r.live_url);
    j["source"] = r.source;
    return j;
}

std::string publish_result_text(const PublishResult& r) {
    // Titles, ids, paths and URLs come from the user or the service, so they pass through
    // terminal_safe before printing. The status does not need it: collection_publish sets it to
    // one of two fixed words.
    const std::string id = terminal_safe(r.id);
    std::string out = fmt::format("{} {}\n  collection:  {}\n  post:     {}\n", r.status, terminal_safe(r.title),
                                  terminal_safe(r.collection), id);
    // The branches rely on the exact words of snapshot_word; any word other than "full" and
    // "cover-only" is reported as a note. The cover note and the outward copy's result appear in
    // the JSON form alone.
    if (r.snapshot == "full") {
        out += fmt::format("  archived: {} files from {}\n", r.files, terminal_safe(r.source));
    } else if (r.snapshot == "cover-only") {
        out += fmt::format("  archived: cover only — {} is live-or-gone, not captured\n"
                           "            (publish a served DIRECTORY to archive the content itself)\n",
                           terminal_safe(r.live_url.value_or("")));
    } else {
        out += "  archived: nothing — this post is a note\n";
    }
    if (r.status == "submitted")
        out += fmt::format("\nthis collection reviews before publishing; a moderator must run:\n"
                           "  tarn collection review {} --approve\n",
                           id);
    return out;
}

// Takes the words by value, so the coroutine's own frame holds them across every suspension, even
// if the caller's copy is gone by then.
asio::awaitable<Result<PublishResult>> collection_publish(ParsedWords words, PublishOptions options) {
    auto ctx = co_await artifact_context(words);
    if (!ctx) co_return fail(std::move(ctx.error()));
    auto word = required_target(words, kUsage);
    if (!word) co_return fail(std::move(word.error()));

    const LinkMatch link = feed_publish_target(*word);
    // The title comes from --title, else from the matched link's label. A word that matched no
    // link has no label, so a plain path or URL needs the flag.
    std::optional<std::string> title = flag_nonempty(words, "title");
    if (!title && link.label && !link.label->empty()) title = *link.label;
    if (!title) co_return fail("--title is required — it is the one line a reader scans");
    if (auto refused = kind_refusal(words)) co_return fail(std::move(*refused));

    // Resolved before the collection is touched. It cannot fail: a word that names nothing known
    // gives a target of kind `nothing`, which is published as a note.
    const PublishTarget target = co_await publish_target_resolve(link, flag_nonempty(words, "dir").value_or(""));
    const bool bundle = target.kind == PublishTarget::Kind::bundle;

    const std::string name = flag_nonempty(words, "to").value_or("main");
    // Declared outside the branch so that the guard `held` dies at the end of its block. The lock
    // covers finding or making the collection, and slow work such as the verify run and the
    // uploads happens without it.
    Result<std::string> collection_id;
    if (options.serialise_collections) {
        auto held = co_await collections_lock().lock();
        collection_id = co_await target_collection(*ctx, name);
    } else {
        collection_id = co_await target_collection(*ctx, name);
    }
    if (!collection_id) co_return fail(std::move(collection_id.error()));
    const bool editorial = co_await collection_is_editorial(*ctx, *collection_id);

    ManifestParts parts;
    parts.title = *title;
    parts.target = target;
    parts.editorial = editorial;
    const std::optional<std::string> cover_file = flag_nonempty(words, "cover");
    // The same file name is used for the upload below, so the manifest's cover entry and the
    // stored file agree.
    if (cover_file) parts.cover = file_name_of(*cover_file);
    // A blank --channel is treated as absent. A channel that cannot be resolved ends the run here,
    // before the creation exists.
    if (auto channel = args_value_of(words.flags, "channel"); channel && !trim(*channel).empty()) {
        auto block = co_await channel::chancli_channel_urls(*channel);
        if (!block) co_return fail(std::move(block.error()));
        parts.channel = std::move(*block);
    }
    // Taken before the verify command starts, so a long run does not shift the publish time.
    parts.published_at = now_ms();
    if (auto cmd = flag_nonempty(words, "verify-cmd")) {
        const fs::path dir = verify_dir(words);
        // The command blocks until it ends, hence run_blocking. `cmd` and `dir` are locals of this
        // suspended coroutine, so the captured references stay valid.
        VerifyOutcome verify = co_await run_blocking([&cmd, &dir] { return verify_record_run(*cmd, dir); });
        // A failed verification does not stop the publish; it is recorded in the manifest. The
        // warning goes to stderr, which keeps it out of the JSON on stdout.
        if (verify.failed)
            print_err(fmt::format("⚠ verify-cmd FAILED — publishing with result:\"fail\"\n{}\n", verify.output));
        parts.verified_by = std::move(verify.record);
    }
    Json manifest = creation_manifest(words, parts);

    Json create = Json::object();
    create["type"] = "creation";
    create["parent_id"] = *collection_id;
    // Copied, not moved: the outward copy reads the summary and kind back from `manifest` further
    // down.
    create["manifest"] = manifest;
    auto created = co_await collection_post(*ctx, "create", std::move(create));
    if (!created) co_return fail(std::move(created.error()));

    PublishResult result;
    result.id = artifact_id_of(*created);
    result.title = *title;
    result.collection = collection_ref(name);
    // Worked out from the collection's review setting, not read from the create reply.
    result.status = editorial ? "submitted" : "published";
    result.snapshot = std::string(snapshot_word(target));
    result.live_url = target.live_url;
    result.source = bundle ? target.directory : "";

    if (bundle) {
        auto sent = co_await bundle_upload(*ctx, result.id, target.directory);
        if (!sent) co_return fail(std::move(sent.error()));
        result.files = *sent;
    }
    if (cover_file) {
        if (auto up = co_await creation_file_upload(*ctx, result.id, fs::path(*cover_file), *parts.cover); !up)
            co_return fail(up.error());
        // A bundle of 3 files with --cover ends at 4. A note or a lone URL with --cover ends at 1,
        // which is enough for the commit below.
        ++result.files;
    }
    // With nothing uploaded there is nothing to commit, as for a note without a cover.
    if (result.files > 0) {
        if (auto committed = co_await creation_commit(*ctx, result.id); !committed)
            co_return fail(std::move(committed.error()));
    }
    // A cover is requested only when the user neither supplied one nor declined it. A failure
    // becomes the note text in `result.cover` instead of an error.
    if (!cover_file && !args_has_flag(words.flags, "no-cover")) {
        auto cover = co_await creation_cover_set(*ctx, result.id, std::nullopt);
        result.cover = cover ? *cover : fmt::format("cover: not generated ({})", cover.error().message);
    }
    // Reached only after the uploads and the commit went through, so a link is not marked for a
    // publish that broke off. The outcome is dropped on purpose, since the creation already
    // stands.
    if (link.id) (void)publish_link_mark(*link.id, result.id);

    if (args_has_flag(words.flags, "to-kesto")) {
        KestoCopyRequest copy;
        copy.creation_id = result.id;
        copy.title = result.title;
        copy.summary = json_str(manifest, "summary").value_or("");
        copy.kind = json_str(manifest, "kind").value_or("report");
        // This is the name as given or "main", whereas `result.collection` holds the alias
        // "collections/main".
        copy.collection = name;
        copy.workspace_id = ctx->workspace;
        if (bundle) copy.bundle_dir = fs::path(target.directory);
        copy.owner_flag = args_value_of(words.flags, "kesto-owner").value_or("");
        copy.agent_flag = args_value_of(words.flags, "kesto-agent").value_or("");
        result.kesto = co_await kesto_copy_outward(std::move(copy), args_has_flag(words.flags, "json"));
    }
    co_return result;
}

// Runs with the default options, so without the lock. `words` is a reference here and must outlive
// the awaited call.
asio::awaitable<Result<void>> collection_publish_cmd(const ParsedWords& words) {
    auto published = co_await collection_publish(words);
    if (!published) co_return fail(std::move(published.error()));
    if (args_has_flag(words.flags, "json")) co_return print_json_result(publish_result_json(*published));
    co_return print_result(publish_result_text(*published));
}

}  // namespace tarn::collection
