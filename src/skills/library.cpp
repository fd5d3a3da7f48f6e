/*
 * Works out the skill library's address from environment variables and the stored login, keeping
 * nothing between calls. A blank variable counts as unset, and the lookup falls through to its
 * next source or default. library_artifacts_base joins the server and workspace lookups and hands
 * back the first error it meets, the server's before the workspace's.
 */
#include "skills/library.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials.hpp"
#include "foundation/http/error.hpp"

namespace tarn::skills {

namespace {

std::optional<std::string> env_not_blank(const char* name) {
    auto value = env_var(name);
    if (!value || trim(*value).empty()) return std::nullopt;
    return std::string(trim(*value));
}

std::string without_trailing_slashes(std::string text) {
    while (text.ends_with('/')) text.pop_back();
    return text;
}

}  // namespace

Result<std::string> skills_server_url() {
    if (auto server = env_not_blank("VEXIL_SKILLS_SERVER")) return without_trailing_slashes(*server);
    // A login that fails to load, or that names no server, is passed over without an error, so
    // VEXIL_SERVER_URL can still answer.
    if (auto creds = credentials_load(); creds && !creds->server.empty())
        return without_trailing_slashes(creds->server);
    if (auto server = env_not_blank("VEXIL_SERVER_URL")) return without_trailing_slashes(*server);
    return fail("Cannot determine the skill library server. Run `tarn login` or set VEXIL_SKILLS_SERVER.");
}

bool skills_workspace_from_env() { return env_not_blank("VEXIL_SKILLS_WORKSPACE").has_value(); }

Result<std::string> skills_workspace() {
    std::string ws = env_not_blank("VEXIL_SKILLS_WORKSPACE").value_or(std::string(kDefaultLibraryWorkspace));
    // The value was trimmed before this test, so " ws-team " passes as "ws-team" while "team" is
    // refused.
    if (!ws.starts_with("ws-"))
        return failf("VEXIL_SKILLS_WORKSPACE '{}' is not a workspace id: a workspace subdomain must start with "
                     "\"ws-\"",
                     ws);
    return ws;
}

std::string skills_collection() { return env_not_blank("VEXIL_SKILLS_COLLECTION").value_or(std::string("library")); }

Result<std::string> library_artifacts_base() {
    auto server = skills_server_url();
    if (!server) return fail(server.error());
    auto ws = skills_workspace();
    if (!ws) return fail(ws.error());
    return service_url(*server, *ws) + "/artifacts";
}

boost::asio::awaitable<Result<void>> library_command(std::string, std::optional<std::string>) {
    co_return fail("publishing to the skill library is not available in this build");
}

}  // namespace tarn::skills
