#include "machine/callctx.hpp"

namespace tarn::machine {

std::unexpected<SvcError> plain_failure(std::string text) {
    return std::unexpected(SvcError{Json::object(), std::move(text)});
}

}  // namespace tarn::machine
