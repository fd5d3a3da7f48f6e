// Choosing a browser without a network: which browser a call goes to, why one is refused, and how
// a failed call reads.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "workspace/nav/browsers.hpp"

namespace tarn::workspace {
namespace {

mesh::Node browser(std::string name, std::string presence, std::string surface = "") {
    mesh::Node n;
    n.id = "tarnkit-browser-" + name;
    n.kind = "browser";
    n.name = std::move(name);
    n.presence = std::move(presence);
    n.planes = {"browser"};
    n.surface = std::move(surface);
    return n;
}

TEST(NavBrowsers, Choice) {
    const std::vector<mesh::Node> two = {browser("chrome", "PRESENT"), browser("chrome-work", "PRESENT")};
    // The exact name wins over a partial match of another.
    EXPECT_EQ(choose_browser(two, std::string("chrome"))->id, "tarnkit-browser-chrome");
    EXPECT_EQ(choose_browser(two, std::string("work"))->name, "chrome-work");
    EXPECT_EQ(choose_browser(two, std::nullopt).error().message,
              "2 browsers attached (chrome, chrome-work) — pick one with -b <name>, or set a default with `tarn nav "
              "use <name>`");
    EXPECT_EQ(choose_browser(two, std::string("firefox")).error().message,
              "no node named 'firefox' — have: chrome (browser), chrome-work (browser)");
    EXPECT_TRUE(choose_browser(std::vector<mesh::Node>{browser("only", "PRESENT")}, std::nullopt));
    EXPECT_TRUE(choose_browser({}, std::nullopt).error().message.starts_with("no browser attached to this workspace — "));

    // Presence must be exactly PRESENT; an empty word reads as unreachable.
    EXPECT_EQ(choose_browser(std::vector<mesh::Node>{browser("chrome", "")}, std::nullopt).error().message,
              "browser 'chrome' is unreachable — the extension is not connected right now (open Chrome, or check "
              "the tarn-navigator popup)");
    EXPECT_TRUE(choose_browser(std::vector<mesh::Node>{browser("chrome", "present")}, std::nullopt)
                    .error().message.starts_with("browser 'chrome' is present — "));
    // A page inspector has its own wording; a surface "page" on a node of another kind does not make one.
    EXPECT_TRUE(choose_browser(std::vector<mesh::Node>{browser("dbg", "ABSENT", "page")}, std::nullopt)
                    .error().message.starts_with("page inspector 'dbg' is ABSENT — the tarnkit page"));
    mesh::Node other = browser("x", "PRESENT", "page");
    other.kind = "machine";
    EXPECT_FALSE(is_page_inspector(other));
}

TEST(NavBrowsers, FailedCallWording) {
    const mesh::Node ext = browser("chrome", "PRESENT");
    const mesh::Node page = browser("dbg", "PRESENT", "page");
    struct Case {
        const mesh::Node& node;
        std::string error;
        std::string starts;
    } cases[] = {
        {ext, "HTTP 504: timeout: no reply within 60s", "browser 'chrome' stopped responding"},
        {ext, "tarnkit-browser-chrome: pages refused — callee-gone", "browser 'chrome' stopped responding"},
        {page, "no reply within 30s", "page inspector 'dbg' stopped responding"},
        // Anything else passes through untouched: the browser answered, it just said no.
        {ext, "tarnkit-browser-chrome: read refused — permission denied", "tarnkit-browser-chrome: read refused"},
    };
    for (const Case& c : cases) {
        const std::string out = nav_call_failure(c.node, c.error);
        EXPECT_TRUE(out.starts_with(c.starts)) << out;
        if (out != c.error) {
            EXPECT_TRUE(out.ends_with("[" + c.error + "]")) << out;
        }
    }
}

}  // namespace
}  // namespace tarn::workspace
