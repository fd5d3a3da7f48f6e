// Project ids: a short, stable name for one folder on one machine. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ULL);

// 13 lower-case Crockford base32 digits of the FNV-1a hash of the machine id, a 0x00 byte and the
// folder path normalised (separators '/', "." and ".." folded, /tmp and /var spelled as under
// /private), so two spellings of one folder name one project.
std::string project_id(std::string_view machine_id, std::string_view path);

}  // namespace tarn
