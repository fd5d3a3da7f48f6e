// One shape for the refusals of the services this machine registers on the mesh (a code beside
// a message), the usage text of the `service` command family, and the text forms of a
// publication's state and of a self-upgrade's outcome. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace tarn {

// A refused or failed method call: `data` is {"code": <code>}; `message` is what the caller
// shows. Codes in use: host_unavailable, access_denied, invalid_args, not_found.
struct SvcError {
    Json data;
    std::string message;
};

// Takes the message over.
SvcError svc_error(std::string_view code, std::string message);
// Copies the message.
SvcError svc_error_json(std::string_view code, const std::string& message);

// Writes the usage text of the `service` command family to standard output.
void service_usage_print();
// That usage text.
std::string_view service_usage_text();

struct PublishState {
    struct Pending {};
    struct Published {};
    struct Rejected { std::string reason; };
    struct Unknown { std::string status; };
    std::variant<Pending, Published, Rejected, Unknown> v;
};
// "Pending", "Published", `Rejected { reason: "…" }`, `Unknown { status: "…" }`.
std::string to_string(const PublishState& s);

struct UpgradeOutcome {
    struct Live { std::string commit; std::vector<uint32_t> stubborn; };
    struct RolledBack { std::string reason; };
    struct Down { std::string reason; };
    struct Aborted { std::string reason; };
    std::variant<Live, RolledBack, Down, Aborted> v;
};
// `Live { commit: "…", stubborn: [1, 2] }`, `RolledBack { reason: "…" }`, ...
std::string to_string(const UpgradeOutcome& o);

}  // namespace tarn
