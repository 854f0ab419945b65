// The one way the agent reads and writes JSON records (wire messages, ledger rows,
// config.json, service answers): a field table per record type, declared beside the type
// with LARKSPIRE_JSON_RECORD.
//
// Reading matches keys without regard to ASCII letter case, ignores unknown keys, leaves
// missing or null keys at their zero value and reads bytes that are not UTF-8 as U+FFFD.
// A value of the wrong JSON type is reported as a Mismatch (each user words it) while the
// rest of the record is still read. Writing puts keys in table order. Nothing here throws.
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

namespace larkspire::jsonrec {

// Read documents are plain (keys sorted, lookups by key); written ones keep key order.
using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted. Real records stay below ten; the bound
// keeps hostile input from exhausting the stack when a document is written back.
inline constexpr int kMaxDepth = 100;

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

// A record's name as messages show it, and its fields in write order.
template <class Fields>
struct Table {
  std::string_view name;
  Fields fields;
};

// Declares record R's table, in R's own namespace (found by argument-dependent lookup):
//   LARKSPIRE_JSON_RECORD(JobAck, field("jobId", &JobAck::JobID))
#define LARKSPIRE_JSON_RECORD(R, ...)                                           \
  [[maybe_unused]] constexpr auto JSONRecordTable(const R*) {                   \
    using ::larkspire::jsonrec::field;                                          \
    return ::larkspire::jsonrec::Table<decltype(std::make_tuple(__VA_ARGS__))>{ \
        #R, std::make_tuple(__VA_ARGS__)};                                      \
  }

template <class T>
concept Record = requires(const T* r) {
  JSONRecordTable(r);
};

// A value of the wrong JSON type, or a number the field cannot hold.
struct Mismatch {
  std::string found;   // "string", "number", "boolean", "array", "object"
  std::string number;  // the number as written again, when it was one ("1.5", "2147483648")
  std::string
      want;  // "string", "integer", "number", "boolean", "array", "object" or a record's name
  std::string record;             // the name of the record being read
  std::vector<std::string> keys;  // from that record to the value; empty for the record itself

  // The keys joined with ".".
  std::string Path() const;
};

template <class T>
struct Decoded {
  T value{};
  std::optional<Mismatch> mismatch;  // the first one met; the field is left at zero
};

// Parses text as JSON. Bytes that are not UTF-8 and \u escapes of unpaired surrogates
// inside strings read as U+FFFD; valid text is read as it stands. Fails with the
// parser's message ("parse error at line 1, column 5: ...") or "exceeded max depth of 100".
Result<Value> Parse(std::string_view text);

// The member of an object under key: the exact key if present, otherwise the first key
// equal to it without regard to ASCII letter case; null if none or not an object.
const Value* FindKey(const Value& object, std::string_view key);

// Appends a member whose key the caller knows is new, skipping the ordered lookup.
void Append(OrderedValue& object, std::string_view key, OrderedValue value);

namespace detail {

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
constexpr auto tableOf() {
  return JSONRecordTable(static_cast<const T*>(nullptr));
}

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
    return tableOf<T>().name;
}

// Where a value sits: the keys leading to it, innermost first.
struct Path {
  std::string_view key;
  const Path* parent = nullptr;
};

// Collects the first mismatch of one read.
struct Reader {
  std::string_view record;
  std::optional<Mismatch>* first;

  // With number_text, a number found is shown as written again ("number 1.5").
  void mismatch(const Value& found, const Path* at, std::string_view want,
                bool number_text = false) const;
};

template <class T>
void readInteger(const Value& j, T& out, const Path* at, const Reader& r) {
  using Limits = std::numeric_limits<T>;
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(Limits::max())) {
      out = static_cast<T>(u);
      return;
    }
  } else if (j.is_number_integer()) {
    const int64_t s = j.get<int64_t>();
    if (s >= static_cast<int64_t>(Limits::min()) && s <= static_cast<int64_t>(Limits::max())) {
      out = static_cast<T>(s);
      return;
    }
  }
  // Not a number, or a fraction, an exponent, or beyond the field's range.
  r.mismatch(j, at, "integer", /*number_text=*/true);
}

template <class T>
void read(const Value& j, T& out, const Path* at, const Reader& r);

template <class R, class M>
void readField(const Value& object, R& record, const Field<R, M>& f, const Path* at,
               const Reader& r) {
  if (const Value* value = FindKey(object, f.key)) {
    const Path here{f.key, at};
    read(*value, record.*f.member, &here, r);
  }
}

// Reads j into out, which holds its zero value. null leaves it so (an optional absent).
template <class T>
void read(const Value& j, T& out, const Path* at, const Reader& r) {
  if (j.is_null()) {
    if constexpr (IsOptional<T>::value) out.reset();
    return;
  }
  auto require = [&](bool ok) {
    if (!ok) r.mismatch(j, at, typeName<T>());
    return ok;
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (require(j.is_string())) out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (require(j.is_boolean())) out = j.get<bool>();
  } else if constexpr (kIsInteger<T>) {
    readInteger(j, out, at, r);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (require(j.is_number())) out = j.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    read(j, out.emplace(), at, r);
  } else if constexpr (IsVector<T>::value) {
    if (!require(j.is_array())) return;
    out.assign(j.size(), {});
    for (size_t i = 0; i < out.size(); ++i) read(j[i], out[i], at, r);
  } else if constexpr (IsArray<T>::value) {
    // Like a fixed-size list: extra elements are dropped, missing ones stay zero.
    if (!require(j.is_array())) return;
    for (size_t i = 0; i < out.size() && i < j.size(); ++i) read(j[i], out[i], at, r);
  } else if constexpr (IsMap<T>::value) {
    if (!require(j.is_object())) return;
    for (const auto& [key, value] : j.items()) read(value, out[key], at, r);
  } else {
    static_assert(Record<T>, "no JSON mapping for this type");
    if (!require(j.is_object())) return;
    std::apply([&](const auto&... f) { (readField(j, out, f, at, r), ...); }, tableOf<T>().fields);
  }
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
OrderedValue write(const T& v, Error& err);

template <class R, class M>
void writeField(OrderedValue& object, const R& record, const Field<R, M>& f, Error& err) {
  const M& value = record.*f.member;
  if (f.rule == Rule::kOmitEmpty && isEmpty(value)) return;
  Append(object, f.key, write(value, err));
}

template <class R>
OrderedValue writeFields(const R& record, Error& err) {
  static_assert(Record<R>, "no JSON mapping for this type");
  OrderedValue out = OrderedValue::object();
  std::apply([&](const auto&... f) { (writeField(out, record, f, err), ...); },
             tableOf<R>().fields);
  return out;
}

// Writes v; a number JSON cannot hold sets err (the first one only) and is written as null.
template <class T>
OrderedValue write(const T& v, Error& err) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || kIsInteger<T>) {
    return OrderedValue(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isfinite(v)) return OrderedValue(v);
    if (!err) {
      err = Error::New(Str("unsupported value: ", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    }
    return OrderedValue(nullptr);
  } else if constexpr (IsOptional<T>::value) {
    return v ? write(*v, err) : OrderedValue(nullptr);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    OrderedValue out = OrderedValue::array();
    for (const auto& e : v) out.push_back(write(e, err));
    return out;
  } else if constexpr (IsMap<T>::value) {
    OrderedValue out = OrderedValue::object();
    for (const auto& [key, e] : v) Append(out, key, write(e, err));
    return out;
  } else if constexpr (requires(T & r) { Normalize(r); }) {
    // A record with write-time defaults is always written with them filled in.
    T copy = v;
    Normalize(copy);
    return writeFields(copy, err);
  } else {
    return writeFields(v, err);
  }
}

// The first key, as a dotted path, that no field of the record named by T knows (letter
// case aside), looking into nested records, optionals, lists and maps; none when every
// key is known. Values of the wrong type are Read's concern and are not looked into.
template <class T>
std::optional<std::string> unknownKey(const Value& j, const std::string& at) {
  if constexpr (IsOptional<T>::value) {
    return unknownKey<typename T::value_type>(j, at);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    if (!j.is_array()) return std::nullopt;
    for (const auto& e : j) {
      if (auto k = unknownKey<typename T::value_type>(e, at)) return k;
    }
    return std::nullopt;
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return std::nullopt;
    for (const auto& [key, value] : j.items()) {
      if (auto k = unknownKey<typename T::mapped_type>(value, at)) return k;
    }
    return std::nullopt;
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return std::nullopt;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      const Value& value = it.value();
      const std::string here = at.empty() ? key : at + "." + key;
      std::optional<std::string> found = here;
      std::apply(
          [&](const auto&... f) {
            [[maybe_unused]] auto visit = [&](const auto& fld) {
              using M = std::remove_cvref_t<decltype(std::declval<T>().*(fld.member))>;
              if (found && found == here && EqualFold(fld.key, key)) {
                found = unknownKey<M>(value, here);
              }
            };
            (visit(f), ...);
          },
          tableOf<T>().fields);
      if (found) return found;
    }
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

}  // namespace detail

// For readers that refuse what they do not know: the dotted path of the first key in doc
// that record T has no field for, or none.
template <Record T>
std::optional<std::string> UnknownKey(const Value& doc) {
  return detail::unknownKey<T>(doc, "");
}

// A record read from a parsed document with the reading rules above.
template <Record T>
Decoded<T> Read(const Value& doc) {
  Decoded<T> out;
  const detail::Reader reader{detail::typeName<T>(), &out.mismatch};
  detail::read(doc, out.value, nullptr, reader);
  return out;
}

// The record read from doc, or one wording for a value of the wrong type: "cannot read
// <found> into <what>" when doc itself is not an object, "cannot read <found> into <keys>
// of type <want>" for a field.
template <Record T>
Result<T> ReadAs(const Value& doc, std::string_view what) {
  Decoded<T> read = Read<T>(doc);
  if (const auto& m = read.mismatch) {
    if (m->keys.empty()) return Error::New(Str("cannot read ", m->found, " into ", what));
    return Error::New(Str("cannot read ", m->found, " into ", m->Path(), " of type ", m->want));
  }
  return std::move(read.value);
}

// A record as JSON in table order. Fails only for a number JSON cannot hold:
// "unsupported value: NaN" (or "+Inf", "-Inf").
template <Record T>
Result<OrderedValue> Write(const T& record) {
  Error err;
  OrderedValue out = detail::write(record, err);
  if (err) return err;
  return out;
}

// The same as compact JSON text.
template <Record T>
Result<std::string> Text(const T& record) {
  auto value = Write(record);
  if (!value) return value.error();
  return JSONText(*value);
}

}  // namespace larkspire::jsonrec
