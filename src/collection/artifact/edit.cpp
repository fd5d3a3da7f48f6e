#include "collection/artifact/edit.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/bundle.hpp"
#include "collection/artifact/command.hpp"
#include "collection/artifact/routes.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

namespace {

constexpr std::string_view kArtifactEditUsage =
    "usage: tarn artifact edit <id> [--manifest JSON | --manifest-file F | --set k=v ...] [--type T] [--stage]";

// --config with a non-empty value: a JSON object given inline or as @file. Checked before any
// request, so a wrong value costs no read.
Result<std::optional<Json>> config_arg(const ParsedWords& words) {
    const std::string text = flag_or_default(words, "config", "");
    if (text.empty()) return std::optional<Json>();
    auto given = json_or_file_arg(text);
    if (!given) return fail(given.error());
    if (!given->is_object()) return fail("--config must be a JSON object");
    return std::optional<Json>(std::move(*given));
}

// "edited {id} ({member} keys: {n})": n counts the members of the reply's manifest or config, or
// of that member under `staging` when the edit was staged.
std::string edited_text(const Json& reply, const std::string& id, std::string_view member, bool staged) {
    const Json* holder = staged ? json_obj(reply, "staging") : &reply;
    const Json* counted = holder ? json_obj(*holder, member) : nullptr;
    const size_t keys = counted ? counted->size() : 0;
    if (staged) return fmt::format("edited {} (staged — `commit` to apply; {} keys: {})\n", terminal_safe(id), member, keys);
    return fmt::format("edited {} ({} keys: {})\n", terminal_safe(id), member, keys);
}

}  // namespace

Result<Json> json_or_file_arg(std::string_view text) {
    std::string owned;
    if (text.starts_with('@')) {
        const std::string path(text.substr(1));
        auto bytes = read_local_file(path);
        if (!bytes) return fail(bytes.error());
        if (!is_valid_utf8(*bytes)) return failf("read {}: stream did not contain valid UTF-8", path);
        owned = std::move(*bytes);
        text = owned;
    }
    auto parsed = json_parse(text);
    if (!parsed) return failf("invalid JSON: {}", parsed.error().message);
    return std::move(*parsed);
}

Result<Json> manifest_patched(Json manifest, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) return failf("--set expects key=value (got '{}')", piece);
        const std::string value = piece.substr(eq + 1);
        auto parsed = json_parse(value);
        manifest[piece.substr(0, eq)] = parsed ? std::move(*parsed) : Json(value);
    }
    return manifest;
}

Result<Json> config_patched(Json config, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) return failf("--config-set expects k=v (got '{}')", piece);
        auto value = json_or_file_arg(std::string_view(piece).substr(eq + 1));
        if (!value) return fail(value.error());
        config[std::string(trim(std::string_view(piece).substr(0, eq)))] = std::move(*value);
    }
    return config;
}

asio::awaitable<Result<void>> edit_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, kArtifactEditUsage);
    if (!id) co_return fail(id.error());
    const std::vector<std::string> set_pieces = flag_values(words, "set");
    auto manifest = manifest_arg(words);
    if (!manifest) co_return fail(manifest.error());
    if (*manifest && !set_pieces.empty())
        co_return fail("--manifest and --set cannot be combined: one replaces the manifest, the other patches it");
    auto whole_config = config_arg(words);
    if (!whole_config) co_return fail(whole_config.error());
    const std::vector<std::string> config_pieces = *whole_config ? std::vector<std::string>() : flag_values(words, "config-set");

    ArtifactEdit edit;
    edit.id = *id;
    edit.manifest = std::move(*manifest);
    if (!edit.manifest && !set_pieces.empty()) {
        auto record = co_await artifact_fetch(ctx, *id);
        if (!record) co_return fail(record.error());
        auto patched = manifest_patched(object_member(*record, "manifest"), set_pieces);
        if (!patched) co_return fail(patched.error());
        edit.manifest = std::move(*patched);
    }
    if (*whole_config || !config_pieces.empty()) {
        // Read again rather than reuse the manifest's read: each patch starts from what is stored.
        auto record = co_await artifact_fetch(ctx, *id);
        if (!record) co_return fail(record.error());
        Json config = object_member(*record, "config");
        if (*whole_config) {
            for (auto& [key, value] : (*whole_config)->items()) config[key] = value;
            edit.config = std::move(config);
        } else {
            auto patched = config_patched(std::move(config), config_pieces);
            if (!patched) co_return fail(patched.error());
            edit.config = std::move(*patched);
        }
    }
    edit.type = flag_or_default(words, "type", "");
    edit.stage = args_has_flag(words.flags, "stage");
    if (!edit.manifest && !edit.config && edit.type.empty())
        co_return fail("nothing to edit — pass --manifest/--manifest-file, --set k=v, --config/--config-set k=v, or --type");

    const bool staged = edit.stage;
    auto reply = co_await artifact_edit(std::move(ctx), std::move(edit));
    if (!reply) co_return fail(reply.error());
    if (args_has_flag(words.flags, "json")) co_return print_json_result(*reply);
    const bool config_named = args_has_flag(words.flags, "config") || args_has_flag(words.flags, "config-set");
    co_return print_result(edited_text(*reply, *id, config_named ? "config" : "manifest", staged));
}

}  // namespace tarn::collection
