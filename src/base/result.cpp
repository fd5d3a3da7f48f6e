/*
 * Turns the current errno into an Error, so call it before errno changes.
 */
#include "base/result.hpp"

#include <cerrno>

namespace tarn {

Error Error::from_errno() { return from_errno(errno); }

}  // namespace tarn
