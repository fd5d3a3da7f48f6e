/*
 * Reads and changes the grants kept inside a collection's config. A change follows one path:
 * resolve the target, re-read the stored record, split it into a `Grants` pair, edit that local
 * copy, then write the whole config back with `write_grants`. Because edits stay local until that
 * write, a refusal on the way leaves the stored grants as they were. `share` and `team` finish
 * through `grants_answer`, while `visibility` writes and answers by itself; calling `team` or
 * `visibility` without a change only reads.
 */
#include "collection/config/grants.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/config/make.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"
#include "foundation/http/client.hpp"

namespace tarn::collection {

namespace {

constexpr std::string_view kShareUsage =
    "usage: tarn collection share <slug> --with <user> [--role reader|moderator] | --public";
constexpr std::string_view kTeamUsage =
    "usage: tarn collection team <slug> [--add <who> --as editor|reader] [--remove <who>]";
constexpr std::string_view kVisibilityUsage =
    "usage: tarn collection visibility <slug> [workspace|shared|org|unlisted|public]";

// `lookup` matches `word` and returns `code`. `kRoleTexts` fills the same shape differently, with
// a stored code in `word` and its description in `code`.
struct RoleWord {
    std::string_view word;
    std::string_view code;
};

// Several words share one code, so the word typed cannot be recovered from a stored grant:
// `moderator` and `editor` both store "rw". No word here yields the code "*", so `share` cannot
// name an owner.
constexpr RoleWord kShareRoles[] = {
    {"reader", "r"}, {"read", "r"}, {"moderator", "rw"}, {"editor", "rw"}, {"write", "rw"},
};
// Accepts the words of `share` plus `reviewer`, `owner` and `admin`. The code "*" stored for the
// last two is a capability, unlike the grantee "*", which addresses everyone.
constexpr RoleWord kTeamRoles[] = {
    {"editor", "rw"}, {"moderator", "rw"}, {"reviewer", "rw"}, {"write", "rw"}, {"reader", "r"},
    {"read", "r"},    {"owner", "*"},      {"admin", "*"},
};

// "l" and "n" can be shown but not set through `share` or `team`, whose role tables yield just
// "r", "rw" and "*".
constexpr RoleWord kRoleTexts[] = {
    {"*", "owner      — everything, including deleting the collection"},
    {"rw", "editor     — publish, moderate, review, edit the guidelines"},
    {"r", "reader     — read creations and their archives"},
    {"l", "lister     — see that creations exist, not their contents"},
    {"n", "none       — explicitly denied"},
};

constexpr std::string_view kVisibilityWords[] = {"workspace", "shared", "org", "unlisted", "public"};

std::optional<std::string> lookup(std::span<const RoleWord> table, std::string_view word) {
    // Exact and case-sensitive: "editor" in `kTeamRoles` gives "rw", "Editor" gives nothing.
    for (const RoleWord& row : table)
        if (row.word == word) return std::string(row.code);
    return std::nullopt;
}

// The grantees that address everyone. `share` and `team` refuse them anything but "r", and
// `visibility_of` reads either one as public or unlisted.
bool unbounded(std::string_view grantee) { return grantee == "*" || grantee == "@"; }

// The role word of a flag: the default when the flag is absent; given empty it is a word too.
std::string role_word(const ParsedWords& args, std::string_view flag, std::string_view fallback) {
    return args_value_of(args.flags, flag).value_or(std::string(fallback));
}

std::string nonempty_value(const ParsedWords& args, std::string_view flag) {
    // An absent flag and an empty one both come back as "", so callers need a single emptiness
    // test.
    return args_value_of(args.flags, flag).value_or("");
}

// The config of the re-read record and its grants, each an object whatever was stored.
struct Grants {
    Json config;
    Json permissions;
};

Grants grants_of(const Json& record) {
    Grants g{object_member(record, "config"), Json::object()};
    // A separate copy: edits to `permissions` do not show in `config` until `write_grants` puts
    // them back.
    g.permissions = object_member(g.config, "permissions");
    return g;
}

asio::awaitable<Result<void>> write_grants(const CollectionTarget& target, Grants& g) {
    // The whole config goes into the write, not just the grants, so `g` has to start from the
    // stored record. Built from an empty fallback, it would carry none of the collection's other
    // settings.
    g.config["permissions"] = g.permissions;
    auto written = co_await collection_config_write(target.ctx, target.id, g.config);
    if (!written) co_return fail(std::move(written.error()));
    co_return Result<void>{};
}

// The organisation the workspace belongs to, or nothing when it belongs to none.
asio::awaitable<Result<std::optional<std::string>>> workspace_org(const ArtifactContext& ctx) {
    Json body = Json::object();
    body["workspace_id"] = ctx.workspace;
    auto reply = co_await json_request("POST", server_base(ctx) + "/auth/orgs/workspace", ctx.token,
                                       json_compact(body));
    if (!reply) co_return fail(std::move(reply.error()));
    auto org = json_str(*reply, "org_id");
    // Belonging to no organisation is a success holding an empty optional, so the caller checks
    // twice, first for an error and then for a value.
    if (!org || org->empty()) co_return std::optional<std::string>{};
    co_return org;
}

// The JSON answer of these verbs: the collection's address and the one member the verb is about.
Result<void> print_collection_member(const std::string& address, const std::string& key, const Json& value) {
    Json out = Json::object();
    out["collection"] = address;
    out[key] = value;
    return print_json_result(out);
}

// Writes the grants back when the verb changed them, then answers with them: as JSON under `key`,
// else as the verb's listing.
asio::awaitable<Result<void>> grants_answer(const ParsedWords& args, const CollectionTarget& target, Grants& g,
                                            bool changed, std::string key,
                                            std::string (*view)(std::string_view, const Json&)) {
    // The write comes before any output, so a failed one returns its error without printing grants
    // that were not stored.
    if (changed)
        if (auto written = co_await write_grants(target, g); !written) co_return written;
    const std::string address = collection_ref(target.subject);
    if (args_has_flag(args.flags, "json")) co_return print_collection_member(address, key, g.permissions);
    co_return print_result(view(terminal_safe(address), g.permissions));
}

std::string visibility_line(std::string_view word, std::string_view address) {
    if (word == "public") return "  anyone can read it, and it is listed for anyone browsing\n";
    if (word == "unlisted") return "  anyone with the link can read it; it is hidden from browsing\n";
    if (word == "shared") return "  the people you granted, plus this workspace's members\n";
    if (word == "org")
        return fmt::format(
            "  everybody in the organization this workspace belongs to, plus its own members\n"
            "  (run `tarn collection visibility {}` to see it read back)\n",
            address);
    return "  this workspace's members only\n";
}

}  // namespace

std::optional<std::string> share_capability(std::string_view role) { return lookup(kShareRoles, role); }
std::optional<std::string> team_capability(std::string_view role) { return lookup(kTeamRoles, role); }

std::string role_text(const Json& code) {
    if (code.is_string())
        if (auto text = lookup(kRoleTexts, code.get<std::string>())) return *text;
    return "unknown code";
}

std::vector<std::string> grantee_names(std::string_view list) {
    std::vector<std::string> names;
    // "ana, ,bo," gives "ana" and "bo". A list of just commas and blanks gives an empty vector,
    // and loops over it change nothing.
    for (std::string_view part : split(list, ','))
        if (std::string_view name = trim(part); !name.empty()) names.emplace_back(name);
    return names;
}

void grant_set(Json& permissions, const std::string& grantee, const std::string& code) {
    // Replaces the code of a grantee already present and does not keep the wider one: granting "r"
    // to someone who holds "rw" leaves "r".
    permissions[grantee] = code;
}

void grant_remove(Json& permissions, std::string_view grantee) { erase_moving_last(permissions, grantee); }

std::string visibility_of(const Json& config) {
    const Json& permissions = object_member(config, "permissions");
    // The order of the tests decides: a grant to everyone outweighs an `org:` grant, and that
    // outweighs the number of grants.
    if (permissions.contains("*") || permissions.contains("@")) {
        auto listed = config.find("listed");
        // Only a boolean false hides the collection; a missing `listed` or one of another type
        // reads as public.
        bool hidden = listed != config.end() && listed->is_boolean() && !listed->get<bool>();
        return hidden ? "unlisted" : "public";
    }
    for (const auto& [key, value] : permissions.items())
        if (key.starts_with("org:")) return "org";
    // Zero or one grant reads as workspace, two or more as shared: {"ana": "*"} is "workspace",
    // and adding "bo": "r" makes it "shared".
    return permissions.size() < 2 ? "workspace" : "shared";
}

std::string share_view(std::string_view address, const Json& permissions) {
    std::string out = fmt::format("collection {} permissions:\n", address);
    // Prints the codes as stored, where `team_view` translates them; a code that is not text
    // leaves its column blank.
    for (const auto& [grantee, code] : permissions.items())
        out += fmt::format("  {:<28} {}\n", terminal_safe(grantee),
                           code.is_string() ? terminal_safe(code.get<std::string>()) : "");
    return out + "\ncreations, archives and discussion in this collection follow this grant.\n";
}

std::string team_view(std::string_view address, const Json& permissions) {
    std::string out = fmt::format("{} — who runs it\n", address);
    if (permissions.empty())
        out += "  nobody named yet; the workspace's own members reach it through workspace authority\n";
    for (const auto& [grantee, code] : permissions.items())
        out += fmt::format("  {:<44} {}\n", terminal_safe(grantee), role_text(code));
    return out +
           "\n"
           "  The workspace OWNER can always edit this collection — workspace authority applies on top\n"
           "  of this list and is not revocable from here.\n"
           "  'reviewer' and 'editor' are the same capability (rw); the difference is what you expect\n"
           "  of them, not what the system enforces.\n";
}

asio::awaitable<Result<void>> collection_share(const ParsedWords& args) {
    auto target = co_await collection_target(args, std::string(kShareUsage));
    if (!target) co_return fail(std::move(target.error()));
    auto record = co_await collection_reread(target->ctx, target->id);
    if (!record) co_return fail(std::move(record.error()));
    Grants g = grants_of(*record);

    const std::string role = role_word(args, "role", "reader");
    // Runs before the action is chosen, so a wrong --role also stops --public and --revoke, which
    // do not use it. Without the flag the default `reader` passes.
    auto capability = share_capability(role);
    if (!capability) co_return failf("invalid --role '{}' — use 'reader' or 'moderator'", terminal_safe(role));

    const std::string with = nonempty_value(args, "with");
    const std::string revoke = nonempty_value(args, "revoke");
    // One action runs per call: --public wins over --with, and --with wins over --revoke.
    if (args_has_flag(args.flags, "public")) {
        grant_set(g.permissions, "*", "r");
    } else if (!with.empty()) {
        for (const std::string& name : grantee_names(with)) {
            // Names set before a refusal exist only in the local `g`, and the write comes after
            // the loop, so a list is stored whole or not at all.
            if (unbounded(name) && *capability != "r")
                co_return failf(
                    "'{}' addresses an unbounded audience and may not be granted '{}' — grant write access to a "
                    "named user or role instead",
                    name, *capability);
            grant_set(g.permissions, name, *capability);
        }
    } else if (!revoke.empty()) {
        for (const std::string& name : grantee_names(revoke)) grant_remove(g.permissions, name);
    } else {
        co_return fail("nothing to do — pass --with <user>, --public, or --revoke <user>");
    }

    co_return co_await grants_answer(args, *target, g, true, "permissions", share_view);
}

asio::awaitable<Result<void>> collection_team(const ParsedWords& args) {
    auto target = co_await collection_target(args, std::string(kTeamUsage));
    if (!target) co_return fail(std::move(target.error()));
    const std::string add = nonempty_value(args, "add");
    const std::string remove = nonempty_value(args, "remove");
    // Chooses between the strict re-read and the lenient one below, and later tells
    // `grants_answer` whether to write.
    const bool changes = !add.empty() || !remove.empty();

    // Listing only reads, so it keeps the fallback of an empty grant list; a change must start from
    // what is stored.
    Grants g;
    if (changes) {
        auto record = co_await collection_reread(target->ctx, target->id);
        if (!record) co_return fail(std::move(record.error()));
        g = grants_of(*record);
    } else {
        // `grants_of` expects a record, so the bare config is wrapped in one.
        Json record = Json::object();
        record["config"] = co_await collection_config_or_empty(target->ctx, target->id);
        g = grants_of(record);
    }

    if (!add.empty()) {
        const std::string role = role_word(args, "as", "editor");
        auto capability = team_capability(role);
        if (!capability)
            co_return failf("unknown role '{}' — use editor, reviewer, reader or owner", terminal_safe(role));
        const std::vector<std::string> names = grantee_names(add);
        // `--add "ana,@" --as editor` is refused as a whole, ana included; with `--as reader` both
        // are granted.
        for (const std::string& name : names)
            if (unbounded(name) && *capability != "r")
                co_return failf("'{}' addresses everyone and may only be granted reader", name);
        for (const std::string& name : names) grant_set(g.permissions, name, *capability);
    }
    // Runs after the additions, so a name given to both --add and --remove ends up removed. An
    // empty --remove yields no names, so no guard is needed.
    for (const std::string& name : grantee_names(remove)) grant_remove(g.permissions, name);
    co_return co_await grants_answer(args, *target, g, changes, "team", team_view);
}

asio::awaitable<Result<void>> collection_visibility_cmd(const ParsedWords& args) {
    auto target = co_await collection_target(args, std::string(kVisibilityUsage));
    if (!target) co_return fail(std::move(target.error()));
    const std::string address = collection_ref(target->subject);
    const bool json = args_has_flag(args.flags, "json");

    std::optional<std::string> word;
    // The verb and the slug are the first two positionals, so the visibility word is the third; it
    // wins over --set.
    if (args.positionals.size() > 2) {
        word = args.positionals[2];
    } else {
        word = args_value_of(args.flags, "set");
    }

    // Only a missing word asks for the current state. An empty one, as from `--set ""`, goes on to
    // the word check below and is refused.
    if (!word) {
        const std::string now = visibility_of(co_await collection_config_or_empty(target->ctx, target->id));
        if (json) co_return print_collection_member(address, "visibility", now);
        std::string out = fmt::format("{}: {}\n", terminal_safe(address), now);
        if (now == "public" || now == "unlisted") out += "  readable by anyone — including people with no account\n";
        co_return print_result(out);
    }

    auto record = co_await collection_reread(target->ctx, target->id);
    if (!record) co_return fail(std::move(record.error()));
    Grants g = grants_of(*record);
    if (std::ranges::find(kVisibilityWords, *word) == std::end(kVisibilityWords))
        co_return failf("invalid visibility '{}' — use one of: workspace | shared | org | unlisted | public",
                        terminal_safe(*word));
    // Stays empty for the other four words, since `org` alone needs the extra request.
    std::optional<std::string> org;
    if (*word == "org") {
        auto found = co_await workspace_org(target->ctx);
        if (!found) co_return fail(std::move(found.error()));
        if (!*found)
            co_return failf(
                "this workspace ({}) does not belong to an organization, so there is no organization to share "
                "with.\n\n"
                "Bind the workspace to one first, then re-run this:\n"
                "  in the app: Settings -> Organizations -> pick one -> Workspaces\n"
                "(the mesh route is `orgs/workspaces/bind`; it needs org owner/admin and a passkey,\n"
                "so it is deliberately not something an agent token can do)",
                terminal_safe(target->ctx.workspace));
        org = std::move(*found);
    }
    // Edits both halves of `g` in place. `write_grants` then overwrites "permissions" in the
    // config with `g.permissions`, so a grant changed only inside `g.config` would be lost.
    collection_visibility(g.permissions, g.config, *word, org);
    if (auto written = co_await write_grants(*target, g); !written) co_return written;

    // Repeats the word that was asked for; running the verb without a word derives it from the
    // stored config instead.
    if (json) co_return print_collection_member(address, "visibility", *word);
    co_return print_result(fmt::format("{} is now {}\n", terminal_safe(address), *word) +
                           visibility_line(*word, terminal_safe(address)));
}

}  // namespace tarn::collection
