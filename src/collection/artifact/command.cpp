#include "collection/artifact/command.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/bundle.hpp"
#include "collection/artifact/client.hpp"
#include "collection/artifact/edit.hpp"
#include "collection/artifact/perm.hpp"
#include "collection/artifact/routes.hpp"
#include "collection/artifact/transfer.hpp"
#include "collection/artifact/views.hpp"
#include "platform/files.hpp"

namespace tarn::collection {

namespace {

constexpr std::string_view kHelp = R"(tarn artifact — manage artifacts (files, manifest, permissions, collections)

Needs an AGENT token (not a session token) + a workspace. `login --token <agent>` or pass
--token/--workspace; the workspace is also read from the agent token's claim.

create [<alias>] [--type T] [--collection] [--parent ID] [--mode mutable|versioned]
[--manifest JSON|--manifest-file F] [--visibility public] [--scope LABEL]
list [--parent ID]                              list artifacts (or a collection's children)
get <id>                                        manifest + config summary
inspect <id> [--version V]                      get + file listing (the web-UI 'expand')
delete <id>                                     delete an artifact/empty collection
edit <id> [--manifest JSON|--manifest-file F|--set k=v ...] [--type T] [--stage]
commit <id> [--comment C] [--version Label]     snapshot staged changes into a version
discard <id>                                    drop staged changes
files <id> [--version V]                        list files of a version
upload <id> <file> [--path P] [--multipart] [--part-size MB] [--commit]
download <id> <path> [--output F] [--version V] [--presigned]
rm-file <id> <path>                             stage a file removal
presign <id> <path> [--method GET|PUT] [--size BYTES] [--expires-in S]   direct-to-R2 presigned URL
quota                                           bytes stored / reserved / headroom vs the ceiling
zip <id> [--output F] [--version V] [--paths a,b]         download a zip of files
perm list <id>                                  show capability grants
perm grant <id> <principal> <code>              code: n|l|r|rw|*  (principal: user_id, '@role', or '*')
perm revoke <id> <principal>

Options: --json   --server <url>   --token <agent-token>   --workspace <id>

Modes: `--mode mutable` is a plain folder — a write lands immediately and there are no versions.
The default (`versioned`) stages writes until `commit`, which is what a dataset or a release wants;
`mutable` is what an agent's working folder wants. Same flag, same meaning, in the cloud shell's
`art create`.

Scope: `--scope LABEL` files the artifact under an opaque confinement label. A token issued with that
scope reaches ONLY artifacts carrying it — checked before permissions, so it beats even an explicit
grant, and an artifact with no scope is invisible to a scoped token. If your own credential is
already scoped, `create` stamps its scope and refuses any other.

Notes: a plain `upload` streams bytes through the Worker (works everywhere). `--multipart` uses
presigned direct-to-R2 part PUTs (needs R2 S3 creds on the server; the DATA plane is prod-only — a
local `wrangler dev` has no S3 endpoint). `upload --multipart --plan-only` prints the presigned plan.
)";

// A verb runs with the context already resolved and the words as parsed.
using VerbFn = asio::awaitable<Result<void>> (*)(ArtifactContext ctx, ParsedWords words);
// A check a verb makes before the context (a sub-verb chosen first).
using PreCheckFn = Result<void> (*)(const ParsedWords& words);

struct VerbRow {
    std::string_view word;
    std::array<std::string_view, 2> aliases{};
    VerbFn run = nullptr;
    PreCheckFn before_context = nullptr;
};

bool json_wanted(const ParsedWords& words) { return args_has_flag(words.flags, "json"); }

std::string positional(const ParsedWords& words, size_t index) {
    return index < words.positionals.size() ? words.positionals[index] : std::string();
}

std::string flag_text(const ParsedWords& words, std::string_view name) { return flag_or_default(words, name, ""); }

// The reply as JSON, or the text form when --json is not given.
Result<void> print_reply(const ParsedWords& words, const Json& reply, std::string_view text) {
    return json_wanted(words) ? print_json_result(reply) : print_result(text);
}

asio::awaitable<Result<void>> create_verb(ArtifactContext ctx, ParsedWords words) {
    ArtifactCreate create;
    create.alias = words.positionals.size() > 1 ? words.positionals[1] : args_value_of(words.flags, "alias").value_or("");
    const bool collection = args_has_flag(words.flags, "collection");
    create.type = flag_or_default(words, "type", collection ? "collection" : "generic");
    if (collection) create.config["is_collection"] = true;
    if (std::string mode = flag_text(words, "mode"); !mode.empty()) {
        if (mode != "mutable" && mode != "versioned")
            co_return failf("invalid --mode '{}' — use 'mutable' (writes land immediately) or 'versioned' (stage + commit)",
                            mode);
        create.config["mode"] = mode;
    }
    if (auto scope = args_value_of(words.flags, "scope")) {
        if (scope->empty()) co_return fail("--scope needs a label (an empty scope would confine nothing)");
        create.config["scope"] = *scope;
    }
    auto manifest = manifest_arg(words);
    if (!manifest) co_return fail(manifest.error());
    create.manifest = std::move(*manifest);
    create.parent_id = flag_text(words, "parent");
    create.visibility = flag_text(words, "visibility");

    const std::string workspace = ctx.workspace;
    auto reply = co_await artifact_create(std::move(ctx), std::move(create));
    if (!reply) co_return fail(reply.error());
    if (json_wanted(words)) co_return print_json_result(*reply);
    const Json* config = json_obj(*reply, "config");
    const bool made_collection = config && json_bool(*config, "is_collection").value_or(false);
    const std::string id = terminal_safe(json_str(*reply, "id").value_or("?"));
    plat::print_err(fmt::format("# created {} {} (alias: {}) in {}\n", made_collection ? "collection" : "artifact", id,
                                terminal_safe(json_str(*reply, "alias").value_or("-")), terminal_safe(workspace)));
    co_return print_result(id + "\n");
}

asio::awaitable<Result<void>> list_verb(ArtifactContext ctx, ParsedWords words) {
    std::string parent = flag_text(words, "parent");
    if (parent.empty()) parent = positional(words, 1);
    auto reply = co_await artifact_list(std::move(ctx), std::move(parent));
    if (!reply) co_return fail(reply.error());
    const Json* found = json_arr(*reply, "items");
    const Json items = found ? *found : Json::array();
    co_return print_reply(words, items, artifact_list_text(items));
}

asio::awaitable<Result<void>> get_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact get <id>");
    if (!id) co_return fail(id.error());
    auto record = co_await artifact_fetch(std::move(ctx), std::move(*id));
    if (!record) co_return fail(record.error());
    co_return print_reply(words, *record, artifact_summary_text(*record));
}

asio::awaitable<Result<void>> inspect_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact inspect <id> [--version V]");
    if (!id) co_return fail(id.error());
    auto record = co_await artifact_fetch(ctx, *id);
    if (!record) co_return fail(record.error());
    // The listing only adds to the summary: an artifact whose files cannot be listed is still shown.
    auto listing = co_await artifact_list_files(std::move(ctx), std::move(*id), flag_text(words, "version"));
    const Json none = Json::object();
    const Json& listed = listing ? *listing : none;
    const Json* found = json_arr(listed, "files");
    const Json files = found ? *found : Json::array();
    const std::optional<std::string> version = json_str(listed, "version");
    if (json_wanted(words)) {
        Json out = Json::object();
        out["artifact"] = *record;
        out["files"] = files;
        out["version"] = listed.is_object() && listed.contains("version") ? listed["version"] : Json(nullptr);
        co_return print_json_result(out);
    }
    std::string text = artifact_summary_text(*record);
    text += fmt::format("\nFiles ({}, version {}):\n", files.size(), version ? terminal_safe(*version) : "-");
    text += files.empty() ? "  (none)\n" : file_table_text(files);
    co_return print_result(text);
}

asio::awaitable<Result<void>> delete_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact delete <id>");
    if (!id) co_return fail(id.error());
    auto reply = co_await artifact_delete(std::move(ctx), *id);
    if (!reply) co_return fail(reply.error());
    co_return print_reply(words, *reply, fmt::format("deleted {}\n", terminal_safe(json_str(*reply, "deleted").value_or(*id))));
}

asio::awaitable<Result<void>> commit_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact commit <id> [--comment C] [--version Label]");
    if (!id) co_return fail(id.error());
    auto reply = co_await artifact_commit(std::move(ctx), *id, flag_text(words, "comment"), flag_text(words, "version"));
    if (!reply) co_return fail(reply.error());
    const Json* versions = json_arr(*reply, "versions");
    co_return print_reply(words, *reply,
                          fmt::format("committed {} (versions: {}, files: {})\n", terminal_safe(*id),
                                      versions ? versions->size() : 0, json_u64(*reply, "file_count").value_or(0)));
}

asio::awaitable<Result<void>> discard_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact discard <id>");
    if (!id) co_return fail(id.error());
    auto reply = co_await artifact_discard(std::move(ctx), *id);
    if (!reply) co_return fail(reply.error());
    co_return print_reply(words, *reply, fmt::format("discarded staged changes on {}\n", terminal_safe(*id)));
}

asio::awaitable<Result<void>> files_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact files <id> [--version V]");
    if (!id) co_return fail(id.error());
    auto reply = co_await artifact_list_files(std::move(ctx), std::move(*id), flag_text(words, "version"));
    if (!reply) co_return fail(reply.error());
    const Json* files = json_arr(*reply, "files");
    std::string text = files && !files->empty()
                           ? file_table_text(*files)
                           : fmt::format("no files (version {})\n", terminal_safe(json_str(*reply, "version").value_or("-")));
    co_return print_reply(words, *reply, text);
}

asio::awaitable<Result<void>> quota_verb(ArtifactContext ctx, ParsedWords words) {
    auto reply = co_await artifact_storage_usage(std::move(ctx));
    if (!reply) co_return fail(reply.error());
    co_return print_reply(words, *reply, quota_text(*reply));
}

// The verbs in the order the help lists them; words are compared exactly.
constexpr VerbRow kVerbs[] = {
    {"create", {"new"}, create_verb},
    {"list", {"ls"}, list_verb},
    {"get", {"read"}, get_verb},
    {"inspect", {"show"}, inspect_verb},
    {"delete", {"rm", "del"}, delete_verb},
    {"edit", {"edit-manifest"}, edit_verb},
    {"commit", {}, commit_verb},
    {"discard", {}, discard_verb},
    {"files", {}, files_verb},
    {"upload", {"put"}, upload_verb},
    {"download", {"get-file"}, download_verb},
    {"rm-file", {"remove-file"}, rm_file_verb},
    {"presign", {}, presign_verb},
    {"quota", {"usage"}, quota_verb},
    {"zip", {}, zip_verb},
    {"perm", {"permission", "perms"}, perm_verb, perm_check},
};

const VerbRow* find_verb(std::string_view word) {
    for (const VerbRow& row : kVerbs) {
        if (row.word == word) return &row;
        for (std::string_view alias : row.aliases)
            if (!alias.empty() && alias == word) return &row;
    }
    return nullptr;
}

std::string verb_usage(std::string_view got) {
    std::string words;
    for (const VerbRow& row : kVerbs) words += (words.empty() ? "" : "|") + std::string(row.word);
    return fmt::format("usage: tarn artifact <{}> (got '{}')", words, terminal_safe(got));
}

}  // namespace

std::string_view artifact_help() { return kHelp; }

Result<void> print_result(std::string_view text) {
    if (auto written = plat::write_standard_output(text); !written)
        return fail(written.error().context("could not write to standard output"));
    return {};
}

Result<void> print_json_result(const Json& value) { return print_result(json_pretty(value) + "\n"); }

Result<std::string> artifact_id_arg(const ParsedWords& words, size_t index, std::string_view usage) {
    std::optional<std::string> id;
    if (index < words.positionals.size()) id = words.positionals[index];
    if (!id) id = args_value_of(words.flags, "artifact");
    if (!id) id = args_value_of(words.flags, "id");
    if (!id) return fail(std::string(usage));
    return std::string(trim(*id));
}

Result<std::optional<Json>> manifest_arg(const ParsedWords& words) {
    if (std::string text = flag_text(words, "manifest"); !text.empty()) {
        auto parsed = json_parse(text);
        if (!parsed) return failf("--manifest is not valid JSON: {}", parsed.error().message);
        return std::optional<Json>(std::move(*parsed));
    }
    std::string path = flag_text(words, "manifest-file");
    if (path.empty()) return std::optional<Json>();
    auto text = read_local_file(path);
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) return failf("read {}: stream did not contain valid UTF-8", path);
    auto parsed = json_parse(*text);
    if (!parsed) return failf("{} is not valid JSON: {}", path, parsed.error().message);
    return std::optional<Json>(std::move(*parsed));
}

asio::awaitable<Result<void>> artifact_command(std::vector<std::string> words) {
    ParsedWords parsed = cli_args_split(words);
    const std::string verb = positional(parsed, 0);
    if (verb.empty() || verb == "help" || verb == "-h") co_return print_result(kHelp);
    const VerbRow* row = find_verb(verb);
    if (!row) co_return fail(verb_usage(verb));
    if (row->before_context) {
        if (auto checked = row->before_context(parsed); !checked) co_return checked;
    }
    auto ctx = co_await artifact_context(parsed);
    if (!ctx) co_return fail(ctx.error());
    co_return co_await row->run(std::move(*ctx), std::move(parsed));
}

}  // namespace tarn::collection
