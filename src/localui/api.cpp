/*
 * Serves the local page. routes splits the raw path into percent-decoded segments and hands /api
 * paths to api; for GET or HEAD, any path that api does not match is looked up among the built-in
 * assets. api checks each route's method, calls the Agent and turns the answer into JSON, through
 * the record descriptions or ordered values. Every JSON answer passes through htmlSafe and ends in
 * a newline. Bodies for printer updates and custom papers are checked here against length and
 * range limits before the Agent sees them. Through done, a failed check or an Agent error becomes
 * a 400 carrying its message, and success becomes a 204.
 */
#include "localui/api.h"

#include <cmath>
#include <optional>

#include "base/json_record.h"
#include "base/text.h"
#include "localui/assets.h"
#include "localui/server.h"
#include "protocol/codec.h"

namespace larkspire::localui {

// clang-format off
LARKSPIRE_JSON_RECORD(Status,
    field("signedIn", &Status::SignedIn),
    field("connected", &Status::Connected),
    field("computerId", &Status::ComputerID),
    field("organization", &Status::Organization),
    field("version", &Status::Version),
    field("userCode", &Status::UserCode, jsonrec::Rule::kOmitEmpty),
    field("verificationUri", &Status::VerificationURI, jsonrec::Rule::kOmitEmpty),
    field("error", &Status::Error, jsonrec::Rule::kOmitEmpty),
    field("notices", &Status::Notices))
LARKSPIRE_JSON_RECORD(JobView,
    field("jobId", &JobView::JobID),
    field("printer", &JobView::Printer),
    field("copies", &JobView::Copies),
    field("state", &JobView::State),
    field("message", &JobView::Message),
    field("updatedAt", &JobView::UpdatedAt),
    field("title", &JobView::Title, jsonrec::Rule::kOmitEmpty))
LARKSPIRE_JSON_RECORD(TestPageView,
    field("state", &TestPageView::State),
    field("message", &TestPageView::Message, jsonrec::Rule::kOmitEmpty))
// clang-format on

namespace {

// The custom-papers body: sizes in millimetres.
struct PaperBody {
  std::string Name;
  double WidthMm = 0;
  double HeightMm = 0;
};
struct PapersBody {
  // Optional, so that a body without a "papers" key is rejected, while an empty list is accepted
  // and yields no custom papers.
  std::optional<std::vector<PaperBody>> Papers;
};
// clang-format off
LARKSPIRE_JSON_RECORD(PaperBody,
    field("name", &PaperBody::Name),
    field("widthMm", &PaperBody::WidthMm),
    field("heightMm", &PaperBody::HeightMm))
LARKSPIRE_JSON_RECORD(PapersBody,
    field("papers", &PapersBody::Papers))
// clang-format on

// Go-style escaping of what is special in HTML, so an answer is inert wherever a browser
// might take it for markup. These characters only occur inside strings in JSON text.
std::string htmlSafe(std::string text) {
  // Escapes only lengthen the text, so the input size is a lower bound for the reserve.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 bytes of U+2028 and U+2029, which JSON allows inside
      // strings but JavaScript treats as line ends. They are written as escapes, and i skips the
      // two continuation bytes.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class Json>
std::string jsonAnswer(const Json& value) {
  return htmlSafe(JSONText(value)) + "\n";
}

Response jsonResponse(std::string body) {
  Response r;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Response done(const Error& err) {
  // Any error becomes a 400 whose text is the error's message; no error gives a 204 with no body.
  if (err) return Response::Text(400, err.message());
  Response r;
  r.status = 204;
  return r;
}

Response methodNotAllowed(std::string_view allow) {
  Response r = Response::Text(405, "method not allowed");
  // The Allow header lists the methods that the route does take.
  r.Header("Allow", std::string(allow));
  return r;
}

// The path's segments, each percent-decoded on its own so that an encoded "/" stays
// inside its segment; none when an escape is malformed.
std::optional<std::vector<std::string>> segments(std::string_view raw) {
  // A path that does not start with "/" gives none. "/" alone gives one empty segment, and a
  // trailing slash adds an empty last segment: "/api/status/" gives "api", "status" and "".
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  size_t start = 1;
  for (;;) {
    const size_t end = raw.find('/', start);
    std::string_view seg =
        raw.substr(start, end == std::string_view::npos ? raw.npos : end - start);
    std::string decoded;
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] != '%') {
        decoded += seg[i];
        continue;
      }
      // A '%' followed by fewer than two characters in its segment is malformed: "%4" at a
      // segment's end returns none.
      if (i + 2 >= seg.size()) return std::nullopt;
      const int hi = HexDigit(seg[i + 1]);
      const int low = HexDigit(seg[i + 2]);
      if (hi < 0 || low < 0) return std::nullopt;
      // For example, "%2F" gives 2*16+15 = 47, a "/" that stays inside the segment instead of
      // splitting it.
      decoded += static_cast<char>(hi * 16 + low);
      i += 2;
    }
    out.push_back(std::move(decoded));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// POST starts the page and answers at once (the handler runs on the serving thread, and
// a PDF program may take minutes); GET tells how the printer's last one went.
Response testPage(Agent& agent, const Request& req, const std::string& printer) {
  if (req.method == "POST") {
    // 202 means the page was started; a busy printer maps to 409, an unknown printer to 404, and
    // any other error to 400 through done.
    Error err = agent.StartTestPage(printer);
    if (!err) {
      Response r;
      r.status = 202;
      return r;
    }
    if (err.Is(ErrTestPageBusy())) return Response::Text(409, err.message());
    if (err.Is(errors::NotFound())) return Response::Text(404, err.message());
    return done(err);
  }
  if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed("GET, HEAD, POST");
  // Before a printer's first page, the answer is state "none"; the empty message is omitted.
  return jsonResponse(TestPageJSON(agent.TestPage(printer).value_or(TestPageView{"none", ""})));
}

}  // namespace

const Error& ErrTestPageBusy() {
  static const Error e =
      Error::Sentinel("a test page is still being sent to this printer, try again once it is");
  return e;
}

bool inRangeTenths(double mm, int& tenths) {
  // The size is rounded to tenths of a millimetre, and the range is checked in tenths. NaN and
  // infinities fail isfinite. For example, 210.04 mm gives 2100.4, rounded to 2100 tenths.
  const double t = std::round(mm * 10);
  if (!std::isfinite(t) || t < kMinPaperMM * 10 || t > kMaxPaperMM * 10) return false;
  tenths = static_cast<int>(t);
  return true;
}

Result<protocol::PrinterUpdate> ParsePrinterUpdate(std::string_view body, const std::string& name) {
  // Any decoding failure gives the same "invalid json". The printer name from the path then
  // replaces any name in the body.
  auto update = protocol::UnmarshalStrict<protocol::PrinterUpdate>(body);
  if (!update) return Error::New("invalid json");
  update->OSName = name;
  // Lengths are counted in UTF-16 code units, so a character outside the Basic Multilingual Plane
  // counts as two.
  if (update->DisplayName && UTF16Len(*update->DisplayName) > kMaxAlias) {
    return Error::New(Str("alias is longer than ", kMaxAlias, " characters"));
  }
  if (update->Remarks && UTF16Len(*update->Remarks) > kMaxRemarks) {
    return Error::New(Str("remarks are longer than ", kMaxRemarks, " characters"));
  }
  if (update->DefaultOptions && update->DefaultOptions->Paper) {
    const std::string& paper = *update->DefaultOptions->Paper;
    // A default paper that is present but empty is rejected; an absent one is left unchanged.
    if (paper.empty() || UTF16Len(paper) > kMaxPaperName) {
      return Error::New("default paper name is invalid");
    }
  }
  // Custom papers are refused on this route, so they arrive only through ParseCustomPapers and its
  // checks.
  if (update->CustomPapers) {
    return Error::New(
        "custom paper sizes are saved with POST /api/printers/{name}/custom-papers, not here");
  }
  return update;
}

Result<std::vector<protocol::CustomPaper>> ParseCustomPapers(std::string_view body) {
  const Error invalid = Error::New("invalid body");
  auto doc = jsonrec::Parse(body);
  // A parse failure, a non-object body and an unknown top-level key all give the same "invalid
  // body".
  if (!doc || !doc->is_object() || jsonrec::UnknownKey<PapersBody>(*doc)) return invalid;
  auto read = jsonrec::Read<PapersBody>(*doc);
  // A field of the wrong type, or a missing "papers" key, is also "invalid body".
  if (read.mismatch || !read.value.Papers) return invalid;
  const std::vector<PaperBody>& papers = *read.value.Papers;
  if (papers.size() > kMaxCustomPapers) {
    return Error::New(Str("at most ", kMaxCustomPapers, " custom paper sizes"));
  }
  std::vector<protocol::CustomPaper> out;
  for (size_t i = 0; i < papers.size(); ++i) {
    // The name is trimmed of surrounding space before the length check and is stored trimmed.
    const std::string name(TrimSpace(papers[i].Name));
    if (name.empty() || UTF16Len(name) > kMaxCustomPaperName) {
      // Error messages number the papers from 1, so the third entry is "paper 3".
      return Error::New(
          Str("paper ", i + 1, ": the name must be 1 to ", kMaxCustomPaperName, " characters"));
    }
    protocol::CustomPaper paper{.Name = name};
    // Width and height must both pass; the paper stores them in tenths of a millimetre.
    if (!inRangeTenths(papers[i].WidthMm, paper.Width) ||
        !inRangeTenths(papers[i].HeightMm, paper.Height)) {
      return Error::New(Str("paper ", i + 1, " (", Quote(name),
                            "): width and height must be between ", kMinPaperMM, " mm and ",
                            kMaxPaperMM, " mm"));
    }
    out.push_back(std::move(paper));
  }
  return out;
}

std::string StatusJSON(const Status& status) {
  auto value = jsonrec::Write(status);
  // "{}\n" is the answer when the record cannot be written.
  return value ? jsonAnswer(*value) : "{}\n";
}

std::string PrintersJSON(const std::vector<PrinterView>& printers) {
  jsonrec::OrderedValue list = jsonrec::OrderedValue::array();
  for (const PrinterView& p : printers) {
    protocol::PrinterSetting setting = p.Setting;
    // A setting without custom papers gets an empty list, so each printer's "setting" carries the
    // key.
    if (!setting.CustomPapers) setting.CustomPapers.emplace();
    auto settingJSON = protocol::ToJSON(setting);
    jsonrec::OrderedValue view = jsonrec::OrderedValue::object();
    jsonrec::Append(view, "osName", p.OSName);
    jsonrec::Append(view, "state", p.State);
    jsonrec::Append(view, "papers", p.Papers);
    // The "setting" key is null when the setting cannot be converted.
    jsonrec::Append(view, "setting", settingJSON ? std::move(*settingJSON) : nullptr);
    list.push_back(std::move(view));
  }
  return jsonAnswer(list);
}

std::string JobsJSON(const std::vector<JobView>& jobs) {
  jsonrec::OrderedValue list = jsonrec::OrderedValue::array();
  for (const JobView& job : jobs) {
    // A job that cannot be written is left out instead of failing the whole list.
    if (auto value = jsonrec::Write(job)) list.push_back(std::move(*value));
  }
  return jsonAnswer(list);
}

std::string TestPageJSON(const TestPageView& outcome) {
  auto value = jsonrec::Write(outcome);
  return value ? jsonAnswer(*value) : "{}\n";
}

std::string LinesJSON(const std::vector<std::string>& lines) {
  return jsonAnswer(jsonrec::OrderedValue(lines));
}

// ---------------------------------------------------------------------------------------
// Routes

std::optional<Response> Server::api(const Request& req, const std::vector<std::string>& seg) const {
  // HEAD is treated like GET on every read route.
  const bool get = req.method == "GET" || req.method == "HEAD";
  // routes calls this only when the first segment is "api" and there are at least two segments;
  // two segments are /api/<what>.
  if (seg.size() == 2) {
    const std::string& what = seg[1];
    if (what == "status") {
      if (!get) return methodNotAllowed("GET, HEAD");
      return jsonResponse(StatusJSON(agent_->Status()));
    }
    if (what == "printers") {
      if (!get) return methodNotAllowed("GET, HEAD");
      return jsonResponse(PrintersJSON(agent_->Printers()));
    }
    if (what == "jobs") {
      if (!get) return methodNotAllowed("GET, HEAD");
      return jsonResponse(JobsJSON(agent_->RecentJobs(kRecentJobs)));
    }
    if (what == "logs") {
      if (!get) return methodNotAllowed("GET, HEAD");
      return jsonResponse(LinesJSON(agent_->LogTail(kLogLines)));
    }
    if (what == "signin") {
      if (req.method != "POST") return methodNotAllowed("POST");
      return done(agent_->StartSignIn());
    }
    if (what == "signout") {
      if (req.method != "POST") return methodNotAllowed("POST");
      return done(agent_->SignOut());
    }
    // An unknown /api/<what> returns none, and routes then falls through to the assets.
    return std::nullopt;
  }
  // Longer paths must be /api/printers/<name>... with a non-empty name.
  if (seg[1] != "printers" || seg[2].empty()) return std::nullopt;
  if (seg.size() == 3) {
    if (req.method != "PATCH") return methodNotAllowed("PATCH");
    // The body is read up to kMaxBody bytes.
    auto update = ParsePrinterUpdate(req.body(kMaxBody), seg[2]);
    if (!update) return done(update.error());
    return done(agent_->UpdatePrinter(*update));
  }
  if (seg.size() == 4 && seg[3] == "custom-papers") {
    if (req.method != "POST") return methodNotAllowed("POST");
    auto papers = ParseCustomPapers(req.body(kMaxBody));
    if (!papers) return done(papers.error());
    // The printer name comes from the path segment, decoded.
    protocol::PrinterUpdate update{.OSName = seg[2], .CustomPapers = std::move(*papers)};
    return done(agent_->UpdatePrinter(update));
  }
  if (seg.size() == 4 && seg[3] == "test-page") return testPage(*agent_, req, seg[2]);
  return std::nullopt;
}

Response Server::routes(const Request& req) const {
  // The raw path is split first, so that each segment is decoded on its own.
  const auto seg = segments(req.raw_path);
  if (!seg) return Response::Text(400, "bad request");
  if (seg->size() >= 2 && (*seg)[0] == "api") {
    if (auto answer = api(req, *seg)) return std::move(*answer);
  }
  // Everything else is the page's: its files, for GET and HEAD only.
  if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed("GET, HEAD");
  // Browsers that ignore the page's icon link still ask for /favicon.ico.
  std::string_view name = std::string_view(req.path).substr(1);
  // "/" serves index.html; any other path is looked up without its leading slash.
  if (req.path == "/") name = "index.html";
  if (req.path == "/favicon.ico") name = "favicon.svg";
  const Asset* asset = FindAsset(name);
  // The 404 covers any name that FindAsset does not know, including unmatched /api paths reached
  // by GET or HEAD.
  if (asset == nullptr) return Response::Text(404, "404 page not found");
  Response r;
  r.content_type = std::string(asset->content_type);
  r.body = std::string(asset->body);
  return r;
}

}  // namespace larkspire::localui
