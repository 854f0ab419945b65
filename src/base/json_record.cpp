#include "base/json_record.h"

#include <algorithm>

namespace larkspire::jsonrec {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kReplacementEscape = "\\ufffd";

// The value of four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text as the parser should see it, scanned once the way the parser reads it.
//
// Nesting outside strings is counted and bounded: nlohmann's parser is iterative, but
// writing a document back (a frame's payload) recurses. Brackets inside strings do not
// count.
//
// Inside strings, each byte that does not start a well-formed UTF-8 character and each
// \u escape of an unpaired surrogate becomes U+FFFD, because the parser refuses both and
// one bad character must not cost the whole record (a job title from a legacy code page,
// a string a JavaScript service cut between surrogates). Outside strings nothing changes:
// such bytes are a syntax error either way. `repaired` is left empty when nothing
// changed, so valid text is parsed as it stands.
Error prepare(std::string_view text, std::string& repaired) {
  size_t copied = 0;  // text[0, copied) is already in `repaired`
  bool changed = false;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!changed) repaired.reserve(text.size() + 16);
    changed = true;
    repaired.append(text.substr(copied, at - copied));
    repaired.append(with);
    copied = at + len;
  };
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) return Error::New(Str("exceeded max depth of ", kMaxDepth));
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      const int cp = i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const bool escapeFollows = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
        const int low = escapeFollows ? hex4(text, i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;  // a well-formed pair
          continue;
        }
        replace(i, 6, kReplacementEscape);
        i += 6;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        replace(i, 6, kReplacementEscape);
        i += 6;
      } else {
        i += 2;  // any other escape; a malformed one is the parser's to refuse
      }
    } else if (c < 0x80) {
      ++i;
    } else if (const size_t n = UTF8CharLen(text.substr(i)); n > 0) {
      i += n;
    } else {
      replace(i, 1, kReplacement);
      ++i;
    }
  }
  if (changed) repaired.append(text.substr(std::min(copied, text.size())));
  return {};
}

std::string_view kindName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  std::string repaired;
  if (Error err = prepare(text, repaired)) return err;
  const std::string_view input = repaired.empty() ? text : std::string_view(repaired);
  try {
    return Value::parse(input.begin(), input.end());
  } catch (const Value::exception& e) {
    // what() is "[json.exception.parse_error.101] parse error at line 1, ..."
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos)
      what.remove_prefix(end + 2);
    return Error::New(std::string(what));
  }
}

const Value* FindKey(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [name, value] : object.items()) {
    if (EqualFold(name, key)) return &value;
  }
  return nullptr;
}

void Append(OrderedValue& object, std::string_view key, OrderedValue value) {
  // ordered_map is a vector of pairs; its own insert searches the keys first.
  auto& members = object.get_ref<OrderedValue::object_t&>();
  members.emplace_back(std::string(key), std::move(value));
}

std::string Mismatch::Path() const {
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

namespace detail {

void Reader::mismatch(const Value& found, const Path* at, std::string_view want,
                      bool number_text) const {
  if (first->has_value()) return;
  Mismatch& m = first->emplace();
  m.found = kindName(found);
  if (number_text && found.is_number()) m.number = JSONText(found);
  m.want = want;
  m.record = record;
  for (const Path* p = at; p; p = p->parent) m.keys.emplace_back(p->key);
  std::reverse(m.keys.begin(), m.keys.end());
}

}  // namespace detail
}  // namespace larkspire::jsonrec
