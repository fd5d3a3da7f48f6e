#include "channel/jsonl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"

namespace tarn::channel {

std::vector<std::string_view> jsonl_lines(std::string_view text, bool drop_cr) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (drop_cr && nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<Json> jsonl_values(std::string_view text) {
    std::vector<Json> out;
    for (std::string_view line : jsonl_lines(text)) {
        if (trim(line).empty()) continue;
        if (auto v = json_parse(line)) out.push_back(std::move(*v));
    }
    return out;
}

Result<bool> jsonl_lines_backward(int fd, const std::function<bool(std::string_view)>& take) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno());
    constexpr size_t kBlock = 65536;
    uint64_t pos = uint64_t(st.st_size);
    bool ends_whole = true;
    bool first_block = true;
    std::string pending;  // the bytes read and not yet handed over: the start of a line
    while (pos > 0) {
        // Blocks grow with a long line so a line of many blocks is not copied once per block.
        const size_t want = size_t(std::min<uint64_t>(pos, std::max(kBlock, pending.size())));
        std::string block(want, '\0');
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, block.data() + got, want - got, off_t(pos - want + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(Error::from_errno());
            if (n == 0) return fail("the file shrank while it was read");
            got += size_t(n);
        }
        pos -= want;
        if (first_block) ends_whole = block.back() == '\n';
        first_block = false;
        pending.insert(0, block);
        for (size_t nl = pending.rfind('\n'); nl != std::string::npos; nl = pending.rfind('\n')) {
            if (take(std::string_view(pending).substr(nl + 1))) return ends_whole;
            pending.resize(nl);
        }
    }
    if (st.st_size > 0) take(std::string_view(pending));
    return ends_whole;
}

}  // namespace tarn::channel
