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

// Every document of the stream, in order (an empty document is JSON null). One malformed
// document fails the whole stream with the parser's message.
Result<std::vector<Json>> yaml_documents_parse(std::string_view text);

// One YAML document holding `value`; every text is written quoted, so it reads back as text.
Result<std::string> yaml_emit(const Json& value);

}  // namespace tarn
