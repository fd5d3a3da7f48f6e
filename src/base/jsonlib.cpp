// The members of the JSON type, compiled once for the whole program (see base/json.hpp). Kept out
// of the unity batches, so no edit recompiles it.
#include "base/json.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
