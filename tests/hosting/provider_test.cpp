// What `tarn provider` decides from this computer's facts: whether hosted machines could run a
// sandboxed session and what root must run to fix it, which accounts reach the container runtime,
// and the container-access report built from those facts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hosting/provider/command.hpp"
#include "hosting/provider/report.hpp"

namespace tarn::hosting {
namespace {

// Facts about the computer are filled in by hand and passed to functions that only decide, so no
// test reads the real kernel settings, accounts or sockets. The substrate tests go from raw
// setting text to a usable, blocked or unknown answer, and from there to problems and the commands
// that fix them. The access tests parse passwd and group text, then check the report line by line.
// An unset optional means the fact is not known, and the tests keep that apart from a negative
// answer.
TEST(provider_substrate, UserNamespacesAreBlockedOnlyByAReadableSetting) {
    struct Case {
        std::optional<std::string> apparmor, clone;
        std::optional<bool> usable;
    };
    // Text is trimmed before it is compared. A 1 in the first setting or a 0 in the second is
    // enough to block, so {"0", "0"} is blocked by the second although the first permits. With
    // neither setting readable the answer stays unknown.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"1\n", std::nullopt, false},
        {"0\n", "1", true},
        {std::nullopt, " 0 ", false},
        {"0", "0", false},
        // Neither reads 1 or 0 exactly once trimmed: nothing says they are blocked.
        {"10", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(userns_usable_from(c.apparmor, c.clone), c.usable)
            << c.apparmor.value_or("-") << "/" << c.clone.value_or("-");
}

TEST(provider_substrate, ProblemsCarryTheFixForThePackageManagerThere) {
    // The platform keeps its default, which the check accepts as able to host.
    SubstrateFacts ready;
    ready.newuidmap = true;
    ready.userns_usable = true;
    EXPECT_TRUE(host_substrate_check(ready).clean());
    // Unknown is not blocked: a kernel without either switch lets namespaces through.
    ready.userns_usable = std::nullopt;
    EXPECT_TRUE(host_substrate_check(ready).clean());

    struct Case {
        std::string manager;
        std::string fix;
    };
    // newuidmap is left at its default, which counts as missing, so each manager yields exactly
    // one fix. Without a known manager the fix is a line starting with "#", which a shell skips
    // when the list is pasted.
    const Case managers[] = {{"apt-get", "apt-get install -y uidmap"},
                             {"dnf", "dnf install -y shadow-utils"},
                             {"pacman", "pacman -S --noconfirm shadow"},
                             {"", "# install the shadow-utils package providing newuidmap/newgidmap"}};
    for (const auto& m : managers) {
        SubstrateFacts f;
        f.package_manager = m.manager;
        f.userns_usable = true;
        const SubstrateCheck check = host_substrate_check(f);
        EXPECT_FALSE(check.clean());
        EXPECT_EQ(check.fixes, std::vector<std::string>{m.fix}) << m.manager;
    }

    // Two problems give three fixes. The package install comes first, then the sysctl for the
    // running kernel, then a comment on making it persist. The problem text keeps the same order
    // and joins the problems with "; ".
    SubstrateFacts both;
    both.package_manager = "apt-get";
    both.userns_usable = false;
    const SubstrateCheck check = host_substrate_check(both);
    EXPECT_EQ(check.problem_text(),
              "`newuidmap` is missing, so no tenant can map a user namespace; unprivileged user namespaces are "
              "blocked (Ubuntu 24.04+ ships this on), so a rootless runtime cannot start even with every package "
              "installed");
    ASSERT_EQ(check.fixes.size(), 3u);
    EXPECT_EQ(check.fixes[1], "sysctl -w kernel.apparmor_restrict_unprivileged_userns=0");
    EXPECT_TRUE(check.fixes[2].starts_with("# make it persist:"));
}

TEST(provider_substrate, OnlyLinuxCanHost) {
    for (HostPlatform p : {HostPlatform::MacOS, HostPlatform::Windows}) {
        // These facts also lack newuidmap, but no fix is offered, since installing a package would
        // not make the platform able to host.
        SubstrateFacts f;
        f.platform = p;
        const SubstrateCheck check = host_substrate_check(f);
        ASSERT_TRUE(check.unsupported);
        EXPECT_TRUE(check.fixes.empty());
        EXPECT_TRUE(check.unsupported->starts_with(fmt::format(
            "hosting other people's machines needs OS accounts and kernel namespaces, which {} does not have",
            host_platform_name(p))));
    }
}

TEST(provider_access, AnAccountReachesTheRuntimeByPrimaryGroupOrListedMembership) {
    // tarnkit-a reaches group 998 through the fourth field of its own passwd line and is not
    // listed in the group file. The other accounts have primary groups of their own.
    const std::string passwd = "root:x:0:0::/root:/bin/sh\n"
                               "tarnkit-a:x:1001:998::/home/tarnkit-a:/bin/sh\n"
                               "tarnkit-b:x:1002:1002::/home/tarnkit-b:/bin/sh\n"
                               "tarnkit-c:x:1003:1003::/home/tarnkit-c:/bin/sh\n"
                               "tarnkit-cc:x:1004:1004::/home/tarnkit-cc:/bin/sh\n";
    // The blank after the comma has to be trimmed, or tarnkit-cc would not be found.
    const std::string group = "root:x:0:\n"
                              "docker:x:998:tarnkit-b, tarnkit-cc\n"
                              "tarnkit-c:x:1003:\n";
    EXPECT_EQ(group_name_of(998, group), "docker");
    EXPECT_EQ(group_name_of(99, group), std::nullopt);
    EXPECT_TRUE(account_in_group("tarnkit-a", 998, passwd, group));
    EXPECT_TRUE(account_in_group("tarnkit-b", 998, passwd, group));
    EXPECT_TRUE(account_in_group("tarnkit-cc", 998, passwd, group));
    // A name that is only a prefix of a member, or a group named like the account, grants nothing.
    EXPECT_FALSE(account_in_group("tarnkit-c", 998, passwd, group));
}

TEST(provider_access, TheReportNamesWhoCannotRunASandboxAndWhatIsMissing) {
    ContainerAccessFacts none;
    none.accounts = {{"tarnkit-a", false}};
    const auto bare = container_access_report(none);
    // This counts entries, not screen lines: bare[1] holds a line break of its own.
    ASSERT_EQ(bare.size(), 6u);
    EXPECT_EQ(bare[0], "containers:     NOT granted — this is the default");
    EXPECT_TRUE(bare[1].starts_with("                no container runtime on this computer — nothing here can run "
                                    "a sandbox\n                  install Docker or Podman"));
    EXPECT_EQ(bare[2], "                ⚠ CANNOT run a sandboxed session: tarnkit-a");
    EXPECT_TRUE(bare[5].starts_with("                ⚠ no sandbox image on this computer"));

    // A socket is known but its group is not, so the report has to say UNKNOWN instead of leaving
    // the group out.
    ContainerAccessFacts mixed;
    mixed.containers = true;
    mixed.socket = "/run/docker.sock";
    mixed.sandbox_image = "img:1";
    mixed.accounts = {{"tarnkit-a", true}, {"tarnkit-b", false}, {"tarnkit-c", true}};
    const auto lines = container_access_report(mixed);
    // Accounts are grouped by outcome, not kept in input order: tarnkit-b, the one that cannot run
    // a sandbox, comes with its fix before tarnkit-a and tarnkit-c.
    const std::vector<std::string> want = {
        "containers:     granted to machines hosted here",
        "                socket /run/docker.sock, group UNKNOWN (not named in /etc/group)",
        "                ⚠ CANNOT run a sandboxed session: tarnkit-b",
        "                  every channel on those machines refuses EVERY caller until this is fixed",
        "                  grant it:  tarn provider containers --grant   (⚠ root-equivalent on this computer)",
        "                can run a sandboxed session: tarnkit-a, tarnkit-c",
        "                sandbox image handed down: img:1",
    };
    EXPECT_EQ(lines, want);

    // With no accounts, one line takes the place of both account groups.
    ContainerAccessFacts empty;
    empty.socket = "/run/docker.sock";
    empty.group = "docker";
    empty.sandbox_image = "img:1";
    const auto quiet = container_access_report(empty);
    EXPECT_EQ(quiet[1], "                socket /run/docker.sock, group docker");
    EXPECT_EQ(quiet[2], "                no machines hosted here yet");
}

}  // namespace
}  // namespace tarn::hosting
