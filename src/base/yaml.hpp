// YAML text to JSON values and back, for the files kept as YAML (process specs, workflows) and
// read as JSON everywhere else. Keys stay text (`on` is the word, not a boolean). Plain scalars take the YAML core schema's types (null, booleans, integers,
// floats, else text); quoted scalars are always text. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn {

// YAML files can be committed by anyone with push access, so reading one is bounded: the text's
// size, and the nodes that aliases may add by repeating what they name.
inline constexpr size_t kYamlMaxBytes = size_t(1) << 20;
inline constexpr size_t kYamlAliasNodeBudget = 100'000;

// Every document of the stream, in order (an empty document is JSON null). One malformed
// document fails the whole stream with the parser's message; text past the size bound, aliases
// past the budget ("too many aliases") and text the parser cannot get past fail it too.
Result<std::vector<Json>> yaml_documents_parse(std::string_view text);

// One YAML document holding `value`; every text is written quoted, so it reads back as text.
Result<std::string> yaml_emit(const Json& value);

}  // namespace tarn
