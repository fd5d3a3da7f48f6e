// Unix socket paths longer than a socket address holds: bound and connected through their
// directory; connect failures keep the codes callers tell apart.
#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "platform/localsock.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Acceptor = asio::local::stream_protocol::acceptor;

// `<dir>/hhh…/c.sock`, exactly `len` bytes long.
fs::path path_of_length(const fs::path& dir, size_t len) {
    std::string base = dir.string() + "/";
    fs::path p = base + std::string(len - base.size() - std::strlen("/c.sock"), 'h') + "/c.sock";
    fs::create_directories(p.parent_path());
    return p;
}

TEST(LocalSocket, LongPathsAreBoundAndConnectedThroughTheirDirectory) {
    TempDir d;
    auto sock = path_of_length(d.path(), 150);
    ASSERT_EQ(sock.native().size(), 150u);
    auto addr = unix_address(sock);
    ASSERT_TRUE(addr) << addr.error().message;
    EXPECT_LT(addr->socket_text().size(), 108u);

    {
        Acceptor listening(runtime().io(), addr->endpoint());
        EXPECT_TRUE(fs::is_socket(sock));  // the file is at the real path
        auto c = unix_connect(*addr);
        ASSERT_TRUE(c) << c.error().message;
        asio::local::stream_protocol::socket accepted(runtime().io());
        listening.accept(accepted);
        EXPECT_TRUE(accepted.is_open());
    }
    // Closed without removing its file: refused, as a stale socket is.
    auto stale = unix_connect(*addr);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().os_code, ECONNREFUSED);
}

TEST(LocalSocket, WhatCannotBeReached) {
    TempDir d;
    auto missing_dir = unix_address(d / "nope" / "c.sock");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().os_code, ENOENT);

    auto addr = unix_address(path_of_length(d.path(), 140));
    ASSERT_TRUE(addr);
    auto c = unix_connect(*addr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().os_code, ENOENT);

    // Even the /proc form cannot hold a file name this long.
    EXPECT_FALSE(unix_address(d / std::string(120, 'n')));
}

}  // namespace
}  // namespace tarn::plat
