/*
 * Turns the embedded holder bytes into an executable file, and reads an image's entrypoint as a
 * list of words. The two functions share no state and need no order between them. Installing
 * reuses the file in place only when its type, size, mode and bytes all match; otherwise it
 * finishes a new file beside it and renames that over the name.
 */
#include "sandbox/hold/holder.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/project.hpp"
#include "platform/files.hpp"
#include "sandbox/docker.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

Result<fs::path> sandbox_holder_install() {
    const std::string_view bytes = sandbox_holder_program();
    const fs::path dir = home_dir() / "sandboxes" / "_hold";
    if (auto made = plat::create_private_dir_all(dir, "the sandbox holder folder"); !made) return fail(made.error());
    // Named by its content: a file of this name is this holder, and a newer build writes its own.
    const fs::path target = dir / fmt::format("tarn-hold-{:016x}", fnv1a64(bytes));
    struct stat st{};
    // lstat does not follow a link, so a link under this name fails the regular file test and is
    // replaced by the rename below. The bytes are compared too, since the name carries only a
    // 64-bit hash.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == bytes.size() &&
        (st.st_mode & 0777) == 0755) {
        auto current = plat::read_untrusted_file(target, bytes.size() + 1);
        if (current && *current && **current == bytes) return target;
    }
    const fs::path temp = dir / fmt::format(".tarn-hold-{}.tmp", hex_lower(random_bytes(8)));
    std::error_code ec;
    if (auto wrote = plat::write_private_file(temp, bytes); !wrote) {
        fs::remove(temp, ec);
        return fail(wrote.error().context(temp.string()));
    }
    // Run by the container's user, which need not be this daemon's.
    fs::permissions(temp, fs::perms(0755), fs::perm_options::replace, ec);
    // The mode is set first, so the final name never shows this file before it is executable for
    // others.
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
        // A separate code, so that the cleanup cannot overwrite the error reported below.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return failf("{}: {}", target.string(), ec.message());
    }
    return target;
}

asio::awaitable<Result<std::vector<std::string>>> sandbox_image_entrypoint(std::string image) {
    // The start's image check read it a moment ago.
    std::optional<Json> parsed = sandbox_image_entrypoint_seen(image);
    if (!parsed) {
        std::vector<std::string> args{"image", "inspect", "-f", "{{json .Config.Entrypoint}}", image};
        auto run = co_await docker_output(std::move(args));
        if (!run) co_return fail(run.error());
        if (!run->success)
            co_return failf("could not read the entrypoint of image `{}`: {}", image, command_failure_detail(run->err));
        auto read = json_parse(run->out);
        if (!read) co_return failf("could not read the entrypoint of image `{}`: {}", image, read.error().message);
        parsed = std::move(*read);
    }
    std::vector<std::string> out;
    if (parsed->is_null()) co_return out;
    if (parsed->is_string()) {
        out.push_back(parsed->get<std::string>());
        co_return out;
    }
    if (!parsed->is_array()) co_return failf("the entrypoint of image `{}` reads as neither a list nor a text", image);
    // One word that is not a string fails the whole list; dropping it would shift the arguments
    // after it.
    for (const Json& word : *parsed) {
        if (!word.is_string()) co_return failf("the entrypoint of image `{}` holds a word that is no text", image);
        out.push_back(word.get<std::string>());
    }
    co_return out;
}

}  // namespace tarn::hosting
