#include "account/machine/verbs.hpp"

#include "account/machine/machinenames.hpp"
#include "base/text.hpp"
#include "foundation/attachment.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::account {

bool workspace_attached(const std::filesystem::path& state_dir, std::string_view ws) {
    if (login_workspace_is(state_dir, ws)) return true;
    auto record = attached_workspace_path(state_dir, ws);
    std::error_code ec;
    return record && std::filesystem::exists(*record, ec);
}

bool no_agents_requested(const FlagMap& flags) {
    return args_has_flag(flags, "no-agent") || args_has_flag(flags, "no-agents");
}

std::string expand_home_tilde(std::string_view path) {
    if (!path.starts_with("~/")) return std::string(path);
    auto home = env_var("HOME");
    if (!home || !is_valid_utf8(*home)) home = "";
    return fmt::format("{}/{}", *home, path.substr(2));
}

std::string swap_retry_hint(std::string_view path, std::span<const std::string> extra) {
    std::string out = fmt::format("tarn machine swap {} --yes", path);
    for (const auto& w : extra) fmt::format_to(std::back_inserter(out), " {}", w);
    return out;
}

std::string short12(std::string_view text) { return std::string(utf8_prefix(text, 12)); }

std::optional<std::string> nonblank_member(const Json& obj, std::string_view name) {
    auto v = json_str(obj, name);
    if (!v || trim_unicode(*v).empty()) return std::nullopt;
    return v;
}

}  // namespace tarn::account
