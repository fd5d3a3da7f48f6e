// `sandbox-image-check <image> [--pull]`: whether the container runtime answers and the image is
// present (pulled when `--pull` is given), as a sandboxed start checks it. Prints "ok" or
// "<kind>: <detail>" on one line; the end-to-end checks drive it against a real runtime, where no
// session start needs to be staged to reach this step.
#include <cstdio>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "sandbox/docker.hpp"

int main(int argc, char** argv) {
    const bool pull = argc == 3 && std::string(argv[2]) == "--pull";
    if (argc < 2 || argc > 3 || (argc == 3 && !pull)) {
        std::fprintf(stderr, "usage: sandbox-image-check <image> [--pull]\n");
        return 2;
    }
    using tarn::hosting::SandboxError;
    auto rt = std::make_unique<tarn::Runtime>();
    tarn::set_runtime(rt.get());
    tarn::hosting::SandboxSpec wanted;
    wanted.image = argv[1];
    std::string program = "docker";
    const auto step = rt->block_on(tarn::hosting::sandbox_image_ensure(std::move(program), std::move(wanted), pull));
    std::string line = "ok";
    if (!step) {
        const SandboxError& e = step.error();
        switch (e.kind) {
            case SandboxError::Kind::runtime_not_installed: line = "RuntimeNotInstalled: " + e.message; break;
            case SandboxError::Kind::runtime_not_responding: line = "RuntimeNotResponding: " + e.message; break;
            case SandboxError::Kind::image_missing: line = "ImageMissing: " + e.exposes; break;
            default: line = "other: " + tarn::hosting::sandbox_error_text(e); break;
        }
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    rt->shutdown();
    return 0;
}
