#include "platform/procprobe.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tarn::plat {

namespace {

std::optional<uint64_t> boot_time_s() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("btime ", 0) == 0) {
            try {
                return std::stoull(line.substr(6));
            } catch (...) {
                return std::nullopt;
            }
        }
    return std::nullopt;
}

std::optional<uint64_t> start_ticks(int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: the fields after it start past the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; field 22 is the 20th from there.
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return std::nullopt;
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

ProcessProbe process_probe(int64_t pid) {
    ProcessProbe p;
    if (pid < 1 || pid > 0x7fffffff) return p;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return p;
    p.exists = true;
    static const std::optional<uint64_t> boot = boot_time_s();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (auto ticks = start_ticks(pid); ticks && boot && hz > 0) p.started_unix_s = *boot + *ticks / static_cast<uint64_t>(hz);
    return p;
}

}  // namespace tarn::plat
