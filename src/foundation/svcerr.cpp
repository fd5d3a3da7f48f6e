/*
 * Builds the error values and the fixed texts that service commands show. An error carries its
 * code inside a JSON object and its message beside it, while the two state types are turned into
 * text by visiting their variant, with one shared helper for the alternatives that hold a single
 * string.
 */
#include "foundation/svcerr.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/debugfmt.hpp"

namespace tarn {

namespace {

constexpr std::string_view kServiceUsage =
    "tarn service — Expose local services via the daemon's reverse tunnels\n"
    "\n"
    "Usage:\n"
    "  tarn service expose <name> --port <port>   Expose a local port via tunnel\n"
    "  tarn service list                          List active daemon-managed tunnels\n"
    "  tarn service delete <name>                 Stop a tunnel\n"
    "\n"
    "Aliases: svc (family), tunnel (expose), ls (list), rm (delete)\n";

// Doubled braces are literal ones in a fmt pattern, so "Rejected", "reason" and the text taken
// give Rejected { reason: "taken" }. Only the text is quoted; variant and field go in as they are.
std::string record_form(std::string_view variant, std::string_view field, std::string_view text) {
    return fmt::format("{} {{ {}: {} }}", variant, field, debug_quoted(text));
}

}  // namespace

SvcError svc_error(std::string_view code, std::string message) {
    Json data = Json::object();
    data["code"] = std::string(code);
    return SvcError{std::move(data), std::move(message)};
}

// The by-value parameter of svc_error makes the copy, so the caller's string stays intact.
SvcError svc_error_json(std::string_view code, const std::string& message) { return svc_error(code, message); }

std::string_view service_usage_text() { return kServiceUsage; }

void service_usage_print() {
    // The length is passed explicitly because a string_view is not bound to end in a null byte.
    std::fwrite(kServiceUsage.data(), 1, kServiceUsage.size(), stdout);
    std::fflush(stdout);
}

std::string to_string(const PublishState& s) {
    struct V {
        std::string operator()(const PublishState::Pending&) const { return "Pending"; }
        std::string operator()(const PublishState::Published&) const { return "Published"; }
        std::string operator()(const PublishState::Rejected& r) const { return record_form("Rejected", "reason", r.reason); }
        std::string operator()(const PublishState::Unknown& u) const { return record_form("Unknown", "status", u.status); }
    };
    // The visitor needs an overload for every alternative: one added to the variant without a
    // matching operator() here does not compile.
    return std::visit(V{}, s.v);
}

std::string to_string(const UpgradeOutcome& o) {
    struct V {
        std::string operator()(const UpgradeOutcome::Live& l) const {
            // The numbers are joined without quotes, so 1 and 2 print as [1, 2] and an empty list
            // prints as [].
            return fmt::format("Live {{ commit: {}, stubborn: [{}] }}", debug_quoted(l.commit),
                               fmt::join(l.stubborn, ", "));
        }
        std::string operator()(const UpgradeOutcome::RolledBack& r) const { return record_form("RolledBack", "reason", r.reason); }
        std::string operator()(const UpgradeOutcome::Down& d) const { return record_form("Down", "reason", d.reason); }
        std::string operator()(const UpgradeOutcome::Aborted& a) const { return record_form("Aborted", "reason", a.reason); }
    };
    return std::visit(V{}, o.v);
}

}  // namespace tarn
