// Small builders for the value tests, and MeshValue shown as its tagged JSON in a failed
// expectation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

#include "value/meshvalue.hpp"

namespace tarn::value {

inline void PrintTo(const MeshValue& v, std::ostream* os) { *os << json_compact(value_to_tagged_json(v)); }

namespace valuetest {

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(uint8_t(c)));
    return s;
}
inline MeshValue str(std::string s) { return MeshValue::of(std::move(s)); }
inline MeshValue i64(int64_t n) { return MeshValue::of(n); }

}  // namespace valuetest
}  // namespace tarn::value
