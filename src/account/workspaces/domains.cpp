#include "account/workspaces/domains.hpp"

#include <array>

#include <fmt/format.h>

#include "account/help.hpp"
#include "account/manage.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace {

constexpr std::array<std::string_view, 1> kBooleans = {"json"};

std::string str_or(const Json& obj, std::string_view key, std::string_view fallback) {
    return json_str(obj, key).value_or(std::string(fallback));
}

// A record inside an answer: its `domain` member when it is an object, else the answer itself.
const Json& domain_of(const Json& answer) {
    const Json* d = json_obj(answer, "domain");
    return d ? *d : answer;
}

std::string record_field(const Json& domain, std::string_view record, std::string_view field) {
    const Json* r = json_obj(domain, record);
    return r ? str_or(*r, field, "?") : "?";
}

asio::awaitable<Result<Json>> domain_post(Credentials creds, std::string path, Json body) {
    auto reply = co_await account_request("POST", std::move(creds), std::move(path), std::move(body));
    if (!reply) co_return fail(Error(reply.error()));
    co_return std::move(*reply);
}

asio::awaitable<Result<void>> domain_add(ParsedWords words) {
    const bool json = opts_has_json(words);
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto host = hostname_argument(words, "add");
    if (!host) co_return fail(host.error());
    std::string tunnel = args_value_of(words.flags, "tunnel").value_or("");
    if (tunnel.empty()) tunnel = args_value_of(words.flags, "tunnel-id").value_or("");
    if (tunnel.empty())
        co_return fail("usage: tarn domain add <hostname> --tunnel <tunnel-id>\n(list your tunnels with `tarn list`)");
    Json body = Json::object();
    body["hostname"] = *host;
    body["tunnel_id"] = tunnel;
    auto reply = co_await domain_post(std::move(*creds), "/auth/domains", std::move(body));
    if (!reply) co_return fail(reply.error());
    if (json) {
        print_json_pretty(*reply);
        co_return Result<void>{};
    }
    const Json& d = domain_of(*reply);
    const std::string name = str_or(d, "hostname", *host);
    plat::print_out(fmt::format("claimed {} -> {}\n", name, str_or(d, "tunnel_id", tunnel)) + dns_records_text(d) +
                    fmt::format("\nNOT LIVE YET — this domain serves nothing until the TXT record is in place and you "
                                "run:\n  tarn domain verify {}\n",
                                name));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> domain_verify(ParsedWords words) {
    const bool json = opts_has_json(words);
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto host = hostname_argument(words, "verify");
    if (!host) co_return fail(host.error());
    Json body = Json::object();
    body["hostname"] = *host;
    auto reply = co_await domain_post(std::move(*creds), "/auth/domains/verify", std::move(body));
    if (!reply) co_return fail(reply.error());
    if (json) print_json_pretty(*reply);
    const Json& d = domain_of(*reply);
    const std::string name = str_or(d, "hostname", *host);
    if (json_bool(*reply, "verified") == true) {
        if (!json) plat::print_out(domain_verified_text(d, name));
        co_return Result<void>{};
    }
    const std::string reason = str_or(*reply, "error", "ownership proof failed");
    if (json_bool(*reply, "indeterminate") == true)
        co_return failf(
            "{}: COULD NOT CHECK — {}\nThis is not a refusal; the DNS lookup itself failed. Try again shortly.", name,
            reason);
    if (!json) plat::print_out(dns_records_text(d));
    co_return failf("{}: UNVERIFIED — {}", name, reason);
}

asio::awaitable<Result<void>> domain_list(ParsedWords words) {
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto listing = co_await domain_list_fetch(std::move(*creds), words);
    if (!listing) co_return fail(listing.error());
    if (opts_has_json(words)) print_json_pretty(Json(listing->rows));
    else plat::print_out(domain_list_text(*listing));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> domain_show(ParsedWords words) {
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto host = hostname_argument(words, "show");
    if (!host) co_return fail(host.error());
    auto listing = co_await domain_list_fetch(std::move(*creds), ParsedWords{});
    if (!listing) co_return fail(listing.error());
    for (const Json& row : listing->rows) {
        if (json_str(row, "hostname") != *host) continue;
        if (opts_has_json(words)) print_json_pretty(row);
        else plat::print_out(domain_show_text(row, listing->certificate_service));
        co_return Result<void>{};
    }
    co_return failf("no custom domain '{}' on this account", *host);
}

asio::awaitable<Result<void>> domain_remove(ParsedWords words) {
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto host = hostname_argument(words, "remove");
    if (!host) co_return fail(host.error());
    Json body = Json::object();
    body["hostname"] = *host;
    auto reply = co_await domain_post(std::move(*creds), "/auth/domains/delete", std::move(body));
    if (!reply) co_return fail(reply.error());
    if (opts_has_json(words)) {
        print_json_pretty(*reply);
        co_return Result<void>{};
    }
    std::string out = fmt::format("removed {}\n", str_or(*reply, "removed", *host));
    if (auto err = json_str(*reply, "certificate_release_error"))
        out += fmt::format(
            "! its Cloudflare custom hostname was NOT released: {}\n"
            "  it may still count against the zone's hostname quota — tell an operator.\n",
            *err);
    plat::print_out(out);
    co_return Result<void>{};
}

}  // namespace

std::string json_str_or_dash(const Json& obj, std::string_view key) { return str_or(obj, key, "-"); }

Result<std::string> hostname_argument(const ParsedWords& words, std::string_view verb) {
    if (words.positionals.size() >= 2) return words.positionals[1];
    if (auto v = args_value_of(words.flags, "hostname")) return *v;
    return failf("usage: tarn domain {} <hostname>", verb);
}

std::string dns_records_text(const Json& domain) {
    std::string out = "\nPublish these two DNS records on your domain:\n\n";
    auto line = [](std::string_view type, std::string_view name, std::string_view value) {
        return fmt::format("  {:<6} {:<46} {}\n", type, name, value);
    };
    out += line("TYPE", "NAME", "VALUE");
    out += line("CNAME", record_field(domain, "cname", "name"), record_field(domain, "cname", "value"));
    out += line("TXT", record_field(domain, "challenge", "name"), record_field(domain, "challenge", "value"));
    return out;
}

std::vector<std::string> domains_not_live(const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const Json& row : rows) {
        auto host = json_str(row, "hostname");
        if (host && json_str(row, "state") != "live") out.push_back(*host);
    }
    return out;
}

asio::awaitable<Result<DomainListing>> domain_list_fetch(Credentials creds, const ParsedWords& words) {
    const std::string tunnel = args_value_of(words.flags, "tunnel").value_or("");
    auto reply = co_await account_request("GET", std::move(creds), "/auth/domains");
    if (!reply) co_return fail(Error(reply.error()));
    DomainListing listing;
    if (const Json* rows = json_arr(*reply, "domains"))
        for (const Json& row : *rows)
            if (tunnel.empty() || json_str(row, "tunnel_id") == tunnel) listing.rows.push_back(row);
    listing.certificate_service = str_or(*reply, "certificate_service", "unknown");
    co_return listing;
}

std::string domain_list_text(const DomainListing& listing) {
    if (listing.rows.empty())
        return "no custom domains\nattach one with: tarn domain add <hostname> --tunnel <tunnel-id>\n";
    std::vector<std::vector<std::string>> table{{"HOSTNAME", "STATE", "CERTIFICATE", "TUNNEL"}};
    for (const Json& row : listing.rows)
        table.push_back({str_or(row, "hostname", "?"), str_or(row, "state", "unknown"), str_or(row, "certificate", "?"),
                         str_or(row, "tunnel_id", "?")});
    std::string out = render_table(table);
    if (listing.certificate_service == "not-configured")
        out +=
            "\n! This server has no Cloudflare for SaaS credential (VX_CF_API_TOKEN + VX_CF_ZONE_ID),\n"
            "  so NO domain here can be issued a certificate, however it reads above.\n";
    auto idle = domains_not_live(listing.rows);
    if (!idle.empty())
        out += fmt::format("\n{} domain(s) not serving. Inspect one with:\n  tarn domain show {}\n", idle.size(),
                           idle.front());
    return out;
}

std::string domain_show_text(const Json& d, std::string_view certificate_service) {
    const std::string host = json_str_or_dash(d, "hostname");
    std::string out = fmt::format("hostname:    {}\n", host);
    out += fmt::format("state:       {}\n", str_or(d, "state", "unknown"));
    out += fmt::format("tunnel:      {}\n", json_str_or_dash(d, "tunnel_id"));
    out += fmt::format("ownership:   {}\n", json_bool(d, "verified") == true
                                                 ? "VERIFIED"
                                                 : "NOT VERIFIED — this domain routes nothing");
    out += fmt::format("certificate: {}\n", json_str_or_dash(d, "certificate"));
    if (certificate_service == "not-configured")
        out += "             (this server has no Cloudflare for SaaS credential, so none can be issued)\n";
    if (auto err = json_str(d, "last_error")) out += fmt::format("last error:  {}\n", *err);
    out += dns_records_text(d);
    out += fmt::format("\nActs on this domain:\n  tarn domain verify {0}\n  tarn domain remove {0}\n", host);
    return out;
}

std::string domain_verified_text(const Json& d, std::string_view name) {
    std::string out = fmt::format("{}: ownership verified\n", name);
    const std::string cert = str_or(d, "certificate", "unknown");
    if (cert == "active")
        out += fmt::format(
            "certificate: active — https://{}/ is live\n"
            "             (if it still 404s, give it ~30s — the edge caches unknown hostnames briefly)\n",
            name);
    else if (cert == "not-configured")
        out += fmt::format(
            "certificate: NOT AVAILABLE — this server has no Cloudflare for SaaS credential\n"
            "             https://{}/ will NOT serve until an operator sets VX_CF_API_TOKEN + VX_CF_ZONE_ID.\n",
            name);
    else
        out += fmt::format(
            "certificate: {} — not live yet; issuance usually takes a few minutes\n"
            "             re-run `tarn domain verify {}` to refresh this.\n",
            cert, name);
    if (auto err = json_str(d, "last_error")) out += fmt::format("last error:  {}\n", *err);
    return out;
}

asio::awaitable<Result<void>> domain_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_parse(rest, kBooleans);
    const std::string verb = words.positionals.empty() ? "" : words.positionals[0];
    if (verb.empty() || verb == "help" || verb == "-h") {
        plat::print_out(domain_help());
        co_return Result<void>{};
    }
    if (verb == "add" || verb == "attach" || verb == "create" || verb == "new") co_return co_await domain_add(std::move(words));
    if (verb == "verify" || verb == "check" || verb == "revalidate") co_return co_await domain_verify(std::move(words));
    if (verb == "list" || verb == "ls") co_return co_await domain_list(std::move(words));
    if (verb == "show" || verb == "info") co_return co_await domain_show(std::move(words));
    if (verb == "remove" || verb == "rm" || verb == "delete" || verb == "detach")
        co_return co_await domain_remove(std::move(words));
    co_return failf("usage: tarn domain <add|verify|list|show|remove> (got '{}')", verb);
}

}  // namespace tarn::account
