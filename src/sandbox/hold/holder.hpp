// The holder a sandbox container whose mounts must be proved starts with (hold.c, compiled into
// this program): written out once per content below the state directory's `sandboxes/_hold`, for the
// engine to mount read-only into the container; the image's own entrypoint it runs once released;
// and the line that releases it. Thread-safe: a write goes to a temporary name and is renamed into
// place, so a container never mounts a half-written holder, and one already running keeps its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

// The line the daemon writes first on the container's input once its mounts are proved.
inline constexpr std::string_view kSandboxReleaseLine = "tarn-sandbox-proceed";

// The holder's bytes (generated from hold.c at build time).
std::string_view sandbox_holder_program();

// `<state>/sandboxes/_hold/tarn-hold-<digest>`, 0755, written when it is not there with these bytes.
Result<std::filesystem::path> sandbox_holder_install();

// The image's entrypoint as `docker image inspect` reports it (empty when it has none); the error
// when the image cannot be inspected or the answer does not read as one.
asio::awaitable<Result<std::vector<std::string>>> sandbox_image_entrypoint(std::string image);

}  // namespace tarn::hosting
