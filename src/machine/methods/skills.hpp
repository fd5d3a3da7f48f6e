// The machine methods over this computer's agent skills: which skills are installed, and
// installing one from the skill library. No state; thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

// {"skills": the names of the skills directory's entries that hold a SKILL.md, in byte order}.
boost::asio::awaitable<MachineReply> skills_installed_method(const mesh::MeshIncomingCall& call,
                                                             const MachineCallContext& ctx);

// Options {name, force}: installs the library skill -> {name, path, files (entries directly in
// the installed folder)}.
boost::asio::awaitable<MachineReply> skills_install_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext& ctx);

}  // namespace tarn::machine
