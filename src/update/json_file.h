// Reading the update's JSON files (the release manifest, update-state.json) into their
// field-table records, with one wording for a value of the wrong type.
#pragma once

#include <string_view>

#include "base/json_record.h"

namespace larkspire::update {

// The record in `text`. Failures: the parser's message; "cannot read %s into <what>" for a
// document that is not an object; "cannot read %s into %s of type %s" for a field.
template <jsonrec::Record T>
Result<T> readJSONFile(std::string_view text, std::string_view what) {
  auto doc = jsonrec::Parse(text);
  if (!doc) return doc.error();
  return jsonrec::ReadAs<T>(*doc, what);
}

}  // namespace larkspire::update
