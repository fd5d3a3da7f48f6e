/*
 * Reads git objects straight from the object directory, without starting git, and answers nothing
 * for whatever it does not handle. The first read has look decide whether the repository can be
 * served at all and open its packs; the verdict and the descriptors then last as long as the
 * store, so a pack added later is not seen. An id is looked up in each pack by offset_in and
 * resolved by read_packed, or, when no pack lists it, taken by read_loose. No lock covers this
 * state.
 */
#include "crew/guard/objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::crew::guard {

namespace fs = std::filesystem;

namespace {

constexpr size_t kIdSize = 20;                     // SHA-1; a repository of longer ids is git's to read
constexpr size_t kPacksLimit = 1024;                // more packs than this: git's to read
constexpr size_t kIdxSliceLimit = size_t(32) << 20;  // one fan-out bucket's ids read at once
constexpr size_t kRefListLimit = size_t(32) << 20;
constexpr int kDeltaDepthLimit = 10000;             // git writes chains of at most a few thousand
constexpr size_t kChunk = 64 * 1024;

using ObjectId = std::array<unsigned char, kIdSize>;

std::optional<ObjectId> parse_id(std::string_view hex) {
    auto bytes = hex_decode(hex);
    if (!bytes || bytes->size() != kIdSize) return std::nullopt;
    ObjectId out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// Exactly `n` bytes at `offset`, or nothing.
bool pread_all(int fd, void* buf, size_t n, uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
        offset += uint64_t(got);
    }
    return true;
}

const char* type_name(int type) {
    switch (type) {
    case 1: return "commit";
    case 2: return "tree";
    case 3: return "blob";
    case 4: return "tag";
    default: return nullptr;
    }
}

// Inflates one zlib stream that `more(buf)` hands over piece by piece (empty at its end), into
// exactly `expected` bytes; nothing when the stream is damaged, shorter or longer.
template <typename More>
std::optional<std::string> inflate_exactly(size_t expected, More&& more) {
    // Checked before the allocation, since the size comes from the file. The cast to uInt below
    // also needs kLargestObject to fit that type.
    if (expected > kLargestObject) return std::nullopt;
    std::string out(expected, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    // One byte of room past the end shows a stream that would run longer than it should.
    char spare = 0;
    bool spilling = false;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(expected);
    int rc = Z_OK;
    for (;;) {
        if (z.avail_in == 0) {
            const std::string_view piece = more();
            if (piece.empty()) break;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            z.avail_in = uInt(piece.size());
        }
        // A full buffer does not yet mean the end: zlib may still have to read the closing
        // checksum, which takes another call. An expected size of 0 comes here on the first pass.
        if (z.avail_out == 0 && !spilling) {
            spilling = true;
            z.next_out = reinterpret_cast<Bytef*>(&spare);
            z.avail_out = 1;
        }
        rc = inflate(&z, Z_NO_FLUSH);
        if (spilling && z.avail_out == 0) {
            rc = Z_DATA_ERROR;  // more than the header said
            break;
        }
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) continue;  // the next piece is wanted
        if (rc != Z_OK) break;
    }
    // Input left over after the stream's end is ignored, as it must be for packs, where a piece
    // can run on into the next entry.
    const bool whole = rc == Z_STREAM_END && z.total_out == expected;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

// git's binary delta: the source's size, the result's, then copies out of the source and inserts.
std::optional<std::string> apply_delta(std::string_view base, std::string_view delta) {
    size_t at = 0;
    // Seven bits a byte, lowest group first, the high bit marking that more follow: 0x90 0x03 is
    // 16 + 3 * 128 = 400.
    auto size = [&]() -> std::optional<uint64_t> {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= delta.size()) return std::nullopt;
            const auto c = static_cast<unsigned char>(delta[at++]);
            v |= uint64_t(c & 127) << shift;
            if (!(c & 128)) return v;
        }
        return std::nullopt;
    };
    const auto from = size(), to = size();
    if (!from || !to || *from != base.size() || *to > kLargestObject) return std::nullopt;
    std::string out;
    out.reserve(size_t(*to));
    while (at < delta.size()) {
        const auto cmd = static_cast<unsigned char>(delta[at++]);
        // A copy: the low four bits say which offset bytes follow, the next three which length
        // bytes, and an absent byte is zero. 0x91 0x0a 0x05 copies 5 bytes from offset 10.
        if (cmd & 0x80) {
            uint64_t off = 0, len = 0;
            for (int i = 0; i < 4; ++i)
                if (cmd & (1 << i)) {
                    if (at >= delta.size()) return std::nullopt;
                    off |= uint64_t(static_cast<unsigned char>(delta[at++])) << (8 * i);
                }
            for (int i = 0; i < 3; ++i)
                if (cmd & (0x10 << i)) {
                    if (at >= delta.size()) return std::nullopt;
                    len |= uint64_t(static_cast<unsigned char>(delta[at++])) << (8 * i);
                }
            // An encoded length of zero stands for 65536, so 0x80 alone copies that many bytes
            // from offset 0.
            if (len == 0) len = 0x10000;
            if (off + len > base.size() || out.size() + len > *to) return std::nullopt;
            out.append(base.substr(size_t(off), size_t(len)));
        } else if (cmd != 0) {
            if (at + cmd > delta.size() || out.size() + cmd > *to) return std::nullopt;
            out.append(delta.substr(at, cmd));
            at += cmd;
        } else {
            return std::nullopt;  // reserved
        }
    }
    if (out.size() != *to) return std::nullopt;
    return out;
}

// Both descriptors stay open with the store, so a pack that git deletes meanwhile can still be
// read. fanout[b] counts the ids whose first byte is at most b, which makes the last entry the
// total.
struct Pack {
    plat::UniqueFd idx, pack;
    uint32_t count = 0;
    std::array<uint32_t, 256> fanout{};
    uint64_t pack_size = 0;
};

}  // namespace

struct ObjectStore::Impl {
    fs::path common, objects;
    bool looked = false, usable = false;
    plat::UniqueFd objects_dir;
    std::vector<Pack> packs;

    // Whether every object git would give can be found here: no borrowed and no replaced objects.
    bool look() {
        if (looked) return usable;
        looked = true;
        if (std::getenv("GIT_REPLACE_REF_BASE") || std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES")) return false;
        objects_dir = plat::UniqueFd(::open(objects.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!objects_dir) return false;
        struct stat st {};
        // Only a plain ENOENT counts as absent; an entry that is there and any other error both
        // refuse. The same test covers refs/replace on the next line.
        if (::fstatat(objects_dir.get(), "info/alternates", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
        if (::lstat((common / "refs/replace").c_str(), &st) == 0 || errno != ENOENT) return false;
        auto packed = plat::read_untrusted_file(common / "packed-refs", kRefListLimit);
        if (!packed) return false;
        if (*packed && (*packed)->find(" refs/replace/") != std::string::npos) return false;
        if (!list_packs()) return false;
        usable = true;
        return true;
    }

    bool list_packs() {
        const plat::UniqueFd dir(::openat(objects_dir.get(), "pack", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return errno == ENOENT;
        std::vector<std::string> names;
        const auto past_limit = plat::each_dir_name(dir.get(), [&](std::string_view name) {
            if (name.starts_with("pack-") && name.ends_with(".idx")) names.emplace_back(name.substr(0, name.size() - 4));
            return names.size() > kPacksLimit;
        });
        if (!past_limit || *past_limit) return false;
        std::sort(names.begin(), names.end());
        for (const std::string& base : names) {
            Pack p;
            // O_NONBLOCK keeps a FIFO under a pack's name from holding up the open; the fstat
            // check below then refuses what is not a regular file.
            p.idx = plat::UniqueFd(::openat(dir.get(), (base + ".idx").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            p.pack = plat::UniqueFd(::openat(dir.get(), (base + ".pack").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            // A pack being written has its index last; one without its pack is being removed.
            if (!p.idx || !p.pack) continue;
            struct stat ist {}, pst {};
            if (::fstat(p.idx.get(), &ist) != 0 || ::fstat(p.pack.get(), &pst) != 0 || !S_ISREG(ist.st_mode) ||
                !S_ISREG(pst.st_mode))
                return false;
            unsigned char head[8 + 256 * 4];
            if (!pread_all(p.idx.get(), head, sizeof head, 0)) return false;
            // Only the version 2 index; the first one (no magic) is git's to read.
            if (std::memcmp(head, "\377tOc", 4) != 0 || read_be32(head + 4) != 2) return false;
            for (size_t i = 0; i < 256; ++i) p.fanout[i] = read_be32(head + 8 + 4 * i);
            p.count = p.fanout[255];
            // After the 1032 bytes of header and fan-out, each object takes 20 bytes of id, 4 of
            // CRC and 4 of offset, and two 20-byte checksums close the file: 3 objects need 1156.
            // A table of 8-byte offsets can make it longer.
            const uint64_t least = 8 + 256 * 4 + uint64_t(p.count) * (kIdSize + 8) + 2 * kIdSize;
            if (uint64_t(ist.st_size) < least) return false;
            unsigned char pack_head[12];
            if (!pread_all(p.pack.get(), pack_head, sizeof pack_head, 0) || std::memcmp(pack_head, "PACK", 4) != 0 ||
                (read_be32(pack_head + 4) != 2 && read_be32(pack_head + 4) != 3))
                return false;
            p.pack_size = uint64_t(pst.st_size);
            packs.push_back(std::move(p));
        }
        return true;
    }

    // The object's offset in the pack, when the pack holds it.
    std::optional<uint64_t> offset_in(const Pack& p, const ObjectId& id) {
        // The ids are sorted, so the fan-out gives the slice for the first byte: with fanout[0x1f]
        // = 10 and fanout[0x20] = 13, an id starting 0x20 can only be at positions 10 to 12. The
        // next check also refuses a slice that runs backwards or past the count.
        const uint32_t lo = id[0] == 0 ? 0 : p.fanout[id[0] - 1], hi = p.fanout[id[0]];
        if (hi <= lo || hi > p.count) return std::nullopt;
        const size_t n = hi - lo;
        if (n * kIdSize > kIdxSliceLimit) return std::nullopt;
        std::vector<unsigned char> ids(n * kIdSize);
        if (!pread_all(p.idx.get(), ids.data(), ids.size(), 8 + 256 * 4 + uint64_t(lo) * kIdSize)) return std::nullopt;
        size_t a = 0, b = n;
        while (a < b) {
            const size_t m = (a + b) / 2;
            const int c = std::memcmp(ids.data() + m * kIdSize, id.data(), kIdSize);
            if (c == 0) {
                const uint64_t pos = lo + m;
                const uint64_t offsets = 8 + 256 * 4 + uint64_t(p.count) * (kIdSize + 4);
                unsigned char b4[4];
                if (!pread_all(p.idx.get(), b4, 4, offsets + pos * 4)) return std::nullopt;
                const uint32_t small = read_be32(b4);
                // Offsets below 2 GiB are stored directly. With the top bit set, the other 31 bits
                // index the 8-byte table behind this one, so 0x80000002 reads its third entry.
                if (!(small & 0x80000000u)) return small;
                unsigned char b8[8];
                const uint64_t large = offsets + uint64_t(p.count) * 4 + uint64_t(small & 0x7fffffffu) * 8;
                if (!pread_all(p.idx.get(), b8, 8, large)) return std::nullopt;
                return uint64_t(read_be32(b8)) << 32 | read_be32(b8 + 4);
            }
            if (c < 0) a = m + 1;
            else b = m;
        }
        return std::nullopt;
    }

    // The pack entry at `offset`, resolved through its delta chain.
    std::optional<GitObject> read_packed(const Pack& p, uint64_t offset) {
        std::vector<std::string> deltas;  // outermost first
        size_t held = 0;
        // Each turn reads one entry and moves to its base. Kind 6 always points backwards, but
        // kind 7 names an id and could lead round in a circle, which the limit ends.
        for (int depth = 0; depth < kDeltaDepthLimit; ++depth) {
            unsigned char head[32];
            // 32 bytes hold the longest header accepted: 10 for kind and size, then 20 for a base
            // id. Near the pack's end fewer are asked for.
            const size_t want = size_t(std::min<uint64_t>(sizeof head, p.pack_size > offset ? p.pack_size - offset : 0));
            if (want < 2 || !pread_all(p.pack.get(), head, want, offset)) return std::nullopt;
            size_t at = 0;
            unsigned char c = head[at++];
            // The first byte holds a continuation bit, three bits of kind and the low four of the
            // size: 0x95 0x0a is kind 1 with size 5 + (10 << 4) = 165.
            const int type = (c >> 4) & 7;
            uint64_t size = c & 15;
            for (int shift = 4; c & 0x80; shift += 7) {
                if (at >= want || shift > 60) return std::nullopt;
                c = head[at++];
                size |= uint64_t(c & 127) << shift;
            }
            held += size_t(size);
            // The deltas stay in memory until the whole base is found, so the chain's sum is
            // limited along with each size.
            if (size > kLargestObject || held > 4 * kLargestObject) return std::nullopt;
            std::optional<uint64_t> base_offset;
            std::optional<ObjectId> base_id;
            if (type == 6) {
                if (at >= want) return std::nullopt;
                c = head[at++];
                // Highest group first here, unlike the sizes, with one added per continuation so
                // that two bytes start where one ends: 0x7f is 127 and 0x80 0x00 is 128.
                uint64_t back = c & 127;
                while (c & 0x80) {
                    if (at >= want || back > (uint64_t(1) << 56)) return std::nullopt;
                    c = head[at++];
                    back = ((back + 1) << 7) | (c & 127);
                }
                // Zero would name the entry itself, and a distance beyond offset would wrap the
                // subtraction.
                if (back == 0 || back > offset) return std::nullopt;
                base_offset = offset - back;
            } else if (type == 7) {
                if (at + kIdSize > want) return std::nullopt;
                ObjectId id;
                std::copy(head + at, head + at + kIdSize, id.begin());
                base_id = id;
                at += kIdSize;
            } else if (!type_name(type)) {
                return std::nullopt;
            }
            uint64_t next = offset + at;
            std::string chunk;
            // A small first piece: most of what is asked for is a tree of a few hundred bytes.
            size_t piece = 4096;
            // The entry does not record its compressed length, so pieces are handed over until the
            // stream ends. The view points into chunk, which the next call overwrites; that works
            // because inflate_exactly asks again only when the last piece is used up.
            auto data = inflate_exactly(size_t(size), [&]() -> std::string_view {
                if (next >= p.pack_size) return {};
                chunk.resize(size_t(std::min<uint64_t>(piece, p.pack_size - next)));
                piece = kChunk;
                if (!pread_all(p.pack.get(), chunk.data(), chunk.size(), next)) return {};
                next += chunk.size();
                return chunk;
            });
            if (!data) return std::nullopt;
            if (type_name(type)) {
                GitObject out{type_name(type), std::move(*data)};
                // The deltas were gathered from the wanted object inwards, so they are applied in
                // reverse. If A builds on B and B on C, C's body takes B's delta, then A's, and
                // the answer has C's type.
                for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) {
                    auto applied = apply_delta(out.body, *it);
                    if (!applied) return std::nullopt;
                    out.body = std::move(*applied);
                }
                return out;
            }
            deltas.push_back(std::move(*data));
            if (base_offset) {
                offset = *base_offset;
                continue;
            }
            // A base named by id lies in this pack in any pack git writes; elsewhere, git reads it.
            auto at_offset = offset_in(p, *base_id);
            if (!at_offset) return std::nullopt;
            offset = *at_offset;
        }
        return std::nullopt;
    }

    std::optional<GitObject> read_loose(const ObjectId& id) {
        const std::string hex = hex_lower(id);
        const std::string name = hex.substr(0, 2) + "/" + hex.substr(2);
        auto bytes = plat::read_untrusted_file_at(objects_dir.get(), name, kLargestObject);
        if (!bytes || !*bytes) return std::nullopt;
        const std::string& z = **bytes;
        // The header first, then the body at the size it gives.
        std::string header;
        {
            z_stream s{};
            if (inflateInit(&s) != Z_OK) return std::nullopt;
            char buf[64];
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
            s.avail_in = uInt(z.size());
            s.next_out = reinterpret_cast<Bytef*>(buf);
            s.avail_out = sizeof buf;
            const int rc = inflate(&s, Z_NO_FLUSH);
            header.assign(buf, sizeof buf - s.avail_out);
            inflateEnd(&s);
            if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
        }
        const size_t nul = header.find('\0'), sp = header.find(' ');
        // When the header has no space, one from the body may be found instead, so it must come
        // before the NUL.
        if (nul == std::string::npos || sp == std::string::npos || sp > nul) return std::nullopt;
        const std::string type = header.substr(0, sp);
        if (type != "commit" && type != "tree" && type != "blob" && type != "tag") return std::nullopt;
        uint64_t size = 0;
        for (char c : std::string_view(header).substr(sp + 1, nul - sp - 1)) {
            if (c < '0' || c > '9' || size > kLargestObject) return std::nullopt;
            size = size * 10 + uint64_t(c - '0');
        }
        if (size > kLargestObject) return std::nullopt;
        bool handed = false;
        // Starts again from the first byte, so the header counts too: `tree 37` and its NUL take 8
        // bytes, and 45 are expected. The file is handed over once; an empty view on a second call
        // marks the end.
        auto whole = inflate_exactly(nul + 1 + size_t(size), [&]() -> std::string_view {
            if (handed) return {};
            handed = true;
            return z;
        });
        if (!whole) return std::nullopt;
        return GitObject{type, whole->substr(nul + 1)};
    }
};

ObjectStore::ObjectStore(fs::path common) : impl_(std::make_unique<Impl>()) {
    // Must come before common is moved from. Nothing on disk is touched until the first read.
    impl_->objects = common / "objects";
    impl_->common = std::move(common);
}

ObjectStore::~ObjectStore() = default;

std::optional<GitObject> ObjectStore::read(std::string_view hex_id) {
    const auto id = parse_id(hex_id);
    if (!id || !impl_->look()) return std::nullopt;
    // Packs first, as git looks: most objects of a repository that has been fetched or packed.
    for (const Pack& p : impl_->packs)
        if (auto offset = impl_->offset_in(p, *id)) return impl_->read_packed(p, *offset);
    // Reached only when no pack lists the id; a packed copy that cannot be read gives nothing, and
    // no other copy is tried.
    return impl_->read_loose(*id);
}

}  // namespace tarn::crew::guard
