#include "protocol/json_fields.h"

#include <vector>

#include "protocol/codec.h"

namespace larkspire::protocol::detail {
namespace {

// nlohmann's parser is iterative, but writing a document back (a frame's payload) and
// destroying it recurse, so depth is bounded before parsing. Brackets inside strings do
// not count.
void checkDepth(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth)
        throw JSONError{Str("json: exceeded max depth of ", kMaxJSONDepth)};
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

InJSON parse(std::string_view text) {
  checkDepth(text);
  return InJSON::parse(text.begin(), text.end());
}

const InJSON* findKey(const InJSON& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [name, value] : object.items()) {
    if (EqualFold(name, key)) return &value;
  }
  return nullptr;
}

void mismatch(std::string_view what, const Path& at, std::string_view want) {
  std::string where = "value";
  if (at.parent) {
    std::vector<std::string_view> names;
    for (const Path* p = &at; p; p = p->parent) names.push_back(p->name);
    where = "field ";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (it != names.rbegin()) where += '.';
      where += *it;
    }
  }
  throw JSONError{Str("json: cannot unmarshal ", what, " into ", where, " of type ", want)};
}

std::string_view kindName(const InJSON& value) {
  switch (value.type()) {
    case InJSON::value_t::null:
      return "null";
    case InJSON::value_t::boolean:
      return "boolean";
    case InJSON::value_t::string:
      return "string";
    case InJSON::value_t::array:
      return "array";
    case InJSON::value_t::object:
      return "object";
    default:
      return "number";
  }
}

void append(OutJSON& object, std::string_view key, OutJSON value) {
  // ordered_map is a vector of pairs; its own insert searches the keys first.
  auto& members = object.get_ref<OutJSON::object_t&>();
  members.emplace_back(std::string(key), std::move(value));
}

}  // namespace larkspire::protocol::detail
