#include "account/machine/machinenames.hpp"

#include "account/manage.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/jwt.hpp"
#include "platform/process.hpp"

namespace tarn::account {

bool login_workspace_is(const std::filesystem::path& state_dir, std::string_view ws) {
    auto creds = attached_credentials_load(state_dir);
    return creds && jwt_workspace_named(creds->token) == ws;
}

std::optional<std::string> env_nonblank(const char* name) {
    auto v = env_var(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    std::string_view t = trim_unicode(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool env_var_present(const char* name) { return env_nonblank(name).has_value(); }

std::string computer_hostname() {
    plat::SpawnOptions opts;
    opts.argv = {"hostname"};
    opts.in = plat::Stdio::null;
    auto out = plat::run_capture(std::move(opts));
    if (!out || !is_valid_utf8(out->out)) return "machine";
    std::string_view name = trim_unicode(out->out);
    return name.empty() ? "machine" : std::string(name);
}

AttachmentProvenance attachment_provenance(std::string_view via, std::optional<std::string_view> from_device) {
    AttachmentProvenance p;
    p.at = utc_timestamp_now();
    p.via = via;
    p.os_user = env_var("USER");
    p.session = env_var("TARNKIT_SESSION_ID");
    if (from_device) p.from_device = std::string(*from_device);
    return p;
}

}  // namespace tarn::account
