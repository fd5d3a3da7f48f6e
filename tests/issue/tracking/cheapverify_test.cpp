// Which committed verify commands a report may start by itself: read-only invocations with their
// arguments checked pass; every way a "read" could write, run another program or never end is
// named as the part refused.
#include <gtest/gtest.h>

#include "issue/tracking/cheapverify.hpp"

namespace tarn::issue {
namespace {

TEST(CheapVerify, OnlyCheckedReadOnlyInvocationsAreAdmitted) {
    const char* admitted[] = {
        "git grep -q parse_args -- src/cli.cpp",
        "git log --oneline -1 | grep -q 'fix(#12)'",
        "test -f docs/a.md && ! grep -q \"TODO later\" docs/a.md",
        "[ -s out.txt ] || cat out.txt",
        "cd sub; ls -la\nwc -l f.txt",
        "find src -name x.cpp",
        "tail -n 5 log.txt",
    };
    for (const char* c : admitted) EXPECT_EQ(verify_cmd_not_read_only(c), std::nullopt) << c;

    struct Refused {
        const char* command;
        const char* part;
    };
    const Refused refused[] = {
        {"git -c alias.pw='!touch X' pw", "`git -c`"},
        {"git pw", "`git pw`"},  // an alias: only git's own read-only subcommands are admitted
        {"git -C /elsewhere log", "`git -C`"},
        {"git log --output=/tmp/x", "`git --output=/tmp/x`"},
        {"git grep -O vi x", "`git -O`"},
        {"find . -name x -exec rm -f x \\;", "`find -exec`"},
        {"find . -delete", "`find -delete`"},
        {"sed -i s/a/b/ f", "`sed`"},
        {"grep x f | tee out", "`tee`"},
        {"echo hi > f", "`>`"},
        {"wc -l < f", "`<`"},
        {"echo `touch X`", "```"},
        {"echo $(touch X)", "`$(`"},
        {"X=-c; git $X a.b=c log", "`$`"},
        {"GIT_CONFIG_PARAMETERS=x git log", "`GIT_CONFIG_PARAMETERS=x`"},
        {"ls *", "`*`"},
        {"sleep 9 &", "`&`"},
        {"tail -f log", "`tail -f`"},
        {"rg --pre ./x y", "`rg --pre`"},
        {"./scripts/check", "`./scripts/check`"},
        {"/usr/bin/git log", "`/usr/bin/git`"},
        {"make test", "`make`"},
        {"echo 'unterminated", "`'`"},
    };
    for (const auto& r : refused) EXPECT_EQ(verify_cmd_not_read_only(r.command), r.part) << r.command;
}

}  // namespace
}  // namespace tarn::issue
