#include "collection/artifact/perm.hpp"

#include <array>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/table.hpp"
#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/artifact/routes.hpp"

namespace tarn::collection {

namespace {

enum class PermAction { list, grant, revoke };

struct PermRow {
    PermAction action;
    std::array<std::string_view, 4> words;
};

constexpr PermRow kPermVerbs[] = {
    {PermAction::list, {"list", "ls", "show", ""}},
    {PermAction::grant, {"grant", "set", "add"}},
    {PermAction::revoke, {"revoke", "rm", "remove"}},
};

struct Code {
    std::string_view code;
    std::string_view meaning;
};
// In the order the messages list them.
constexpr Code kCodes[] = {{"n", "none"}, {"l", "list"}, {"r", "read"}, {"rw", "read+write"}, {"*", "admin (full)"}};
constexpr std::string_view kCodeList = "n/l/r/rw/*";
constexpr std::string_view kCodeLegend = "(n=none l=list r=read rw=read_write *=admin)";

std::string sub_verb_of(const ParsedWords& words) { return words.positionals.size() > 1 ? words.positionals[1] : ""; }

// Positional word `index`, else the flag's value; empty when neither is given.
std::string perm_word(const ParsedWords& words, size_t index, std::string_view flag) {
    if (index < words.positionals.size()) return words.positionals[index];
    return args_value_of(words.flags, flag).value_or("");
}

std::optional<PermAction> perm_action(std::string_view word) {
    for (const PermRow& row : kPermVerbs) {
        // The list row's empty word stands for "no sub-verb"; the other rows' unused slots match nothing.
        const bool matched = std::ranges::any_of(row.words, [&](std::string_view w) {
            return w == word && (!w.empty() || row.action == PermAction::list);
        });
        if (matched) return row.action;
    }
    return std::nullopt;
}

asio::awaitable<Result<void>> perm_list(ArtifactContext ctx, const ParsedWords& words) {
    auto id = artifact_id_arg(words, 2, "usage: tarn artifact perm list <id>");
    if (!id) co_return fail(id.error());
    auto record = co_await artifact_fetch(std::move(ctx), std::move(*id));
    if (!record) co_return fail(record.error());
    const Json perms = config_permissions(*record);
    if (args_has_flag(words.flags, "json")) co_return print_json_result(perms);
    if (perms.empty()) co_return print_result("no explicit permissions (only workspace-scope authority applies)\n");
    std::vector<std::vector<std::string>> rows{{"PRINCIPAL", "CODE", "MEANS"}};
    for (const auto& [principal, code] : perms.items()) {
        const std::string text = code.is_string() ? code.get<std::string>() : "";
        rows.push_back({terminal_safe(principal), terminal_safe(text),
                        std::string(code.is_string() ? permission_meaning(text) : "?")});
    }
    co_return print_result(render_table(rows));
}

asio::awaitable<Result<void>> perm_grant(ArtifactContext ctx, const ParsedWords& words) {
    auto id = artifact_id_arg(words, 2, "usage: tarn artifact perm grant <id> <principal> <code>");
    if (!id) co_return fail(id.error());
    const std::string principal = perm_word(words, 3, "principal");
    if (principal.empty())
        co_return fail("usage: tarn artifact perm grant <id> <principal> <code>  (principal: a user_id, '@<role>', or '*')");
    const std::string code = perm_word(words, 4, "code");
    if (code.empty()) co_return failf("missing permission code — one of {} {}", kCodeList, kCodeLegend);
    if (std::ranges::none_of(kCodes, [&](const Code& c) { return c.code == code; }))
        co_return failf("invalid permission code '{}' — use one of {} {}", terminal_safe(code), kCodeList, kCodeLegend);

    auto record = co_await artifact_fetch(ctx, *id);
    if (!record) co_return fail(record.error());
    Json perms = config_permissions(*record);
    // A principal already granted keeps its place; a new one goes last.
    perms[principal] = code;
    auto reply = co_await artifact_set_permissions(std::move(ctx), *id, std::move(perms));
    if (!reply) co_return fail(reply.error());
    if (args_has_flag(words.flags, "json")) co_return print_json_result(config_permissions(*reply));
    co_return print_result(fmt::format("granted {} to {} on {}\n", code, terminal_safe(principal), terminal_safe(*id)));
}

asio::awaitable<Result<void>> perm_revoke(ArtifactContext ctx, const ParsedWords& words) {
    constexpr std::string_view kUsage = "usage: tarn artifact perm revoke <id> <principal>";
    auto id = artifact_id_arg(words, 2, kUsage);
    if (!id) co_return fail(id.error());
    const std::string principal = perm_word(words, 3, "principal");
    if (principal.empty()) co_return fail(std::string(kUsage));

    auto record = co_await artifact_fetch(ctx, *id);
    if (!record) co_return fail(record.error());
    Json perms = config_permissions(*record);
    if (!perms.contains(principal))
        co_return failf("principal '{}' has no explicit grant on {}", terminal_safe(principal), terminal_safe(*id));
    erase_moving_last(perms, principal);
    auto reply = co_await artifact_set_permissions(std::move(ctx), *id, std::move(perms));
    if (!reply) co_return fail(reply.error());
    if (args_has_flag(words.flags, "json")) co_return print_json_result(config_permissions(*reply));
    co_return print_result(fmt::format("revoked {} on {}\n", terminal_safe(principal), terminal_safe(*id)));
}

}  // namespace

Json config_permissions(const Json& record) {
    const Json* config = json_obj(record, "config");
    const Json* perms = config ? json_obj(*config, "permissions") : nullptr;
    return perms ? *perms : Json::object();
}

std::string_view permission_meaning(std::string_view code) {
    for (const Code& c : kCodes)
        if (c.code == code) return c.meaning;
    return "?";
}

Result<void> perm_check(const ParsedWords& words) {
    const std::string sub = sub_verb_of(words);
    if (!perm_action(sub)) return failf("usage: tarn artifact perm <list|grant|revoke> (got '{}')", terminal_safe(sub));
    return {};
}

asio::awaitable<Result<void>> perm_verb(ArtifactContext ctx, ParsedWords words) {
    const auto action = perm_action(sub_verb_of(words));
    if (!action) co_return perm_check(words);
    switch (*action) {
    case PermAction::list: co_return co_await perm_list(std::move(ctx), words);
    case PermAction::grant: co_return co_await perm_grant(std::move(ctx), words);
    case PermAction::revoke: co_return co_await perm_revoke(std::move(ctx), words);
    }
    co_return Result<void>{};
}

}  // namespace tarn::collection
