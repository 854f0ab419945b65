// Internal to the protocol module: one generic reader and writer for every record,
// driven by a field table per record (Schema<R>: its name and its fields in key order).
//
// Failures are thrown as JSONError and turned into Error values by the module's public
// functions; nothing thrown here leaves the module.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "base/text.h"

namespace larkspire::protocol::detail {

// Read documents are plain (keys sorted, lookups by key); written ones keep key order.
using InJSON = nlohmann::json;
using OutJSON = nlohmann::ordered_json;

enum class Rule {
  kPlain,      // always written; an absent optional as null
  kOmitEmpty,  // left out when "", 0, false, empty or absent
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Rule rule;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Rule rule = Rule::kPlain) {
  return {key, member, rule};
}

// Specialised per record with `static constexpr std::string_view kName` and
// `static constexpr auto kFields` (a tuple of Field in write order).
template <class R>
struct Schema;

template <class T>
concept Record = requires {
  Schema<T>::kFields;
};

struct JSONError {
  std::string message;
};

// Where a value sits, for messages: the outer record's name, then the keys leading in.
struct Path {
  std::string_view name;
  const Path* parent = nullptr;
};

// Parses text as JSON, refusing nesting deeper than kMaxJSONDepth.
InJSON parse(std::string_view text);
// The member of an object under key: the exact key if present, otherwise the first key
// equal to it without regard to ASCII letter case; null if none.
const InJSON* findKey(const InJSON& object, std::string_view key);
// Throws "json: cannot unmarshal <what> into <field or value> of type <want>".
[[noreturn]] void mismatch(std::string_view what, const Path& at, std::string_view want);
// JSON kind of a value as messages name it: "string", "number", "array", ...
std::string_view kindName(const InJSON& value);
// Compact text; bytes that are not UTF-8 are written as U+FFFD.
// Appends a member whose key the caller knows is new, skipping the ordered lookup.
void append(OutJSON& object, std::string_view key, OutJSON value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::string_view typeName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (kIsInteger<T>)
    return "integer";
  else if constexpr (std::is_floating_point_v<T>)
    return "number";
  else if constexpr (IsOptional<T>::value)
    return typeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value || IsArray<T>::value)
    return "array";
  else if constexpr (IsMap<T>::value)
    return "object";
  else
    return Schema<T>::kName;
}

template <class T>
T readInteger(const InJSON& j, const Path& at) {
  using Limits = std::numeric_limits<T>;
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(Limits::max())) return static_cast<T>(u);
  } else if (j.is_number_integer()) {
    const int64_t s = j.get<int64_t>();
    if (s >= static_cast<int64_t>(Limits::min()) && s <= static_cast<int64_t>(Limits::max()))
      return static_cast<T>(s);
  } else if (!j.is_number()) {
    mismatch(kindName(j), at, "integer");
  }
  // A fraction, an exponent, or beyond the field's range.
  mismatch(Str("number ", JSONText(j)), at, "integer");
}

template <class T>
void read(const InJSON& j, T& out, const Path& at);

template <class R, class M>
void readField(const InJSON& object, R& record, const Field<R, M>& f, const Path& at) {
  if (const InJSON* value = findKey(object, f.key))
    read(*value, record.*f.member, Path{f.key, &at});
}

// Reads j into out, which holds its zero value. null leaves it so (an optional absent).
template <class T>
void read(const InJSON& j, T& out, const Path& at) {
  if (j.is_null()) {
    if constexpr (IsOptional<T>::value) out.reset();
    return;
  }
  auto require = [&](bool ok) {
    if (!ok) mismatch(kindName(j), at, typeName<T>());
  };
  if constexpr (std::is_same_v<T, std::string>) {
    require(j.is_string());
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    require(j.is_boolean());
    out = j.get<bool>();
  } else if constexpr (kIsInteger<T>) {
    out = readInteger<T>(j, at);
  } else if constexpr (std::is_floating_point_v<T>) {
    require(j.is_number());
    out = j.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    read(j, out.emplace(), at);
  } else if constexpr (IsVector<T>::value) {
    require(j.is_array());
    out.assign(j.size(), {});
    for (size_t i = 0; i < out.size(); ++i) read(j[i], out[i], at);
  } else if constexpr (IsArray<T>::value) {
    // Like a fixed-size list: extra elements are dropped, missing ones stay zero.
    require(j.is_array());
    for (size_t i = 0; i < out.size() && i < j.size(); ++i) read(j[i], out[i], at);
  } else if constexpr (IsMap<T>::value) {
    require(j.is_object());
    for (const auto& [key, value] : j.items()) read(value, out[key], at);
  } else {
    static_assert(Record<T>, "no JSON mapping for this type");
    require(j.is_object());
    std::apply([&](const auto&... f) { (readField(j, out, f, at), ...); }, Schema<T>::kFields);
  }
}

// A whole record from a parsed document.
template <class T>
T readRecord(const InJSON& j) {
  T out{};
  read(j, out, Path{Schema<T>::kName});
  return out;
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;  // a record is never empty
}

template <class T>
OutJSON write(const T& v);

template <class R, class M>
void writeField(OutJSON& object, const R& record, const Field<R, M>& f) {
  const M& value = record.*f.member;
  if (f.rule == Rule::kOmitEmpty && isEmpty(value)) return;
  append(object, f.key, write(value));
}

template <class R>
OutJSON writeFields(const R& record) {
  static_assert(Record<R>, "no JSON mapping for this type");
  OutJSON out = OutJSON::object();
  std::apply([&](const auto&... f) { (writeField(out, record, f), ...); }, Schema<R>::kFields);
  return out;
}

template <class T>
OutJSON write(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || kIsInteger<T>) {
    return OutJSON(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v))
      throw JSONError{Str("json: unsupported value: ", std::isnan(v) ? "NaN"
                                                       : v > 0       ? "+Inf"
                                                                     : "-Inf")};
    return OutJSON(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? write(*v) : OutJSON(nullptr);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    OutJSON out = OutJSON::array();
    for (const auto& e : v) out.push_back(write(e));
    return out;
  } else if constexpr (IsMap<T>::value) {
    OutJSON out = OutJSON::object();
    for (const auto& [key, e] : v) append(out, key, write(e));
    return out;
  } else if constexpr (requires(T & r) { Normalize(r); }) {
    // A record with write-time defaults is always written with them filled in.
    T copy = v;
    Normalize(copy);
    return writeFields(copy);
  } else {
    return writeFields(v);
  }
}

}  // namespace larkspire::protocol::detail
