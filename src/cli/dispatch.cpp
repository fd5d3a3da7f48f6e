#include "cli/dispatch.hpp"

#include <cstdio>

namespace tarn::cli {

boost::asio::awaitable<uint32_t> dispatch_command_line(std::vector<std::string> args) {
    std::fprintf(stderr, "tarn: commands are not available in this build yet\n");
    co_return 2;
}

std::optional<std::string> builtin_command_help(const std::string&, const std::vector<std::string>&) {
    return std::nullopt;
}

}  // namespace tarn::cli
