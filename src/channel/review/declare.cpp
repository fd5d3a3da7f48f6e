/*
 * Turns the paths a sender typed into file declarations, judged against the channel's attachment
 * limits. Each path passes through the cheap checks (kind, size, name, type) before its content is
 * read for the digest. The first failure ends the whole call with a message naming its cause, so
 * the caller gets every file or none.
 */
#include "channel/review/declare.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "channel/admission/grants.hpp"
#include "channel/record.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

struct ExtensionType {
    std::string_view extension, media_type;
};
constexpr ExtensionType kTypes[] = {
    {"json", "application/json"}, {"md", "text/markdown"}, {"markdown", "text/markdown"}, {"txt", "text/plain"},
    {"log", "text/plain"},        {"csv", "text/csv"},     {"pdf", "application/pdf"},    {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

}  // namespace

// Judges by the name alone, using the text after the last dot: "scan.v2.JPG" gives image/jpeg.
// Without a dot or a known extension the type is the generic binary one.
std::string chan_media_type_for(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string ext = to_lower_ascii(name.substr(dot + 1));
        for (const ExtensionType& t : kTypes)
            if (t.extension == ext) return std::string(t.media_type);
    }
    return "application/octet-stream";
}

Result<std::vector<std::pair<Declared, fs::path>>> chan_declare_files(const Json& record,
                                                                      const std::vector<std::string>& paths,
                                                                      std::string_view note) {
    const AttachmentLimits limits = chan_attachment_limits(record);
    if (!limits.enabled)
        return fail("attachments are off for this channel. Turn them on deliberately: tarn channel attachments <id> --on");
    // A count equal to the limit is allowed; an empty list passes and yields an empty result.
    if (paths.size() > limits.max_count)
        return failf("{} files, but this channel allows {} per message", paths.size(), limits.max_count);
    std::vector<std::pair<Declared, fs::path>> out;
    for (const std::string& typed : paths) {
        struct stat st {};
        if (::stat(typed.c_str(), &st) != 0)
            return failf("{}: {}", typed, std::error_code(errno, std::generic_category()).message());
        // Directories, pipes and devices stop here, before anything tries to read them. `stat`
        // follows symbolic links, so a link to a regular file is accepted.
        if (!S_ISREG(st.st_mode)) return failf("{}: not a regular file", typed);
        const uint64_t size = uint64_t(st.st_size);
        if (size == 0) return failf("{}: empty file", typed);
        if (size > limits.max_bytes)
            return failf("{}: {} bytes, over this channel's {} byte limit", typed, size, limits.max_bytes);
        const std::string last = fs::path(typed).filename().string();
        if (last.empty() || !is_valid_utf8(last)) return failf("{}: unusable file name", typed);
        Declared d;
        d.name = chan_safe_file_name(last);
        // The type comes from the cleaned name, not the typed one, so the declared name and type
        // agree.
        d.media_type = chan_media_type_for(d.name);
        bool allowed = false;
        for (const std::string& t : limits.allowed_media_types) allowed = allowed || t == d.media_type;
        if (!allowed)
            return failf("{} looks like {}, which this channel does not send. Allowed: {}", typed, d.media_type,
                         join(limits.allowed_media_types, ", "));
        // Hashing comes last because it reads the whole file; an oversized or disallowed one has
        // been turned away by now.
        auto digest = file_sha256_hex(typed);
        if (!digest) return failf("{}: {}", typed, digest.error().message);
        d.bytes = size;
        d.sha256 = std::move(*digest);
        d.purpose = std::string(utf8_prefix(note, kPurposeMax));
        out.emplace_back(std::move(d), fs::path(typed));
    }
    return out;
}

}  // namespace tarn::channel
