/*
 * Runs the script to its end and turns the captured process into an answer. A non-zero exit is
 * still an answer; only a missing script or a failed run_capture becomes an error.
 */
#include "crew/gates/gatescript.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

fs::path gate_script_path(const fs::path& project_root) { return project_root / "tools" / "cargo-test-gate.sh"; }

Result<GateScriptAnswer> ask_gate_script(const fs::path& project_root, const std::vector<std::string>& args) {
    const fs::path script = gate_script_path(project_root);
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return failf("{} is not a file here", script.string());
    plat::SpawnOptions o;
    // Each argument stays its own argv element, so bash does not split or expand it, and naming
    // bash means the script needs no execute bit.
    o.argv = {"bash", script.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project_root;
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::pipe;
    // The project's script ends with this program, however it ends, and takes its stop signals.
    o.group_dies_with_parent = true;
    plat::CaptureOptions copts;
    copts.pass_stops = true;
    auto c = plat::run_capture(std::move(o), copts);
    if (!c) return failf("could not run {}: {}", script.string(), c.error().message);
    GateScriptAnswer a;
    if (c->status.signal == 0) a.exit = c->status.code;
    a.out = utf8_lossy(c->out);
    a.err = utf8_lossy(c->err);
    return a;
}

}  // namespace tarn::crew
