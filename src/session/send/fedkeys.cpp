#include "session/send/fedkeys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"
#include "session/life/holds.hpp"

namespace tarn::session {

namespace {

// Past this size the file is cut to its newer half; a key is at most a few dozen bytes.
constexpr off_t kFedKeysFileMost = 16 * 1024;

bool key_line_safe(const std::string& local_id) {
    return !local_id.empty() && local_id.find('\n') == std::string::npos && local_id.find('\r') == std::string::npos;
}

// Keeps the newer half of the lines, so the file stays small and the newest keys stay in it.
void fed_keys_shorten(const std::filesystem::path& path) {
    auto text = plat::read_private_file(path);
    if (!text || !*text) return;
    const std::string& all = **text;
    size_t from = all.size() / 2;
    from = all.find('\n', from);
    const std::string kept = from == std::string::npos ? std::string() : all.substr(from + 1);
    if (auto r = plat::write_private_file_atomic(path, kept, plat::Flush::no); !r)
        log_line(fmt::format("[tarnkit:send] could not shorten {}: {}", path.string(), r.error().message));
}

}  // namespace

std::filesystem::path fed_keys_path(const SessionManager& m, const std::string& session_id) {
    return session_mail_dir(m, session_id).parent_path() / "fed-keys";
}

void fed_key_persist(const SessionManager& m, const std::string& session_id, const std::string& local_id) {
    if (!key_line_safe(local_id)) return;
    const auto path = fed_keys_path(m, session_id);
    if (auto made = plat::create_private_dir_all(path.parent_path(), "the session folder"); !made) {
        log_line(fmt::format("[tarnkit:send] {}: localId {} is remembered only until this daemon stops: {}",
                             session_id, local_id, made.error().message));
        return;
    }
    // A part line a killed writer left is fenced off: the next key is never read glued to it.
    const auto size = plat::append_lines_at(path, local_id + "\n", plat::TornTail::fence);
    if (!size) {
        log_line(fmt::format("[tarnkit:send] {}: localId {} is remembered only until this daemon stops: cannot "
                             "append to {}: {}",
                             session_id, local_id, path.string(), size.error().message));
        return;
    }
    const bool large = *size > uint64_t(kFedKeysFileMost);
    if (large) fed_keys_shorten(path);
}

bool fed_key_persisted(const SessionManager& m, const std::string& session_id, const std::string& local_id) {
    if (!key_line_safe(local_id)) return false;
    auto text = plat::read_private_file(fed_keys_path(m, session_id));
    if (!text || !*text) return false;
    for (std::string_view rest = **text; !rest.empty();) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a line cut short by a kill is no key
        if (rest.substr(0, end) == local_id) return true;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace tarn::session
