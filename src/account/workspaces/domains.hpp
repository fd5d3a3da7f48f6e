// `tarn domain` (`domains`): serve one of the account's tunnels on a hostname the user owns. Claims
// a hostname, checks its DNS ownership proof, lists and shows the account's domains and detaches
// one, over the vexil server's `/auth/domains` surface. A verify whose proof is missing, or whose
// DNS lookup failed on the server's side, fails the command, so a script cannot take either for a
// success. Pure functions apart from the requests and the printers. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::account {

namespace asio = boost::asio;

// The member's text, or "-" when absent or not text.
std::string json_str_or_dash(const Json& obj, std::string_view key);

// The second positional word, else `--hostname`; the usage error naming `verb`.
Result<std::string> hostname_argument(const ParsedWords& words, std::string_view verb);

// "\nPublish these two DNS records on your domain:\n\n" and the TYPE/NAME/VALUE lines of the row.
std::string dns_records_text(const Json& domain);

// The hostnames of the rows that have one and whose `state` is not "live".
std::vector<std::string> domains_not_live(const std::vector<Json>& rows);

// The domain rows (only those of `--tunnel` when it has a value) and the certificate service's
// state ("unknown" when the server does not say).
struct DomainListing {
    std::vector<Json> rows;
    std::string certificate_service;
};
asio::awaitable<Result<DomainListing>> domain_list_fetch(Credentials creds, const ParsedWords& words);

// The texts the verbs print: a listing, one domain in full, and a successful verify.
std::string domain_list_text(const DomainListing& listing);
std::string domain_show_text(const Json& domain, std::string_view certificate_service);
std::string domain_verified_text(const Json& domain, std::string_view name);

// The family: the words after `domain`.
asio::awaitable<Result<void>> domain_command(std::vector<std::string> rest);

}  // namespace tarn::account
