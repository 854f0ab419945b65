// JSON text as the agent writes it everywhere: compact (or indented, for files people
// edit), and invalid UTF-8 in a string written as U+FFFD rather than failing the whole
// document, so writing never throws.
#pragma once

#include <string>

namespace larkspire {

// For any nlohmann JSON value type (plain or ordered). A negative indent writes one line.
template <class Json>
std::string JSONText(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace larkspire
