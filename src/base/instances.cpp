/*
 * Emits the template code other files only declare.
 */
#include "base/instances.hpp"

// Without `extern`, the same list now instantiates.
#define TARN_COMPILED_ONCE template
#include "base/instances.inc"
