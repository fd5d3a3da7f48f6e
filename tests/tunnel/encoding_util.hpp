// Byte-string literals for the tunnel tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace tarn::tunnel::tunneltest {

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(uint8_t(c)));
    return s;
}

}  // namespace tarn::tunnel::tunneltest
