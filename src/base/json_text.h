// JSON text as the agent writes it everywhere: compact, and invalid UTF-8 in a string
// written as U+FFFD rather than failing the whole document.
#pragma once

#include <string>

namespace larkspire {

// For any nlohmann JSON value type (plain or ordered).
template <class Json>
std::string JSONText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace larkspire
