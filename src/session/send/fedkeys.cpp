#include "session/send/fedkeys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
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
    // One write of a whole line at the end: a kill between two feeds leaves whole lines only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_line(fmt::format("[tarnkit:send] {}: localId {} is remembered only until this daemon stops: cannot open "
                             "{}: {}",
                             session_id, local_id, path.string(), std::strerror(errno)));
        return;
    }
    const std::string line = local_id + "\n";
    const bool whole = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    struct stat st {};
    const bool large = ::fstat(fd, &st) == 0 && st.st_size > kFedKeysFileMost;
    ::close(fd);
    if (!whole)
        log_line(fmt::format("[tarnkit:send] {}: localId {} is remembered only until this daemon stops: the write to "
                             "{} fell short",
                             session_id, local_id, path.string()));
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
