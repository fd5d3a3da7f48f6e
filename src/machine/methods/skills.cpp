#include "machine/methods/skills.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "machine/dispatch.hpp"
#include "skills/library/library.hpp"
#include "skills/skills.hpp"

namespace tarn::machine {

namespace fs = std::filesystem;

namespace {

size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

boost::asio::awaitable<MachineReply> skills_installed_method(const mesh::MeshIncomingCall&, const MachineCallContext&) {
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path dir = skills::claude_skills_dir();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code fec;
        if (!is_valid_utf8(name) || !fs::is_regular_file(it->path() / "SKILL.md", fec)) continue;
        names.push_back(name);
    }
    std::ranges::sort(names);
    Json list = Json::array();
    for (auto& n : names) list.push_back(std::move(n));
    Json out = Json::object();
    out["skills"] = std::move(list);
    co_return out;
}

boost::asio::awaitable<MachineReply> skills_install_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext&) {
    const Json* first = call_first_arg(call);
    std::string name;
    bool force = false;
    if (first && first->is_object()) {
        name = json_str(*first, "name").value_or("");
        force = json_bool(*first, "force").value_or(false);
    }
    if (name.empty()) co_return plain_failure("skillsInstall requires a 'name'");
    // The daemon has no terminal to show progress on; the reply says what was installed.
    skills::SkillProgress quiet = [](std::string_view) {};
    auto done = co_await skills::skill_install(name, force, std::move(quiet));
    if (!done) co_return plain_failure(done.error().message);
    Json out = Json::object();
    out["name"] = name;
    out["path"] = done->path.string();
    out["files"] = entries_in(done->path);
    co_return out;
}

}  // namespace tarn::machine
