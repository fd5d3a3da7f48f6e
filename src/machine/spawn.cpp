#include "machine/spawn.hpp"

#include <string>

namespace tarn::machine {

boost::asio::awaitable<MachineReply> spawn_session_method(const mesh::MeshIncomingCall&, const MachineCallContext&) {
    // Session creation is not part of this build yet.
    co_return std::unexpected(SvcError{Json::object(), std::string("'spawnSession' is not available in this build")});
}

}  // namespace tarn::machine
