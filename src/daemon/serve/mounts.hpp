// Served directories ("mounts"): a local directory published under a name on a loopback port of
// its own, behind an unguessable link token unless it is public, gated by an access tier, and
// public through a provisioned tunnel when the daemon is logged in. The mounts live in one table
// keyed by name, are saved to `serve-mounts.json` in the state directory after every change
// (replaced atomically, so a crash mid-write loses nothing) and come back at the daemon's start.
//
// Thread-safe: the table's lock is held only to look up, insert or take out an entry and to copy
// the rows out; binding, provisioning, revoking and writing the file happen outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/context.hpp"
#include "tunnel/mount.hpp"

namespace tarn::tunnel {
class Task;
}

namespace tarn::daemon {

class ManagedServer;

struct ServeMount {
    std::string name;
    std::string directory;  // canonical absolute path
    std::optional<std::string> session_id;
    std::optional<std::string> owner_email;
    std::string access = "link";  // the access word as received
    std::optional<std::string> workspace;
    std::optional<std::string> link_token;  // 22 lower-case hex digits; none for "public"
    std::optional<tunnel::MountTunnel> tunnel;
    uint16_t port = 0;
    uint64_t added_at = 0;
    std::optional<Json> process;  // a managed process spec, as read back from a saved row
};

// The mount row of replies and of the saved file.
Json mount_row_json(const ServeMount& m);
// The row without the secrets and paths (link token, directory, URLs, tunnel) and with the values
// of a process's environment masked: what remote callers see.
Json mount_row_redacted(const ServeMount& m);
// The same redaction applied to a row already written.
Json mount_json_redacted(Json row);
// A saved row back; nothing without a string `name` and `directory`.
std::optional<ServeMount> mount_from_json(const Json& j);
// 11 bytes of the secure random source as 22 lower-case hex digits.
std::string new_link_token();

class ServeTable {
public:
    struct Entry {
        ServeMount mount;
        std::shared_ptr<tunnel::Task> server;
        std::shared_ptr<tunnel::Task> tunnel_client;
        std::shared_ptr<ManagedServer> managed;  // a managed mount's program
    };
    // `file` is the saved list; empty: `serve-mounts.json` in the state directory of the moment.
    explicit ServeTable(std::filesystem::path file = {}) : file_(std::move(file)) {}
    ~ServeTable();

    std::filesystem::path file() const;
    // Enters the entry under its name; the entry it replaces, if any, is handed back.
    std::optional<Entry> insert(Entry e);
    std::optional<Entry> take(const std::string& name);
    std::vector<ServeMount> mounts() const;
    std::vector<std::shared_ptr<ManagedServer>> managed() const;
    // The named mount's managed program; null for a static mount or an unknown name.
    std::shared_ptr<ManagedServer> managed_of(const std::string& name) const;
    // Writes the saved list; failures go to standard error only.
    void persist();

private:
    std::filesystem::path file_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    uint64_t generation_ = 0;  // under mu_: counts changes, so an older snapshot never overwrites a newer
    std::mutex write_mu_;
    uint64_t written_ = 0;  // under write_mu_
};

// The daemon's table.
ServeTable& daemon_serve_table();

// The `serve_add` control command: its reply `{"ok": true, "mount": row}`.
boost::asio::awaitable<Result<Json>> serve_add(ServeTable& table, Json request);
// Takes the mount out, stops its server and tunnel, saves the list and revokes its tunnel at the
// server (a failed revocation is a warning, not a failure). "serve: no mount named '{}'".
boost::asio::awaitable<Result<void>> mount_remove_and_revoke(ServeTable& table, std::string name);
// Every row, sorted by name.
std::vector<Json> serve_mounts_sorted(const ServeTable& table);
// Nothing with no mounts, else {"healthy": true, "mountCount", "mounts"}.
std::optional<Json> mount_health_summary(const ServeTable& table);
// Brings the saved mounts back at start, once the children an earlier daemon killed outright left
// running have been ended (process_leftovers_end); the file itself is left as it is.
boost::asio::awaitable<void> serve_mounts_restore(ServeTable& table);

// Stops every managed mount's program (the daemon is stopping): none outlives it holding its port.
boost::asio::awaitable<void> serve_managed_stop_all(const ServeTable& table);

// Fills the context's serve methods with the daemon's table, for the machine methods.
void serve_methods_install(const DaemonContextPtr& ctx);

// The control handlers' replies.
boost::asio::awaitable<Result<Json>> daemon_serve_list();
boost::asio::awaitable<Result<Json>> daemon_serve_remove(std::string name);

}  // namespace tarn::daemon
