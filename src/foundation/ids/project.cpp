/*
 * Turns a machine id and a folder path into a fixed-length id by hashing both in one chain and
 * writing the 64-bit result in base 32. The path is folded as text, without touching the file
 * system. Any change to the folding, the hash order or the alphabet gives existing folders new
 * ids.
 */
#include "foundation/ids/project.hpp"

#include <vector>

namespace tarn {

uint64_t fnv1a64(std::string_view bytes, uint64_t hash) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

namespace {

std::string normalise(std::string_view in) {
    std::string p(in);
    for (char& c : p)
        if (c == '\\') c = '/';
    // /tmp and /var are links into /private on some systems; both spellings name one folder.
    if (p == "/tmp" || p == "/var" || p.starts_with("/tmp/") || p.starts_with("/var/")) p = "/private" + p;
    std::vector<std::string_view> kept;
    std::string_view rest = p;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to remove is dropped, so "/a/../../b" becomes "/b".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out = p.starts_with('/') ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    return out;
}

}  // namespace

std::string project_id(std::string_view machine_id, std::string_view path) {
    uint64_t h = fnv1a64(machine_id);
    // The zero byte marks where the machine id ends, so "ab" with "c" and "a" with "bc" hash
    // different bytes. The explicit length is needed because a view built from "\0" alone would be
    // empty.
    h = fnv1a64(std::string_view("\0", 1), h);
    if (!path.empty()) h = fnv1a64(normalise(path), h);
    static constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
    std::string out(13, '0');
    // Digits are filled from the right, five bits each. Twelve take 60 bits, so the first holds
    // the remaining four and ranges from '0' to 'f'.
    for (int i = 12; i >= 0; --i) {
        out[size_t(i)] = kAlphabet[h & 31];
        h >>= 5;
    }
    return out;
}

}  // namespace tarn
