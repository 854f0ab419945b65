// Turning frames and records into JSON text and back.
//
// Writing puts keys in the record's own order, leaves out "omitted when empty" values,
// writes other absent optionals as null and empty lists as [], and always writes
// Capabilities normalized. Reading (base/json_record.h) matches keys without regard to
// letter case, ignores unknown keys, leaves missing or null keys at their zero value,
// reads bytes that are not UTF-8 as U+FFFD, refuses nesting deeper than 100 and fails on a
// value of the wrong JSON type, naming the record and key:
//   json: cannot unmarshal string into field Hello.protocol of type integer
//
// The templates are instantiated for every record of messages.h except Frame.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/messages.h"

namespace larkspire::protocol {

// One frame's JSON text: {"t": type, "id": a fresh UUIDv7, "d": payload}.
template <class T>
Result<std::string> Encode(std::string_view type, const T& payload);

// Reads one message into a Frame; fails with "frame has no type" when "t" is missing or
// empty. The payload stays JSON text in D.
Result<Frame> Decode(std::string_view text);

// The frame's payload as record T. A frame without "d" fails; "d": null gives a zero
// record.
template <class T>
Result<T> Data(const Frame& frame);

// A record as JSON, for embedding in other documents (the local page).
template <class T>
Result<nlohmann::ordered_json> ToJSON(const T& record);

// A record as JSON text.
template <class T>
Result<std::string> Marshal(const T& record);

// A record read from JSON text with the reading rules above.
template <class T>
Result<T> Unmarshal(std::string_view text);

// The same, for input that must hold nothing else: one JSON object whose every key (at
// any depth) names a field, else "json: unknown field %q"; a value that is not an object
// fails too.
template <class T>
Result<T> UnmarshalStrict(std::string_view text);

}  // namespace larkspire::protocol
