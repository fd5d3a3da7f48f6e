// The random parts of session names and the base of a suffixed name. Thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn {

// One entry of a non-empty list of at most 128 texts, each equally likely (secure random source).
std::string_view random_pick(std::span<const std::string_view> list);

// The base of a suffixed name ("<base>-<6 to 10 ASCII letters or digits>"), else nothing.
std::optional<std::string> id_suffix_base(std::string_view name);

}  // namespace tarn
