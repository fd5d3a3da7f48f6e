// The version and git commit this program was built from. The definitions are written by the
// build into a file of their own, so a new commit recompiles that file alone. Constants;
// thread-safe.
#pragma once

namespace tarn::buildinfo {

extern const char* const version;
// The full 40-character commit; empty when the tree was not a git checkout.
extern const char* const commit;
// Whether the checkout had changes beside that commit.
extern const bool dirty;

}  // namespace tarn::buildinfo
