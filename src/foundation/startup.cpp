#include "foundation/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

fs::path env_import_dir() {
    if (const char* th = std::getenv("TARN_HOME")) {
        // An empty TARN_HOME means the working directory.
        return fs::path(th);
    }
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".tarn";
    return fs::path(".tarn");
}

namespace {

std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return v;
}

}  // namespace

void apply_env_text(std::string_view text) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(trim(line.substr(0, eq)));
        std::string value(strip_quotes(trim(line.substr(eq + 1))));
        if (key.empty()) continue;
        // The environment cannot hold these; skip the line rather than store a cut value.
        if (key.find('\0') != std::string::npos || key.find('=') != std::string::npos ||
            value.find('\0') != std::string::npos) {
            std::fprintf(stderr, "[tarn] skipped a .env line whose key or value the environment cannot hold\n");
            continue;
        }
        bool overwrite = key.starts_with("VEXIL_");
        ::setenv(key.c_str(), value.c_str(), overwrite ? 1 : 0);
    }
}

void import_env_file() {
    fs::path file = env_import_dir() / ".env";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return;
    std::string text = ss.str();
    if (!is_valid_utf8(text)) return;
    apply_env_text(text);
}

boost::asio::awaitable<uint32_t> async_main(std::vector<std::string> args, const EntryPoints& entry) {
    import_env_file();

    if (!args.empty() && entry.command_help) {
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (auto help = entry.command_help(args[0], rest)) {
            // A help page that could not be written is no success.
            if (auto written = plat::write_standard_output(*help); !written) {
                std::fprintf(stderr, "error: could not write to standard output: %s\n",
                             written.error().message.c_str());
                co_return 1;
            }
            co_return 0;
        }
    }

    if (!args.empty() && args[0] == "federate") {
        co_return co_await entry.federation_connector_main();
    }
    if (!args.empty() && (args[0].starts_with("ws://") || args[0].starts_with("wss://"))) {
        co_return co_await entry.tunnel_connector_main(std::move(args));
    }
    co_return co_await entry.dispatch_command_line(std::move(args));
}

int exit_status_for(uint32_t code) {
    if (code <= 255) return int(code);
    std::fprintf(stderr, "[tarn] exit code %u does not fit a process exit status; exiting with 1\n", code);
    return 1;
}

}  // namespace tarn
