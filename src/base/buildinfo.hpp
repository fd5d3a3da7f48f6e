// The version and git commit this program was built from. The definitions are written by the
// build into a file of their own, so a new commit recompiles that file alone. Constants;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarn::buildinfo {

extern const char* const version;
// The full 40-character commit; empty when the tree was not a git checkout.
extern const char* const commit;
// Whether the checkout had changes beside that commit.
extern const bool dirty;
// The git tree of that commit (what the sources were, whatever commit carried them); "unknown"
// when the tree was not a git checkout.
extern const char* const connector_tree;

// The first 12 characters of the commit, or "unknown" when the tree it was built from was not a
// git checkout.
std::string commit_short();

// The processor this program was built for, as the server records clients and machines.
#if defined(__x86_64__)
inline constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view arch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view arch = "arm";
#elif defined(__riscv)
inline constexpr std::string_view arch = "riscv64";
#else
inline constexpr std::string_view arch = "unknown";
#endif

}  // namespace tarn::buildinfo
