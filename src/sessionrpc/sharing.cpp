/*
 * Reads and writes a session's `sharing` member and stores its links. Both sharing methods open
 * the `session-` document of the id; the update first cleans the incoming object, so that
 * per-person grants are reported back instead of stored, and then patches in what is left. Links
 * take another path: they go to a config file located by the session's directory and id, and a
 * project sync follows.
 */
#include "sessionrpc/sharing.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/conncache.hpp"
#include "session/life/links.hpp"
#include "session/livetable.hpp"

namespace tarn::sessionrpc {

namespace {

asio::awaitable<Result<Json>> session_doc_read(session::ManagerHandle m, const std::string& session_id) {
    auto conn = co_await session::doc_conn(m->docs, "session-" + session_id);
    if (!conn) co_return fail(conn.error());
    auto got = co_await mesh::doc_get(std::move(*conn));
    if (!got) co_return fail(got.error());
    co_return std::move(got->first);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

}  // namespace

// Entries without a text `email`, or with a blank one, are dropped silently, so the result can be
// shorter than the input. Duplicates stay.
std::vector<std::string> sharing_user_emails(const Json& entries) {
    std::vector<std::string> out;
    if (!entries.is_array()) return out;
    for (const Json& entry : entries) {
        auto email = json_str(entry, "email");
        if (!email) continue;
        std::string address = to_lower_ascii(trim(*email));
        if (!address.empty()) out.push_back(std::move(address));
    }
    return out;
}

asio::awaitable<Result<Json>> session_sharing_get(session::ManagerHandle m, std::string session_id) {
    auto doc = co_await session_doc_read(m, session_id);
    if (!doc) co_return fail(doc.error());
    Json reply = Json::object();
    // A document without the member answers null, not an error.
    reply["sharing"] = doc->is_object() && doc->contains("sharing") ? (*doc)["sharing"] : Json();
    co_return reply;
}

asio::awaitable<Result<Json>> session_sharing_update(session::ManagerHandle m, std::string session_id, Json params) {
    const Json* given = json_obj(params, "sharing");
    if (!given) co_return fail("updateSharing: sharing must be an object");
    Json sharing = *given;

    auto access = json_str(sharing, "publicAccess");
    // A missing value becomes null as well, since an empty optional differs from both words; an
    // update that leaves `publicAccess` out therefore sends null for it rather than keeping silent
    // about it.
    if (access != "view" && access != "interact") sharing["publicAccess"] = nullptr;

    std::vector<std::string> refused;
    if (auto it = sharing.find("allowedUsers"); it != sharing.end()) {
        refused = sharing_user_emails(*it);
        // Taken out whatever it holds, even when no address could be read from it, so the member
        // does not reach the patch.
        sharing.erase(it);
    }
    if (!refused.empty())
        log_line(fmt::format("[tarnkit:session] updateSharing on {}: NOT granting {} — sharing one session with one "
                             "person was retired (#0228). Invite them to the workspace, or share the session into a "
                             "workspace they own.",
                             session_id, joined(refused, ", ")));

    auto conn = co_await session::doc_conn(m->docs, "session-" + session_id);
    if (!conn) co_return fail(conn.error());
    // This read serves the log line only, and a failed read does not stop the update. The
    // connection is not moved into it because the patch below needs it again.
    if (auto doc = co_await mesh::doc_get(*conn); doc) {
        const Json* stored = json_obj(doc->first, "sharing");
        const Json* grants = stored ? json_arr(*stored, "allowedUsers") : nullptr;
        if (grants && !grants->empty())
            log_line(fmt::format("[tarnkit:session] session {} still carries {} per-person grant(s) from before "
                                 "#0228. They are INERT — nothing consults them. The entries stay on the Doc until an "
                                 "owner clears them.",
                                 session_id, grants->size()));
    }
    Json patch = Json::object();
    patch["sharing"] = sharing;
    auto patched = co_await mesh::doc_patch(std::move(*conn), std::nullopt, std::move(patch));
    if (!patched) co_return fail(patched.error());
    Json reply = Json::object();
    reply["sharing"] = std::move(sharing);
    reply["refused"] = refused;
    co_return reply;
}

asio::awaitable<Result<Json>> session_link_rpc(session::ManagerHandle m, std::string session_id, Json params) {
    // The id is checked before the path is built, as it becomes part of a file path.
    auto row = session::session_registry_get(*m->live, session_id);
    if (!row || row->directory.empty() || !session::session_config_id_ok(session_id))
        co_return fail(fmt::format("no such session '{}'", session_id));
    const Json* given = json_arr(params, "links");
    Json holder = Json::object();
    // A missing or non-array `links` becomes an empty list, and the store still runs with it.
    holder["session_links"] = given ? *given : Json::array();
    Json records = session::session_links_of(holder);
    // Counts what `session_links_of` gave back, which need not be the number of links sent.
    const size_t count = records.size();
    const auto path = session::session_config_path(row->directory, session_id);
    auto store = [&path, &records] { return session::session_links_store(path, records); };
    auto stored = co_await run_blocking(store);
    if (!stored) co_return fail(stored.error());
    (void)co_await session::session_project_sync(m, session_id);
    Json reply = Json::object();
    reply["success"] = true;
    reply["count"] = count;
    co_return reply;
}

}  // namespace tarn::sessionrpc
