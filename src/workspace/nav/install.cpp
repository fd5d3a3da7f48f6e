// Compiled alone with the build setting as a definition, so changing the address rebuilds this
// file only.
#include "workspace/nav/install.hpp"

#ifndef TARN_NAVIGATOR_URL
#define TARN_NAVIGATOR_URL "https://vexil.dev/navigator"
#endif

namespace tarn::workspace {

std::string_view navigator_install_url() { return TARN_NAVIGATOR_URL; }

}  // namespace tarn::workspace
