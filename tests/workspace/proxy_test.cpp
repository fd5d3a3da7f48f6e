// `tarn proxy`'s own words: flags anywhere, a value flag left last becoming positional, the port
// rule, and the help text as ssh users copy it.
#include <gtest/gtest.h>

#include "workspace/proxy.hpp"

namespace tarn::workspace {
namespace {

TEST(Proxy, WordsAreReadLeftToRight) {
    auto p = proxy_words_scan({"box", "--to", "10.0.0.5", "-w", "ws-2", "8080", "extra", "--force"});
    EXPECT_EQ(p.positional, (std::vector<std::string>{"box", "8080", "extra"}));
    EXPECT_EQ(p.to, "10.0.0.5");
    EXPECT_EQ(p.workspace, "ws-2");
    EXPECT_TRUE(p.force);

    p = proxy_words_scan({"box"});
    EXPECT_EQ(p.to, "127.0.0.1");
    EXPECT_FALSE(p.force);

    // A value flag with nothing after it is a positional word, not a flag swallowing nothing.
    p = proxy_words_scan({"box", "--session"});
    EXPECT_EQ(p.positional, (std::vector<std::string>{"box", "--session"}));
    EXPECT_EQ(p.session, std::nullopt);

    EXPECT_TRUE(proxy_words_scan({"box", "-h"}).help);
    // "--help" taken as --to's value is an address, not a request for help.
    EXPECT_FALSE(proxy_words_scan({"--to", "--help", "box"}).help);
}

TEST(Proxy, PortWords) {
    struct Case {
        const char* word;
        std::optional<uint16_t> port;
    } cases[] = {
        {"22", 22}, {"+22", 22}, {"0", 0}, {"65535", 65535}, {"00022", 22},
        {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
        {"65536", std::nullopt}, {"22x", std::nullopt}, {"ssh", std::nullopt}, {"++22", std::nullopt},
        // Long enough to wrap a 32-bit accumulator back under the limit if it were not checked per digit.
        {"4294967318", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_port_parse(c.word), c.port) << "'" << c.word << "'";
}

TEST(Proxy, HelpText) {
    EXPECT_EQ(proxy_help_text(),
              "usage: tarn proxy [flags] <host> [port]    (default port 22)\n"
              "  Pipes stdin/stdout to a TCP port on a remote host, over the mesh.\n"
              "  Use it as ssh's transport:\n"
              "    ssh -o ProxyCommand=\"tarn proxy %h %p\" user@<host>\n"
              "  -w, --workspace <ws>    Which attached workspace to use (default: $TARNKIT_WORKSPACE, else\n"
              "                          `tarn workspace select`, else your default; `tarn workspace current` shows "
              "which).\n"
              "  Flags: --to <addr> (target as seen FROM the host, default 127.0.0.1),\n"
              "         --session <sid>, --force\n");
}

}  // namespace
}  // namespace tarn::workspace
