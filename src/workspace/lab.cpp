#include "workspace/lab.hpp"

namespace tarn::workspace {

boost::asio::awaitable<Result<loop::WorkspaceInventory>> lab_gather(ParsedArgs) {
    co_return fail("the workspace inventory is not available in this build");
}

}  // namespace tarn::workspace
