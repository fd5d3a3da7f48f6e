#include "session/sharedorigin.hpp"

#include "base/text.hpp"

namespace tarn::session {

std::optional<SharedOrigin> shared_origin(const Json& metadata) {
    const Json* origin = json_obj(metadata, "sharedOrigin");
    if (!origin) return std::nullopt;
    SharedOrigin o{std::string(trim(json_str(*origin, "embedId").value_or(""))),
                   std::string(trim(json_str(*origin, "channelId").value_or("")))};
    if (o.embed_id.empty()) return std::nullopt;
    return o;
}

}  // namespace tarn::session
