/*
 * Settles which id and which names this computer goes by. machine_id gathers the host name, state
 * directory and environment override and hands them to machine_id_resolve, which tries the
 * override, the stored file, a newly stored id and last an id derived from the path.
 * this_machine_id reads the same file but fails instead of creating one. The rest reduces host
 * names to a plain character set, with a fixed fallback when nothing usable remains.
 */
#include "foundation/ids/machine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/project.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined; the rounds use 13
// to 32.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with zero keys: the fixed keyed hash behind the fallback seed.
uint64_t siphash13(std::string_view data) {
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
    uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    size_t n = data.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        // Going from byte 7 down to 0 leaves data[i] in the lowest byte, so the hash does not
        // depend on the host's byte order.
        for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(data[i + size_t(k)]);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final word carries the length's low byte on top and the 0 to 7 leftover bytes beneath.
    // For the 20 bytes random_u64 passes, the loop above takes 16, four go in here and the top
    // byte is 0x14.
    uint64_t last = uint64_t(n & 0xff) << 56;
    for (size_t k = 0; i + k < n; ++k) last |= uint64_t(static_cast<unsigned char>(data[i + k])) << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Eight bytes of /dev/urandom as a little-endian number; else a hash of the time and the pid.
uint64_t random_u64() {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        unsigned char buf[8];
        size_t got = 0;
        while (got < sizeof buf) {
            // A read may be short or interrupted by a signal, so the loop goes on until eight
            // bytes are in. End of file or another error leaves got below eight, and the clock
            // hash below takes over.
            ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        ::close(fd);
        if (got == sizeof buf) {
            uint64_t v = 0;
            for (int k = 7; k >= 0; --k) v = (v << 8) | buf[k];
            return v;
        }
    }
    unsigned __int128 nanos = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The pid keeps the hash input different for two processes that read the same clock value.
    uint32_t pid = uint32_t(::getpid());
    std::string bytes;
    for (int k = 0; k < 16; ++k) bytes += char(uint8_t(nanos >> (8 * k)));
    for (int k = 0; k < 4; ++k) bytes += char(uint8_t(pid >> (8 * k)));
    return siphash13(bytes);
}

std::string with_suffix(std::string_view host, uint64_t n) {
    // Only the low 24 bits are used, padded with zeros to six digits: n = 0x1234 with host "box"
    // gives "box-001234".
    return fmt::format("{}-{:06x}", host, n & 0xffffff);
}

// The stored id, trimmed; nothing when the file is absent, blank, unreadable or a link (a link
// would make whatever file it names the id).
std::optional<std::string> read_stored(const fs::path& p) {
    auto text = plat::read_private_file(p);
    if (!text || !*text) return std::nullopt;
    std::string_view t = trim(**text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Stores `id` unless another process stored its own first, and returns the id the file now holds;
// nothing when no id can be stored. A new file is created whole by link(), so of processes starting
// together exactly one id wins and every other reads it; a blank file (or a link) at the name is
// replaced under the file's lock.
std::optional<std::string> store_machine_id(const fs::path& state_dir, const fs::path& file, const std::string& id) {
    if (!plat::create_private_dir_all(state_dir, "the state directory")) return std::nullopt;
    auto created = plat::publish_private_file(file, id);
    if (!created) return std::nullopt;
    // False means that the name was already taken: either another process won, and its id is
    // returned, or the file holds nothing usable and has to be replaced.
    if (!*created) {
        if (auto theirs = read_stored(file)) return theirs;
        auto replaced = plat::shared_file_update(file, [&](const std::optional<std::string>& current) {
            // The content is checked again under the lock, because another process may have filled
            // the file since read_stored looked; its id then stays.
            bool holds_one = current && !trim(*current).empty();
            return holds_one ? std::nullopt : std::optional<std::string>(id);
        });
        if (!replaced) return std::nullopt;
    }
    // The file is read back instead of returning `id`, so the caller gets what later runs will
    // find even if another process wrote last.
    return read_stored(file);
}

}  // namespace

std::string machine_id() { return machine_id_for(short_host_name()); }

std::string machine_id_for(std::string_view short_host) {
    return machine_id_resolve(short_host, home_dir(), env_var("TARNKIT_MACHINE_ID"));
}

std::string machine_id_resolve(std::string_view short_host, const fs::path& state_dir,
                               const std::optional<std::string>& override_id) {
    // An override is returned without being stored, so the id in the file applies again once the
    // override is gone. A blank one counts as not given.
    if (override_id) {
        std::string_view t = trim(*override_id);
        if (!t.empty()) return std::string(t);
    }
    const fs::path file = state_dir / "machine-id";
    if (auto stored = read_stored(file)) return *stored;

    if (auto stored = store_machine_id(state_dir, file, with_suffix(short_host, random_u64()))) return *stored;
    std::fprintf(stderr,
                 "[tarnkit] warning: could not persist a machine id to %s — falling back to an id derived "
                 "from the hostname and home path, which is NOT unique across machines. Set "
                 "TARNKIT_MACHINE_ID to a value of your choosing, or make that directory writable.\n",
                 file.c_str());
    // Hashing the path instead of drawing a random number gives the same id on each run with the
    // same host name and state directory.
    return with_suffix(short_host, fnv1a64(state_dir.string()));
}

std::string short_host_name_of(std::string_view raw) {
    // The loop below steps over continuation bytes to find where a character ends, which relies on
    // valid UTF-8.
    if (!is_valid_utf8(raw)) return "host";
    std::string_view t = trim(raw);
    // Only the first label is kept; without a dot, find gives npos and the whole text stays.
    // "Build-Box.local" ends up as "build-box".
    t = t.substr(0, t.find('.'));
    std::string out;
    for (size_t i = 0; i < t.size();) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c < 0x80) {
            char l = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
            bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_';
            out += keep ? l : '-';
            ++i;
            continue;
        }
        // One non-ASCII character (however many bytes) becomes one '-'.
        out += '-';
        ++i;
        while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    }
    size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return "host";
    size_t e = out.find_last_not_of('-');
    out = out.substr(b, e - b + 1);
    // By now the text is pure ASCII, so cutting at 48 bytes cannot split a character.
    if (out.size() > 48) out.resize(48);
    return out;
}

std::string short_host_name() {
    plat::SpawnOptions opts;
    opts.argv = {"hostname"};
    plat::CaptureOptions copts;
    // Bounds the wait for the command; a run that fails yields "host" like an unusable name.
    copts.timeout = std::chrono::seconds(10);
    auto r = plat::run_capture(std::move(opts), copts);
    if (!r) return "host";
    return short_host_name_of(r->out);
}

std::string hostname_reduce(std::string_view raw) {
    auto kept = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    };
    std::string out;
    bool pending_dash = false;
    for (char c : raw) {
        if (!kept(c)) {
            // The dash is only noted here and written before the next kept character, so a run
            // gives one dash and runs at either end give none: "Ann's  Mac" becomes "Ann-s-Mac".
            pending_dash = !out.empty();
            continue;
        }
        if (pending_dash) out += '-';
        pending_dash = false;
        out += c;
    }
    // Dashes that stood in the input itself are kept by the loop, so those at the ends are removed
    // here.
    size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return {};
    size_t e = out.find_last_not_of('-');
    return out.substr(b, e - b + 1);
}

std::string machine_hostname() {
    if (auto h = env_var("HOSTNAME"); h && !trim(*h).empty()) return std::string(trim(*h));
    auto dns = plat::computer_dns_name();
    if (!dns) return "localhost";
    std::string reduced = hostname_reduce(*dns);
    // A name with no character to keep is returned unreduced, so the result is not empty merely
    // because of the reduction.
    return reduced.empty() ? *dns : reduced;
}

Result<std::string> this_machine_id_at(const fs::path& state_dir) {
    const fs::path file = state_dir / "machine-id";
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file opens without error and passes this test; it gets the "is empty" message
    // below.
    if (!in.is_open() || in.bad())
        return failf("no machine id at {} — this machine has not joined a workspace yet.\nRun `tarn login` (and `tarn "
                     "machine start --daemon`) first, or pass `--machine <id>` to bind the imported sessions to a "
                     "specific machine.",
                     file.string());
    std::string_view t = trim_unicode(text);
    if (t.empty()) return failf("{} is empty", file.string());
    return std::string(t);
}

Result<std::string> this_machine_id() { return this_machine_id_at(home_dir()); }

std::string machine_display_name(const std::filesystem::path& state_dir, std::string_view host) {
    if (auto text = plat::read_private_file(state_dir / "display-name"); text && *text) {
        std::string_view t = trim_unicode(**text);
        if (!t.empty()) return std::string(t);
    }
    return std::string(host);
}

}  // namespace tarn
