#include "cli/upgrade/selfupgrade.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/incident.hpp"
#include "hosting/upgrade.hpp"
#include "platform/files.hpp"
#include "update/upgrade/download.hpp"
#include "update/upgrade/swapops.hpp"

namespace tarn::cli {

using update::SwapOutcome;
using update::UpgradeContext;

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The installed binary is read whole to hash it for the hosted plane; nothing we ship is this big.
constexpr size_t kUnattendedBinaryMaxBytes = size_t(512) << 20;

std::string unattended_env(const char* name) { return env_var(name).value_or(""); }

void unattended_line(std::string_view text) {
    const std::string line = terminal_safe(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void unattended_phase(const fs::path& home, std::string_view phase, const std::string& from, const std::string& to,
                      const std::string& detail) {
    (void)hosting::hosted_plane_upgrade_reconcile(home, phase, from, to, detail);
}

// The hosted plane runs the helper and tenants from the binary just installed.
void unattended_hosted_plane(const fs::path& binary) {
    auto bytes = plat::read_untrusted_file(binary, kUnattendedBinaryMaxBytes);
    if (!bytes || !*bytes) {
        const std::string why = bytes ? fmt::format("{}: No such file or directory", binary.string())
                                      : bytes.error().message;
        unattended_line(fmt::format("[tarnkit:upgrade] hosted plane: cannot read new binary to hash: {}", why));
        return;
    }
    const std::string digest = sha256_lower_hex(**bytes);
    auto done = hosting::host_upgrade_guard(home_dir(), binary, digest);
    if (!done) {
        unattended_line(fmt::format("[tarnkit:upgrade] hosted plane: {}", done.error().message));
        return;
    }
    std::string failures;
    for (const std::string& f : done->failures) failures += (failures.empty() ? "" : "; ") + f;
    unattended_line(fmt::format("[tarnkit:upgrade] hosted plane: {} tenant(s) restarted, {} skipped, {} failed{}",
                                done->restarted, done->skipped, done->failures.size(),
                                failures.empty() ? std::string() : fmt::format(" ({})", failures)));
}

}  // namespace

UpgradeContext unattended_context_from_env() {
    UpgradeContext ctx;
    ctx.server_base = unattended_env("TARN_UPGRADE_SERVER");
    ctx.target_triple = unattended_env("TARN_UPGRADE_TARGET");
    if (ctx.target_triple.empty()) ctx.target_triple = update::this_build_triple();
    ctx.install_target = unattended_env("TARN_UPGRADE_BIN");
    ctx.control_endpoint = unattended_env("TARN_UPGRADE_SOCK");
    ctx.state_dir = unattended_env("TARN_UPGRADE_HOME");
    ctx.allow_downgrade = unattended_env("TARN_UPGRADE_ALLOW_DOWNGRADE") == "1";
    ctx.running_commit = unattended_env("TARN_UPGRADE_FROM_COMMIT");
    ctx.running_version = unattended_env("TARN_UPGRADE_FROM_VERSION");
    const std::string expect = unattended_env("TARN_UPGRADE_EXPECT_VERSION");
    if (!expect.empty()) ctx.approved_version = expect;
    return ctx;
}

std::string swap_outcome_debug(const SwapOutcome& o) {
    switch (o.kind) {
        case SwapOutcome::Kind::Live: {
            std::string pids;
            for (int32_t p : o.stubborn) pids += (pids.empty() ? "" : ", ") + std::to_string(p);
            return fmt::format("Live {{ commit: {:?}, stubborn: [{}] }}", o.commit, pids);
        }
        case SwapOutcome::Kind::RolledBack: return fmt::format("RolledBack {{ reason: {:?} }}", o.reason);
        case SwapOutcome::Kind::Down: return fmt::format("Down {{ reason: {:?} }}", o.reason);
        case SwapOutcome::Kind::Aborted: return fmt::format("Aborted {{ reason: {:?} }}", o.reason);
    }
    return "Aborted";
}

asio::awaitable<Result<void>> self_upgrade_command(std::vector<std::string> words) {
    (void)words;
    UpgradeContext ctx = unattended_context_from_env();
    unattended_line(fmt::format("[tarnkit:upgrade] starting: target={} from={} server={}", ctx.target_triple,
                                ctx.running_commit, ctx.server_base));
    const fs::path home = ctx.state_dir;
    const fs::path binary = ctx.install_target;
    const std::string from = ctx.running_version;
    unattended_phase(home, "started", from, "", "");
    const update::ProgressFn progress = [home, from](std::string_view phase, std::string_view version) {
        unattended_phase(home, phase, from, std::string(version), "");
    };
    const SwapOutcome outcome = co_await update::selfupgrade_download(std::move(ctx), progress);
    unattended_line(fmt::format("[tarnkit:upgrade] outcome: {}", swap_outcome_debug(outcome)));
    switch (outcome.kind) {
        case SwapOutcome::Kind::RolledBack: unattended_phase(home, "rolled-back", from, "", outcome.reason); break;
        case SwapOutcome::Kind::Down: unattended_phase(home, "failed", from, "", outcome.reason); break;
        case SwapOutcome::Kind::Aborted:
            if (outcome.reason.starts_with("already on")) break;
            unattended_phase(home, "failed", from, "", outcome.reason);
            if (outcome.reason.find("release manifest has no archive for this machine's target") != std::string::npos)
                incident_record("upgrade.release.archive_missing", IncidentSeverity::Broken,
                                fmt::format("[tarnkit:upgrade] this machine cannot install the published release and "
                                            "retrying will not change that: {}",
                                            outcome.reason));
            break;
        case SwapOutcome::Kind::Live: unattended_hosted_plane(binary); break;
    }
    co_return Result<void>{};
}

}  // namespace tarn::cli
