// A repository's objects read from its own store, loose and packed, for a command that needs a few
// of them and would otherwise start `git cat-file` for those alone. Where this reader cannot be
// sure its answer is git's it gives none, and the caller asks git: the store borrows objects from
// another (alternates) or has objects replaced (replace refs), an object is not found (a partial
// clone fetches it on demand; a pack may have been written since the list was read), or a pack, an
// object or a delta is of a form or size this reader does not take.
// Thread-compatible: one store per thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::crew::guard {

struct GitObject {
    std::string type;  // "commit", "tree", "blob" or "tag"
    std::string body;
};

class ObjectStore {
public:
    // `common` is the repository's common git directory; nothing is read until the first object.
    explicit ObjectStore(std::filesystem::path common);
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // The object named by 40 hexadecimal digits; nothing where git would have to be asked.
    std::optional<GitObject> read(std::string_view hex_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The largest object this reader inflates: the commits and trees it is asked for are far smaller.
inline constexpr size_t kLargestObject = size_t(64) << 20;

}  // namespace tarn::crew::guard
