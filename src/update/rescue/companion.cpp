#include "update/rescue/companion.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/credentials/health.hpp"
#include "foundation/neighbours.hpp"
#include "platform/files.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> companion_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Result<CompanionSpec> companion_parse(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("not JSON");
    CompanionSpec out;
    if (j.is_array()) {
        if (j.size() < 5) return fail("an array of fewer than five values");
        for (size_t i = 0; i < 5; ++i)
            if (!j[i].is_string()) return failf("value {} is not a text", i + 1);
        out = {j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>(), j[3].get<std::string>(),
               j[4].get<std::string>(), 0};
        if (j.size() > 5 && j[5].is_number_unsigned()) out.writtenAt = j[5].get<uint64_t>();
        return out;
    }
    if (!j.is_object()) return fail("neither an object nor an array");
    const char* keys[] = {"server", "workspace", "machineId", "name", "token"};
    std::string* fields[] = {&out.server, &out.workspace, &out.machineId, &out.name, &out.token};
    for (size_t i = 0; i < 5; ++i) {
        auto v = companion_text(j, keys[i]);
        if (!v) return failf("`{}` is missing", keys[i]);
        *fields[i] = *v;
    }
    if (auto it = j.find("writtenAt"); it != j.end() && it->is_number_unsigned()) out.writtenAt = it->get<uint64_t>();
    return out;
}

}  // namespace

fs::path companion_spec_path(const fs::path& state_dir) { return state_dir / "companion.json"; }
fs::path rescue_token_path(const fs::path& state_dir) { return state_dir / "keplard.token"; }

std::optional<CompanionSpec> companion_spec_read(const fs::path& state_dir) {
    const fs::path path = companion_spec_path(state_dir);
    auto text = plat::read_untrusted_file(path, 1 << 16, true);
    if (!text || !*text) return std::nullopt;
    auto parsed = companion_parse(**text);
    if (!parsed) {
        log_line(fmt::format("[tarnkit-supervisor] {} is present but unreadable ({}) — no companion keplard will run",
                             path.string(), parsed.error().message));
        return std::nullopt;
    }
    return *parsed;
}

Result<void> companion_spec_write(const fs::path& state_dir, const CompanionSpec& record) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) return failf("could not create {}: {}", state_dir.string(), ec.message());
    Json j = Json::object();
    j["server"] = record.server;
    j["workspace"] = record.workspace;
    j["machineId"] = record.machineId;
    j["name"] = record.name;
    j["token"] = record.token;
    j["writtenAt"] = record.writtenAt;
    return plat::write_private_file_atomic(companion_spec_path(state_dir), j.dump(2));
}

void rescue_token_rehand(const fs::path& state_dir, const Credentials& creds, uint64_t now_ms) {
    const fs::path token_file = rescue_token_path(state_dir);
    const auto wrote = plat::write_private_file_atomic(token_file, creds.token + "\n");
    if (!wrote)
        log_line(fmt::format("[tarn] could not re-hand the rescue door a fresh token at {} ({}) — it will keep "
                             "presenting the one it has until that expires",
                             token_file.string(), wrote.error().message));
    bool rewritten = false;
    if (auto record = companion_spec_read(state_dir); record && record->token != creds.token) {
        record->token = creds.token;
        record->writtenAt = now_ms;
        if (auto r = companion_spec_write(state_dir, *record); !r)
            log_line(fmt::format("[tarn] could not update the companion spec at {} ({}) — the rescue door will be "
                                 "respawned with a stale token (#1292)",
                                 companion_spec_path(state_dir).string(), r.error().message));
        else
            rewritten = true;
    }
    if (rewritten || wrote)
        append_credential_log(state_dir,
                              fmt::format("RE-HANDED the rescue door a fresh access token (exp={})",
                                          creds.access_exp ? std::to_string(*creds.access_exp) : "unknown"));
}

void rescue_token_rehand_install() { rescue_token_rehand_slot(&rescue_token_rehand); }

}  // namespace tarn::update
