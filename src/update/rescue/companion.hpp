// The companion record `companion.json`: how a supervised rescue companion reaches the mesh as
// this machine (server, workspace, machine id, node name and access token), and the token
// hand-over that pushes each refreshed access token into it and into `keplard.token`, which a
// running companion re-reads so a rotation reaches it without a restart. The record is replaced by
// rename (never written in place), so a reader sees either the old or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::update {

struct CompanionSpec {
    std::string server;
    std::string workspace;
    std::string machineId;
    std::string name;
    std::string token;
    uint64_t writtenAt = 0;
};

std::filesystem::path companion_spec_path(const std::filesystem::path& state_dir);
// The record, or nothing: absent or unreadable silently, unparsable with one line on stderr.
std::optional<CompanionSpec> companion_spec_read(const std::filesystem::path& state_dir);
// Owner-only, pretty-printed, through a temporary beside it.
Result<void> companion_spec_write(const std::filesystem::path& state_dir, const CompanionSpec& record);

std::filesystem::path rescue_token_path(const std::filesystem::path& state_dir);
// Hands `creds`' access token to the door: `keplard.token`, the record when its token differs,
// and a line in `credential.log`. Reports its failures on stderr; never fails its caller.
void rescue_token_rehand(const std::filesystem::path& state_dir, const Credentials& creds, uint64_t now_ms);
// Routes the credential refresh's hand-over here (the credential code cannot call up itself).
void rescue_token_rehand_install();

}  // namespace tarn::update
