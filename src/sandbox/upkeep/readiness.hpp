// Whether this machine's default sandbox image can be used right now: one answer for the doctor,
// the channel commands and the daemon's runtime probe. A default is configured (TARN_SANDBOX_IMAGE
// or `sandbox.json`), a sandbox can be made from it, the runtime answers and the image is present,
// pulled first when the caller allows it. The checks run in that order and the first failure is
// the answer, so with no default image no runtime command is run at all.
// Thread-safe: nothing is kept between calls.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "sandbox/guard/settings.hpp"

namespace tarn::hosting {

// The message of the `config` error when no default image is set (the two runs of blanks are part
// of it: they line the text up under the doctor's row).
inline constexpr std::string_view kNoDefaultImage =
    "no sandbox image is configured on this machine. Set one with `tarn sandbox image <ref>`              (the "
    "Dockerfile recipe is in docs/SANDBOX-IMAGE.md). There is deliberately no built-in              default.";

// {"image": <image>, "network": "proxy", "pidsLimit": 128}: the sandbox every readiness question
// is asked about.
Json sandbox_probe_value(std::string_view image);

// The probe sandbox of the default image, or why it cannot be used: `config` (no default, or one
// that makes no usable sandbox), `runtime_not_installed`, `runtime_not_responding`, `image_missing`.
boost::asio::awaitable<std::expected<SandboxSpec, SandboxError>> default_image_readiness(bool pull);

}  // namespace tarn::hosting
