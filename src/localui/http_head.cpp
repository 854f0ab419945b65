/*
 * Reads an untrusted HTTP/1.x request head in two passes. HeadScanner is handed the same growing
 * buffer on each call and remembers where it stopped and where the current line began; it only
 * reports where the head ends or which status to fail with. ParseHead then splits exactly those
 * bytes into method, target, version and fields. Head's lookups compare field names without case,
 * and QueryValue uses PercentDecode to read one query parameter.
 */
#include "localui/http_head.h"

#include "base/text.h"

namespace larkspire::localui {

namespace {

bool tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds 'A'..'Z' onto 'a'..'z', and no other byte lands in that range, so one test
  // covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!tchar(c)) return false;
  return true;
}

// Visible characters only: no blank, no control, no DEL.
bool targetChars(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool valueChars(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HeadScanner::State HeadScanner::fail(int status) {
  status_ = status;
  return State::kFail;
}

HeadScanner::State HeadScanner::Scan(std::string_view buf) {
  for (;;) {
    const size_t nl = buf.find('\n', pos_);
    const size_t end = nl == std::string_view::npos ? buf.size() : nl;
    size_t len = end - line_start_;
    // A bare LF also ends a line; only the CR of a CRLF is left out of the length the limits
    // compare.
    if (nl != std::string_view::npos && len > 0 && buf[end - 1] == '\r') --len;
    // While lines_ is 0 the line being measured is the request line, so it fails with 414 and a
    // header line with 431. A partial line is measured too, so an endless line fails before its
    // newline arrives.
    if (len > (lines_ == 0 ? kMaxRequestLine : kMaxHeaderLine)) {
      return fail(lines_ == 0 ? 414 : 431);
    }
    if (std::min(end + 1, buf.size()) > kMaxHeadBytes) return fail(431);
    if (nl == std::string_view::npos) {
      // Only pos_ moves forward, so the next call searches just the new bytes, while line_start_
      // stays put and the unfinished line keeps its full length.
      pos_ = buf.size();
      return State::kMore;
    }
    pos_ = line_start_ = nl + 1;
    if (len == 0) {
      // Blank lines before the request line are tolerated; after it, one ends the head.
      if (lines_ == 0) continue;
      head_end_ = pos_;
      return State::kDone;
    }
    // lines_ includes the request line, so with kMaxHeaders at 100 the 102nd non-blank line fails.
    if (++lines_ > kMaxHeaders + 1) return fail(431);
  }
}

std::vector<std::string_view> Head::All(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields)
    if (EqualFold(n, name)) out.push_back(v);
  return out;
}

std::optional<std::string_view> Head::First(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (EqualFold(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<Head> ParseHead(std::string_view head, int* status) {
  *status = 400;
  Head out;
  bool first = true;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (first) continue;
      break;
    }
    if (first) {
      first = false;
      const size_t sp1 = line.find(' ');
      // With no first space, sp1 is npos and this search also yields npos. Together with the
      // third-space test, the line must have exactly two spaces, and a double space leaves an
      // empty target, which is refused.
      const size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return std::nullopt;
      }
      out.method = line.substr(0, sp1);
      out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string_view version = line.substr(sp2 + 1);
      if (!token(out.method) || out.target.empty() || out.target.front() != '/' ||
          !targetChars(out.target)) {
        return std::nullopt;
      }
      if (version == "HTTP/1.1") {
        out.minor = 1;
      } else if (version == "HTTP/1.0") {
        out.minor = 0;
      } else {
        // "HTTP/2.0" gets 505, while a version without the HTTP/ prefix stays a 400.
        if (version.starts_with("HTTP/")) *status = 505;
        return std::nullopt;
      }
      continue;
    }
    // A folded line (leading blank) and a blank before the colon are refused: readers
    // that disagree about them are how requests are smuggled.
    const size_t colon = line.find(':');
    // token() also refuses an empty name, so ": x" fails here.
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return std::nullopt;
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!valueChars(value)) return std::nullopt;
    // Fields keep their order and duplicates; All, First and the callers' duplicate checks rely on
    // that.
    out.fields.emplace_back(line.substr(0, colon), value);
  }
  // Input made only of blank lines never reached a request line.
  if (first) return std::nullopt;
  return out;
}

std::string PercentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must exist: "%41" gives 'A', while a trailing "%4" or "%zz" is copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const size_t eq = pair.find('=');
    // Keys are compared after decoding, and a pair without '=' matches with an empty value.
    if (PercentDecode(pair.substr(0, eq), true) != key) continue;
    // For query "x=1&t=a+b" and key "t", this returns "a b"; a repeated key returns only its first
    // value.
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

}  // namespace larkspire::localui
