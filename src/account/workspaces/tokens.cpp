/*
 * Backs two command families with one set of token records: the words are split, the first one
 * picks a verb, and a shared coroutine for listing, minting or revoking does the work. A Family
 * value passed along selects the wording, the shape of listed rows and whether the credential is
 * judged before a mint. The verbs run in the same order: obtain the account credential, make the
 * request, then print either JSON or text. The cell functions feed both tables, and the permission
 * and status ones also feed the JSON grant record, so a change to a default there shows in several
 * outputs.
 */
#include "account/workspaces/tokens.hpp"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/help.hpp"
#include "account/manage.hpp"
#include "base/clock.hpp"
#include "foundation/credentials/jwt.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace {

// A default-built value is JSON null; grant_record uses it as the fallback so a missing member
// still appears as a key.
const Json kNull;

// The text flags of a mint and the body members they fill, in the body's order.
constexpr std::pair<std::string_view, std::string_view> kMintTexts[] = {
    {"name", "name"}, {"agent", "agent"}, {"description", "description"}, {"client-id", "client_id"}};

// The text elements of an array member joined by ","; nothing when the member is absent, not an
// array or empty.
std::optional<std::string> joined_texts(const Json* parent, std::string_view key) {
    // Elements that are not text are skipped, so ["a", 3, "b"] gives "a,b". A non-empty array
    // without any text, such as [3], gives an empty string and not nullopt, so callers do not put
    // their default in its place.
    const Json* list = parent ? json_arr(*parent, key) : nullptr;
    if (!list || list->empty()) return std::nullopt;
    std::vector<std::string> texts;
    for (const Json& item : *list)
        if (item.is_string()) texts.push_back(item.get<std::string>());
    return fmt::format("{}", fmt::join(texts, ","));
}

// The pointer refers into `row` and may be null, so the row must outlive it and callers test it
// before reading.
const Json* scope_of(const Json& row) { return json_obj(row, "scope"); }

// A member as it was sent, or `fallback` when absent.
Json member_or(const Json* parent, std::string_view key, Json fallback) {
    // A member that is present is returned whatever its type, so an explicit null stays null and
    // an empty array stays empty; the fallback covers absence alone.
    if (parent && parent->is_object())
        if (auto it = parent->find(key); it != parent->end()) return *it;
    return fallback;
}

// Accepts text that is a number from end to end: "3600" and "+3600" both give 3600, while "3600s",
// "" and a value too large for 64 bits give nothing. The plus sign is removed first because
// from_chars does not take one.
std::optional<int64_t> whole_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check is what rejects trailing characters: from_chars succeeds on "3600s" but stops
    // at the "s".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The token rows of the account, kept to `--workspace` when it names one.
asio::awaitable<Result<std::vector<Json>>> listed_rows(const ParsedWords& words, Credentials creds) {
    // The request asks for the account's tokens without naming a workspace; narrowing happens
    // below on the rows that came back.
    auto reply = co_await account_request("GET", std::move(creds), "/auth/tokens");
    if (!reply) co_return fail(reply.error());
    std::string workspace = flag_or_default(words, "workspace", "");
    std::vector<Json> rows;
    // An answer without a `tokens` array counts as an empty list, not a failure. With a filter
    // set, a row that has no `workspace_id` is dropped, since an absent value never equals a
    // string.
    if (const Json* tokens = json_arr(*reply, "tokens"))
        for (const Json& row : *tokens)
            if (workspace.empty() || json_str(row, "workspace_id") == workspace) rows.push_back(row);
    co_return rows;
}

// Which command the person typed. Both values reach the same endpoints.
enum class Family { token, permission };

asio::awaitable<Result<void>> list_verb(ParsedWords words, Family family) {
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto rows = co_await listed_rows(words, std::move(*creds));
    if (!rows) co_return fail(rows.error());
    // Read once so that the rows of one listing are judged against the same moment.
    const int64_t now = unix_now_secs();
    // JSON is tested before emptiness, so a script gets an empty array where a person gets the "no
    // tokens" sentence.
    if (opts_has_json(words)) {
        Json out = Json::array();
        // A token row goes out as the server sent it, while a grant is rebuilt by grant_record
        // under its own member names.
        for (const Json& row : *rows) out.push_back(family == Family::token ? row : grant_record(row, now));
        print_json_pretty(out);
    } else if (rows->empty()) {
        plat::print_out(family == Family::token ? "no tokens\n"
                                                : "no grants (permissions are expressed as token scopes — grant one "
                                                  "with `permission grant`)\n");
    } else {
        plat::print_out(family == Family::token ? token_table(*rows, now) : grant_table(*rows, now));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> revoke_verb(ParsedWords words, Family family) {
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    // Position 0 holds the verb, so the id is the second word; `--jti` is read when that word is
    // missing. A positional wins when both are given.
    std::string jti = words.positionals.size() >= 2 ? words.positionals[1]
                                                    : args_value_of(words.flags, "jti").value_or("");
    if (jti.empty())
        co_return fail(family == Family::token ? "usage: tarn token revoke <jti>" : "usage: tarn permission revoke <jti>");
    Json body = Json::object();
    body["jti"] = jti;
    auto reply = co_await account_request("POST", std::move(*creds), "/auth/tokens/revoke", std::move(body));
    if (!reply) co_return fail(reply.error());
    if (opts_has_json(words)) {
        print_json_pretty(*reply);
    } else {
        // The server's echo of the revoked id is preferred, and the requested id stands in when
        // the answer has none.
        std::string revoked = json_str(*reply, "revoked").value_or(jti);
        plat::print_out(family == Family::token ? fmt::format("revoked {}\n", revoked)
                                                : fmt::format("revoked grant {}\n", revoked));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> mint_verb(ParsedWords words, Family family) {
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    // Only `token create` judges the credential; a grant goes to the server, which answers for itself.
    if (family == Family::token)
        if (auto refused = mint_refusal(creds->token)) co_return fail(std::move(*refused));
    // `words` is passed by reference, which holds because this coroutine keeps it alive while it
    // awaits; the credential is moved since nothing below reads it.
    auto answer = co_await token_create(words, std::move(*creds));
    if (!answer) co_return fail(answer.error());
    if (opts_has_json(words)) {
        print_json_pretty(*answer);
        co_return Result<void>{};
    }
    // The note goes to standard error and the token alone to standard output, so a shell
    // substitution around the command captures just the token.
    plat::print_err(family == Family::token ? mint_note(*answer) : grant_note(*answer));
    plat::print_out(json_str(*answer, "token").value_or("") + "\n");
    co_return Result<void>{};
}

}  // namespace

std::string token_permission_cell(const Json& row) {
    const Json* scope = scope_of(row);
    // A missing scope and a scope without `permission` fall to the same default, which is also
    // what mint_body sends when no `--permission` is given.
    return (scope ? json_str(*scope, "permission") : std::nullopt).value_or("read_write");
}

std::string token_services_cell(const Json& row) { return joined_texts(scope_of(row), "services").value_or("*all"); }

std::string token_scopes_cell(const Json& row) { return joined_texts(scope_of(row), "scopes").value_or("*all"); }

std::string token_roles_cell(const Json& row) { return joined_texts(&row, "roles").value_or("-"); }

std::string token_status_cell(const Json& row, int64_t now) {
    // Revocation is tested first, so a token both revoked and past its time reads "revoked". With
    // `exp` 100, a `now` of 99 is "active" and 100 is "expired"; a row without `exp` does not
    // expire here.
    if (json_bool(row, "revoked") == true) return "revoked";
    if (auto exp = json_i64(row, "exp"); exp && now >= *exp) return "expired";
    return "active";
}

// Permission and status are computed as in the tables, while the rest is copied as sent. An empty
// `services` array therefore stays [] here, although the table cell for the same row shows "*all".
Json grant_record(const Json& row, int64_t now) {
    const Json* scope = scope_of(row);
    Json out = Json::object();
    out["jti"] = member_or(&row, "jti", kNull);
    out["workspace"] = member_or(&row, "workspace_id", kNull);
    out["permission"] = token_permission_cell(row);
    out["services"] = member_or(scope, "services", "*all");
    out["scopes"] = member_or(scope, "scopes", "*all");
    out["roles"] = member_or(&row, "roles", Json::array());
    out["status"] = token_status_cell(row, now);
    out["name"] = member_or(&row, "name", kNull);
    return out;
}

std::string token_table(const std::vector<Json>& rows, int64_t now) {
    std::vector<std::vector<std::string>> cells = {{"JTI", "WORKSPACE", "PERM", "SERVICES", "ROLES", "STATUS", "NAME"}};
    // The cells are matched to the header by position, so a column added or moved has to change in
    // both lists.
    for (const Json& row : rows)
        cells.push_back({json_str(row, "jti").value_or(""), json_str(row, "workspace_id").value_or(""),
                         token_permission_cell(row), token_services_cell(row), token_roles_cell(row),
                         token_status_cell(row, now), json_str(row, "name").value_or("-")});
    return render_table(cells);
}

std::string grant_table(const std::vector<Json>& rows, int64_t now) {
    std::vector<std::vector<std::string>> cells = {
        {"WORKSPACE", "PERMISSION", "SERVICES", "DATA SCOPE", "ROLES", "STATUS", "JTI", "NAME"}};
    // The order differs from token_table: the workspace leads, the data scope has its own column
    // and the id comes near the end.
    for (const Json& row : rows)
        cells.push_back({json_str(row, "workspace_id").value_or(""), token_permission_cell(row),
                         token_services_cell(row), token_scopes_cell(row), token_roles_cell(row),
                         token_status_cell(row, now), json_str(row, "jti").value_or(""),
                         json_str(row, "name").value_or("-")});
    return render_table(cells);
}

std::optional<Error> mint_refusal(std::string_view token) {
    auto claims = jwt_claims(token);
    // Unreadable claims become an absent `typ`, which the next line lets through. A pass here is
    // not a permission to mint, because the server still answers the request.
    auto typ = claims ? json_str(*claims, "typ") : std::nullopt;
    if (!typ || typ->empty() || *typ == "session") return std::nullopt;
    return Error(fmt::format(
        "minting a token needs a PASSKEY confirmation, and this credential is of type '{}'.\n"
        "That is the server's design, not a broken login: a token is a long-lived authority, so issuing one is "
        "confirmed by a person. No sign-in you can perform from a shell changes a credential's kind.\n"
        "  • calling a channel in a workspace THIS MACHINE serves? You already hold what you need — skip the mint and "
        "POST to the channel's /send with the credential you have.\n"
        "  • calling somebody else's channel? Ask a person in YOUR workspace to mint it (the Tarnkit app, or `tarn "
        "token create` from their own signed-in machine) and hand you the token. Everything after the mint is yours: "
        "/join, /send, /replies.\n"
        "  • what this computer serves:   tarn workspaces",
        *typ));
}

Json mint_body(const ParsedWords& words, std::string_view workspace_id) {
    Json scope = Json::object();
    scope["permission"] = flag_or_default(words, "permission", "read_write");
    // Lists that were not given are left out instead of being sent empty; the cell functions read
    // an absent list as "*all".
    if (auto services = flag_values(words, "service"); !services.empty()) scope["services"] = services;
    if (auto scopes = flag_values(words, "scope"); !scopes.empty()) scope["scopes"] = scopes;
    Json body = Json::object();
    body["workspace_id"] = workspace_id;
    body["scope"] = std::move(scope);
    if (auto roles = flag_values(words, "role"); !roles.empty()) body["roles"] = roles;
    // The table maps flag spelling to body spelling, as with `client-id` and `client_id`; a text
    // flag left empty adds no member.
    for (auto [flag, member] : kMintTexts)
        if (auto value = flag_or_default(words, flag, ""); !value.empty()) body[std::string(member)] = value;
    // `--expires-in 3600` sends `exp_seconds` 3600, while `--expires-in 1h` sends no such member
    // at all.
    if (auto expires = args_value_of(words.flags, "expires-in"))
        if (auto secs = whole_number(*expires)) body["exp_seconds"] = *secs;
    return body;
}

asio::awaitable<Result<Json>> token_create(const ParsedWords& words, Credentials creds) {
    std::string workspace = flag_or_default(words, "workspace", "");
    if (workspace.empty()) {
        // The credential is not moved here because the mint request below still needs it.
        auto listed = co_await list_workspaces(creds);
        if (!listed) co_return fail(listed.error());
        if (listed->empty())
            co_return fail("no workspace — create one with `workspace create <name>`, or pass --workspace");
        // With several workspaces the command stops instead of choosing one, since the choice
        // decides where the new token has authority.
        if (listed->size() > 1) co_return fail("multiple workspaces — specify --workspace <id>");
        workspace = json_str(listed->front(), "workspace_id").value_or("");
    }
    auto reply = co_await account_request("POST", std::move(creds), "/auth/tokens", mint_body(words, workspace));
    if (!reply) co_return fail(reply.error());
    co_return std::move(*reply);
}

std::string mint_note(const Json& answer) {
    const Json* scope = scope_of(answer);
    // `exp` is a point in time in Unix seconds, not a duration; a field the answer lacks is
    // printed as "?".
    auto exp = json_i64(answer, "exp");
    return fmt::format("# token {} for {} ({}), expires {}\n", json_str(answer, "jti").value_or("?"),
                       json_str(answer, "workspace_id").value_or("?"),
                       (scope ? json_str(*scope, "permission") : std::nullopt).value_or("?"),
                       exp ? iso_utc(*exp) : "?");
}

std::string grant_note(const Json& answer) {
    const Json* scope = scope_of(answer);
    // What the grant carries, as the server echoed it: an empty list is shown empty, not as "*all".
    const Json* services = scope ? json_arr(*scope, "services") : nullptr;
    // Two cases meet here: an absent list reads "*all", while a list that is present but empty
    // makes joined_texts return nothing and is printed as an empty text.
    std::string services_text = services ? joined_texts(scope, "services").value_or("") : "*all";
    std::string data_scope = token_scopes_cell(answer);
    std::string out = fmt::format("# granted {} on {} (services: {}, data scope: {}) -> token {}\n",
                                  (scope ? json_str(*scope, "permission") : std::nullopt).value_or("?"),
                                  json_str(answer, "workspace_id").value_or("?"), services_text, data_scope,
                                  json_str(answer, "jti").value_or("?"));
    // The warning hangs on the text already printed in the line above, so it appears exactly when
    // that line names particular labels.
    if (data_scope != "*all")
        out += fmt::format(
            "# NOTE: this credential can touch ONLY objects whose config.scope is one of: {}.\n"
            "#       An object with no config.scope is refused, not allowed — label your data first.\n",
            data_scope);
    return out;
}

asio::awaitable<Result<void>> token_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    // The verb is a copy, so it stays valid for the usage message whatever happens to `words`,
    // which is moved just in the branch that is taken.
    std::string verb = positional_at(words, 0);
    if (verb_is(verb, {"create", "new", "generate"})) co_return co_await mint_verb(std::move(words), Family::token);
    if (verb_is(verb, {"list", "ls"})) co_return co_await list_verb(std::move(words), Family::token);
    if (verb_is(verb, {"revoke", "rm", "delete"})) co_return co_await revoke_verb(std::move(words), Family::token);
    if (verb_is(verb, {"", "help", "-h"})) co_return print_page(token_help());
    co_return failf("usage: tarn token <create|list|revoke> (got '{}')", verb);
}

// The same three coroutines as token_command under Family::permission, with a different set of
// accepted verbs: "view" lists here, and "delete" is not taken for a revoke.
asio::awaitable<Result<void>> permission_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    std::string verb = positional_at(words, 0);
    if (verb_is(verb, {"list", "ls", "view"})) co_return co_await list_verb(std::move(words), Family::permission);
    if (verb_is(verb, {"grant", "add"})) co_return co_await mint_verb(std::move(words), Family::permission);
    if (verb_is(verb, {"revoke", "rm"})) co_return co_await revoke_verb(std::move(words), Family::permission);
    if (verb_is(verb, {"", "help", "-h"})) co_return print_page(permission_help());
    co_return failf("usage: tarn permission <list|grant|revoke> (got '{}')", verb);
}

}  // namespace tarn::account
