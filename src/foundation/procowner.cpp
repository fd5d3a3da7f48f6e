#include "foundation/procowner.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "platform/files.hpp"

namespace tarn {

std::filesystem::path procowner_dir(const std::filesystem::path& state_dir) { return state_dir / "procowner"; }

std::string owner_stamp_json(const OwnerStamp& s) {
    Json j = Json::object();
    j["owner"] = s.owner;
    j["pgid"] = s.pgid;
    j["created_ms"] = s.created_ms;
    j["witness_kind"] = s.witness_kind;
    j["witness_subject"] = s.witness_subject;
    return json_compact(j);
}

Result<std::filesystem::path> owner_stamp_write(const std::filesystem::path& state_dir, const OwnerStamp& s) {
    auto dir = procowner_dir(state_dir);
    if (auto r = plat::create_private_dir_all(dir); !r) return fail(r.error());
    auto path = dir / fmt::format("{}.{}.json", s.pgid, s.created_ms);
    if (auto r = plat::write_private_file_atomic(path, owner_stamp_json(s)); !r) return fail(r.error());
    return path;
}

}  // namespace tarn
