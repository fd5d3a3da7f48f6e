// File work done as a tenant account rather than as root. The privileged helper checks a path
// before it acts, but the home it acts in belongs to the tenant: between the check and the write
// the tenant can swap a directory for a link. So every create, write, mode change, removal and
// read in a home runs in a forked child that has first become the account (its uid, its primary
// group and its supplementary groups); whatever a link points at, the child can reach only what
// the account could reach by itself, and what it creates is the account's.
//
// The child runs raw system calls only (it is forked from a process that may have threads), with
// every text prepared by the parent. Blocking; thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarn::hosting {

// Who the child becomes.
struct AccountIds {
    std::string name;  // for messages and the supplementary group look-up
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
// The account's supplementary groups (getgrouplist), with its primary group.
Result<AccountIds> account_ids(std::string name, uid_t uid, gid_t gid);

struct AccountOp {
    enum class Kind : uint8_t {
        make_dirs,    // every missing directory of `path` (mode 0700), which must end a directory
        write_file,   // `content` to `path` through a temporary beside it, then `mode` (& 0777)
        remove_file,  // `path` gone; absent is fine
        read_file,    // `path` when a regular file of at most `max_bytes`, else nothing
        close_dir,    // the directory `path` (not a link) loses every group and other permission
    };
    Kind kind = Kind::read_file;
    std::string path;
    std::string content;
    mode_t mode = 0600;
    size_t max_bytes = 64 * 1024;
};

// Runs the operations in order as the account and stops at the first failure, which is the error
// ("cannot write <path> as <name>: <reason>"). One entry per operation: the content of a read
// that found a readable file, else nothing. Refuses to run as root (uid 0).
Result<std::vector<std::optional<std::string>>> run_as_account(const AccountIds& who,
                                                               const std::vector<AccountOp>& ops);

// Ends every process of the account: as the account, SIGKILL to every process it may signal, again
// until none whose real user id is the account's is left (zombies wait for their parents). Fails,
// naming what is left, when some remain at `within`. Refuses root (uid 0).
Result<void> end_account_processes(const AccountIds& who, std::chrono::milliseconds within);

}  // namespace tarn::hosting
