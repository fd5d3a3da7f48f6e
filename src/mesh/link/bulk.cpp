#include "mesh/link/bulk.hpp"

#include <algorithm>
#include <cstring>

#include "base/jsonfast.hpp"

namespace tarn::mesh {

namespace {

// Deeper values are left to the full reader.
constexpr int kSkimDepth = 32;

// A walk over the frame that finds member names and string spans without building anything. It
// follows JSON exactly on valid text; on anything else it may give up (`false`) or go on, and the
// full reader, which reads every byte outside the cut, refuses the text as it would have.
struct Skim {
    const char* p;
    const char* end;

    void space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    bool at(char c) {
        space();
        if (p == end || *p != c) return false;
        ++p;
        return true;
    }
    bool peek(char c) {
        space();
        return p < end && *p == c;
    }
    // A string at `p`: its raw inside, and whether that holds an escape.
    bool string(std::string_view& inside, bool& escaped) {
        space();
        if (p == end || *p != '"') return false;
        const char* from = ++p;
        escaped = false;
        for (;;) {
            const auto* q = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
            if (!q) return false;
            const auto* slash = static_cast<const char*>(std::memchr(p, '\\', size_t(q - p)));
            if (!slash) {
                p = q + 1;
                inside = std::string_view(from, size_t(q - from));
                return true;
            }
            escaped = true;
            p = slash + 2;  // the escaped character, whatever it is, does not end the string
            if (p > end) return false;
        }
    }
    bool value(int depth) {
        space();
        if (p == end) return false;
        if (*p == '"') {
            std::string_view ignored;
            bool escaped;
            return string(ignored, escaped);
        }
        if (*p == '{' || *p == '[') {
            if (depth >= kSkimDepth) return false;
            const char close = *p == '{' ? '}' : ']';
            const bool object = *p == '{';
            ++p;
            if (at(close)) return true;
            do {
                if (object) {
                    std::string_view key;
                    bool escaped;
                    if (!string(key, escaped) || !at(':')) return false;
                }
                if (!value(depth + 1)) return false;
            } while (at(','));
            return at(close);
        }
        // A number or a literal: everything up to the next separator.
        const char* from = p;
        while (p < end && !std::strchr(",]} \t\n\r", *p)) ++p;
        return p > from;
    }
};

struct Found {
    std::string_view type, method;
    bool escaped_word = false;  // `type` or `method` holds an escape: not compared
    const char* data = nullptr;
    size_t data_size = 0;
};

// The members of the first argument: one `data` string and nothing repeated under that name.
bool first_argument(Skim& s, Found& f) {
    if (!s.at('{')) return false;
    if (s.at('}')) return true;
    do {
        std::string_view key;
        bool escaped;
        if (!s.string(key, escaped) || escaped || !s.at(':')) return false;
        if (key != "data") {
            if (!s.value(2)) return false;
            continue;
        }
        if (f.data || !s.peek('"')) return false;
        // Plain characters up to the closing quote, else (an escape, a control character, a byte
        // above 0x7F) the full reader's.
        ++s.p;
        const size_t n = json_plain_run(std::string_view(s.p, size_t(s.end - s.p)));
        if (n == size_t(s.end - s.p) || s.p[n] != '"') return false;
        f.data = s.p;
        f.data_size = n;
        s.p += n + 1;
    } while (s.at(','));
    return s.at('}');
}

bool call_frame(Skim& s, Found& f) {
    bool args = false;
    if (!s.at('{')) return false;
    do {
        std::string_view key;
        bool escaped;
        if (!s.string(key, escaped) || escaped || !s.at(':')) return false;
        if (key == "type" || key == "method") {
            std::string_view word;
            if (!s.peek('"') || !s.string(word, escaped)) return false;
            f.escaped_word = f.escaped_word || escaped;
            (key == "type" ? f.type : f.method) = word;
        } else if (key == "args") {
            if (args || !s.at('[') || !s.peek('{')) return false;
            args = true;
            if (!first_argument(s, f)) return false;
            while (s.at(','))
                if (!s.value(2)) return false;
            if (!s.at(']')) return false;
        } else if (!s.value(1)) {
            return false;
        }
    } while (s.at(','));
    if (!s.at('}')) return false;
    s.space();
    return s.p == s.end;
}

}  // namespace

std::optional<MeshBulkCut> mesh_bulk_cut(std::string& message, std::span<const std::string> methods) {
    if (methods.empty() || message.size() < kBulkDataMin) return std::nullopt;
    Skim s{message.data(), message.data() + message.size()};
    Found f;
    if (!call_frame(s, f) || f.escaped_word || f.type != "call" || !f.data || f.data_size < kBulkDataMin)
        return std::nullopt;
    if (std::ranges::find(methods, f.method) == methods.end()) return std::nullopt;
    MeshBulkCut cut;
    const size_t at = size_t(f.data - message.data());
    cut.rest.reserve(message.size() - f.data_size);
    cut.rest.append(message, 0, at);
    cut.rest.append(message, at + f.data_size);
    cut.data.at = at;
    cut.data.size = f.data_size;
    cut.data.frame = std::move(message);
    return cut;
}

}  // namespace tarn::mesh
