// `landed-by-merge <root> <child> <branch> <base>`: runs the close a crew merge makes after it
// lands, with the hooks the command line installs, and prints the outcome's report (one line,
// empty for an empty outcome) on standard output. The end-to-end checks drive it against real
// repositories, so they need no crew session to have merged anything.
#include <cstdio>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "issue/closing/crewchild.hpp"
#include "issue/closing/crewslot.hpp"
#include "issue/closing/landedclose.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: landed-by-merge <root> <child> <branch> <base>\n");
        return 2;
    }
    auto rt = std::make_unique<tarn::Runtime>();
    tarn::set_runtime(rt.get());
    tarn::issue::crew_issue_store_install();
    tarn::issue::close_crew_hooks_install();
    tarn::issue::landed_close_install();
    const auto outcome = tarn::issue::close_issues_landed_by_merge(argv[1], argv[2], argv[3], argv[4]);
    const std::string report = tarn::issue::landed_issues_report(outcome);
    std::fprintf(stdout, "%s\n", report.c_str());
    std::fflush(stdout);
    rt->shutdown();
    return tarn::issue::landed_issues_is_empty(outcome) ? 0 : 1;
}
