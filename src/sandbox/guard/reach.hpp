// What a mount source could reach on this host, and the places a sandbox must not reach through it:
// the facts the mount guard gathers afresh for each judgement (the protected entries with the rule
// each follows, every account's home, the tarn homes known without a walk, the objects those places
// are, as device and inode) and the verdict on one path. A path is judged by what it names once
// links are resolved; the objects let an alias (a bind mount, a second name) be judged as what it
// shows. Pure apart from the reads of the host it describes (passwd, the tenants file,
// /proc/net/unix, the environment, stat); thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/guard/settings.hpp"

namespace tarn::hosting {

// One protected place and its rule. A tree entry refuses the place, what lies inside it and what
// holds it; an exact one the place and what holds it only. A write-only entry refuses only a
// writable mount: what lies there is run, or read as configuration, with some account's rights.
struct GuardEntry {
    std::filesystem::path path;  // normalised
    bool exact = false;
    bool write_only = false;
    std::string what;
    // Places inside `path` this entry leaves alone: the place and what lies inside it, or with
    // `below_only` what lies inside it only (the place itself is still refused).
    struct Except {
        std::filesystem::path path;
        bool below_only = false;
    };
    std::vector<Except> except;
    // What lies directly in the place and is not a folder is refused too: a program run by name.
    bool programs = false;
};

struct GuardHome {
    std::filesystem::path path;  // normalised
    std::string account;         // the account's name, or "the owner" for the daemon's HOME
};

struct GuardObject {
    dev_t dev = 0;
    ino_t ino = 0;
    std::filesystem::path path;  // the protected place that object is
};

struct GuardFacts {
    std::vector<GuardEntry> entries;                // in the order a refusal is looked for
    std::vector<GuardHome> homes;                   // every account's home, the daemon's HOME first
    std::optional<std::string> root_home;           // an account whose home is "/", kept apart
    std::vector<std::filesystem::path> tarn_homes;  // known without a walk
    std::vector<std::filesystem::path> system_trees;  // a read-only mount inside one is not walked
    std::vector<GuardObject> objects;               // sorted by (dev, ino)
    // The key files of the known tarn homes, as objects: a hard link to one is refused.
    std::vector<GuardObject> key_files;
};

// What a refusal names: the protected place and what it is.
struct GuardRefusal {
    std::filesystem::path path;
    std::string what;
    std::filesystem::path via;  // the alias it was reached as (a mount point, a folder met), when not itself
};

// Gathers the facts; `more` adds what the engine in use reports.
GuardFacts sandbox_guard_facts(const std::vector<SandboxProtectedPath>& more);

// The first rule that refuses a mount of the normalised path `h`, read-only or not, by its path
// alone (every ancestor carrying a tarn home's files included); nothing when none does.
std::optional<GuardRefusal> sandbox_guard_path_verdict(const GuardFacts& facts, const std::filesystem::path& h,
                                                       bool ro);

// Whether `h` lies in one of the system's trees (and not in what one leaves to its users).
bool sandbox_guard_in_system_tree(const GuardFacts& facts, const std::filesystem::path& h);

// The protected place the object (dev, ino) is, if any.
const GuardObject* sandbox_guard_object(const std::vector<GuardObject>& sorted, dev_t dev, ino_t ino);

// Whether the open directory holds a tarn home's own files, and which: `device-identity.key`, the
// control socket `daemon.sock`, `sandboxes/_proxy` or `sandboxes/images.json`, or a
// `credentials.json` that reads as a tarn login (an object with a `server` and a `token`). A
// project's `.env` alone is no mark: every other kind of project has one too.
std::optional<std::string> sandbox_tarn_home_mark_at(int dirfd);
std::optional<std::string> sandbox_tarn_home_mark(const std::filesystem::path& dir);

// A unix socket bound at a path named `daemon.sock` (a tarn daemon's control socket, or one that
// takes its name), as /proc/net/unix lists it: its inode and its path.
struct ControlSocket {
    std::string inode;
    std::filesystem::path path;
};
std::vector<ControlSocket> sandbox_control_sockets();

// "a tarn home (it holds <mark>: …)", the text a refusal of one names.
std::string sandbox_tarn_home_what(const std::string& mark);

}  // namespace tarn::hosting
