/*
 * Maps each protocol record to its JSON keys through a field table, and builds the public encode
 * and decode functions on a generic record reader and writer. Text goes through parse and then
 * readRecord, which turns a reported type mismatch into an Error worded like the service's
 * decoder. Writing goes through jsonrec::Write or jsonrec::Text, and their failures are wrapped
 * with "json". Frames are read in two steps: Decode reads "t" and "id" and keeps "d" as JSON text,
 * and Data later reads that text as whatever record a handler asks for. The templates are compiled
 * here only for the records instantiated at the end, so a new record needs both a table entry and
 * an instantiation line.
 */
#include "protocol/codec.h"

#include "base/json_record.h"
#include "base/json_text.h"
#include "base/random.h"

namespace larkspire::protocol {

// Each record's table: its name as messages show it, then its fields in key order.
constexpr auto kOmit = jsonrec::Rule::kOmitEmpty;

// clang-format off
// Frame's "d" is kept as text, so only "t" and "id" go through the table.
LARKSPIRE_JSON_RECORD(Frame,
    field("t", &Frame::T),
    field("id", &Frame::ID))
LARKSPIRE_JSON_RECORD(JobOptions,
    field("copies", &JobOptions::Copies, kOmit),
    field("paper", &JobOptions::Paper, kOmit),
    field("duplex", &JobOptions::Duplex, kOmit),
    field("color", &JobOptions::Color, kOmit),
    field("dpi", &JobOptions::Dpi, kOmit),
    field("bin", &JobOptions::Bin, kOmit),
    field("media", &JobOptions::Media, kOmit),
    field("collate", &JobOptions::Collate, kOmit),
    field("fit_to_page", &JobOptions::FitToPage, kOmit),
    field("rotate", &JobOptions::Rotate, kOmit),
    field("pages", &JobOptions::Pages, kOmit),
    field("nup", &JobOptions::Nup, kOmit))
LARKSPIRE_JSON_RECORD(CustomPaper,
    field("name", &CustomPaper::Name),
    field("width", &CustomPaper::Width),
    field("height", &CustomPaper::Height))
LARKSPIRE_JSON_RECORD(Printrate,
    field("unit", &Printrate::Unit),
    field("rate", &Printrate::Rate))
LARKSPIRE_JSON_RECORD(Capabilities,
    field("papers", &Capabilities::Papers),
    field("bins", &Capabilities::Bins),
    field("dpis", &Capabilities::Dpis),
    field("duplex", &Capabilities::Duplex),
    field("color", &Capabilities::Color),
    field("collate", &Capabilities::Collate),
    field("copies", &Capabilities::Copies),
    field("extent", &Capabilities::Extent),
    field("medias", &Capabilities::Medias),
    field("nup", &Capabilities::Nup),
    field("printrate", &Capabilities::Printrate),
    field("supports_custom_paper_size", &Capabilities::SupportsCustomPaperSize))
LARKSPIRE_JSON_RECORD(PrinterInfo,
    field("osName", &PrinterInfo::OSName),
    field("description", &PrinterInfo::Description),
    field("isDefault", &PrinterInfo::IsDefault),
    field("state", &PrinterInfo::State),
    field("stateDetail", &PrinterInfo::StateDetail),
    field("capabilities", &PrinterInfo::Capabilities))
LARKSPIRE_JSON_RECORD(LedgerJob,
    field("jobId", &LedgerJob::JobID),
    field("state", &LedgerJob::State),
    field("message", &LedgerJob::Message, kOmit))
LARKSPIRE_JSON_RECORD(Hello,
    field("protocol", &Hello::Protocol),
    field("agentVersion", &Hello::AgentVersion),
    field("os", &Hello::OS),
    field("osVersion", &Hello::OSVersion),
    field("arch", &Hello::Arch),
    field("hostname", &Hello::Hostname),
    field("hardwareId", &Hello::HardwareID),
    field("printers", &Hello::Printers),
    field("jobs", &Hello::Jobs))
LARKSPIRE_JSON_RECORD(Printers,
    field("upsert", &Printers::Upsert),
    field("removed", &Printers::Removed))
LARKSPIRE_JSON_RECORD(PrinterUpdate,
    field("osName", &PrinterUpdate::OSName),
    field("displayName", &PrinterUpdate::DisplayName, kOmit),
    field("enabled", &PrinterUpdate::Enabled, kOmit),
    field("remarks", &PrinterUpdate::Remarks, kOmit),
    field("defaultOptions", &PrinterUpdate::DefaultOptions, kOmit),
    field("customPapers", &PrinterUpdate::CustomPapers, kOmit))
LARKSPIRE_JSON_RECORD(JobAck,
    field("jobId", &JobAck::JobID))
LARKSPIRE_JSON_RECORD(JobState,
    field("jobId", &JobState::JobID),
    field("state", &JobState::State),
    field("message", &JobState::Message, kOmit),
    field("osJobId", &JobState::OSJobID, kOmit))
LARKSPIRE_JSON_RECORD(TokenRotated,
    field("tokenId", &TokenRotated::TokenID))
LARKSPIRE_JSON_RECORD(Ping)
LARKSPIRE_JSON_RECORD(HelloOK,
    field("computerId", &HelloOK::ComputerID),
    field("organizationName", &HelloOK::OrganizationName),
    field("serverTime", &HelloOK::ServerTime),
    field("heartbeatSeconds", &HelloOK::HeartbeatSeconds))
LARKSPIRE_JSON_RECORD(JobDispatch,
    field("jobId", &JobDispatch::JobID),
    field("printerOsName", &JobDispatch::PrinterOSName),
    field("title", &JobDispatch::Title),
    field("contentType", &JobDispatch::ContentType),
    field("url", &JobDispatch::URL),
    field("sha256", &JobDispatch::Sha256),
    field("size", &JobDispatch::Size),
    field("options", &JobDispatch::Options),
    field("qty", &JobDispatch::Qty))
LARKSPIRE_JSON_RECORD(JobCancel,
    field("jobId", &JobCancel::JobID))
LARKSPIRE_JSON_RECORD(PrinterSetting,
    field("osName", &PrinterSetting::OSName),
    field("enabled", &PrinterSetting::Enabled),
    field("displayName", &PrinterSetting::DisplayName),
    field("defaultOptions", &PrinterSetting::DefaultOptions),
    field("customPapers", &PrinterSetting::CustomPapers),
    field("remarks", &PrinterSetting::Remarks))
LARKSPIRE_JSON_RECORD(PrinterConfig,
    field("printers", &PrinterConfig::Printers))
LARKSPIRE_JSON_RECORD(TokenRotate,
    field("tokenId", &TokenRotate::TokenID),
    field("token", &TokenRotate::Token))
LARKSPIRE_JSON_RECORD(AgentUpdate,
    field("version", &AgentUpdate::Version),
    field("manifestUrl", &AgentUpdate::ManifestURL),
    field("force", &AgentUpdate::Force))
LARKSPIRE_JSON_RECORD(Kick,
    field("reason", &Kick::Reason))
// clang-format on

namespace {

// Words a mismatch the way the service's own decoder does:
//   json: cannot unmarshal string into field Hello.protocol of type integer
Error mismatchError(const jsonrec::Mismatch& m) {
  // A mismatch that carries a number's text puts it after the kind. For example, found "number"
  // with number "1.5" gives "number 1.5".
  const std::string found = m.number.empty() ? m.found : Str(m.found, " ", m.number);
  // With no keys, the mismatch is in the document itself and is called "value". Otherwise the
  // record name is joined to the key path, as in "field Hello.protocol".
  const std::string where = m.keys.empty() ? "value" : Str("field ", m.record, ".", m.Path());
  return Error::New(Str("json: cannot unmarshal ", found, " into ", where, " of type ", m.want));
}

// Read reports a mismatch instead of failing, and any mismatch wins over whatever value was read
// alongside it.
template <class T>
Result<T> readRecord(const jsonrec::Value& doc) {
  auto read = jsonrec::Read<T>(doc);
  if (read.mismatch) return mismatchError(*read.mismatch);
  return std::move(read.value);
}

// Parse errors are wrapped with "json", so every failure from these helpers starts with that word.
Result<jsonrec::Value> parse(std::string_view text) {
  auto doc = jsonrec::Parse(text);
  if (!doc) return doc.error().Wrap("json");
  return doc;
}

}  // namespace

// An empty Nup becomes [1], and a copy count of 0 or below becomes 1; for example, Copies = -3
// becomes 1. All other fields are left as they are.
void Normalize(Capabilities& caps) {
  if (caps.Nup.empty()) caps.Nup = {1};
  if (caps.Copies < 1) caps.Copies = 1;
}

// Returns the ordered JSON type, so the table's key order survives when the value is embedded in
// another document.
template <class T>
Result<nlohmann::ordered_json> ToJSON(const T& record) {
  auto value = jsonrec::Write(record);
  if (!value) return value.error().Wrap("json");
  return value;
}

// Unlike ToJSON, this goes straight to text, and its errors get the same "json" wrapper.
template <class T>
Result<std::string> Marshal(const T& record) {
  auto text = jsonrec::Text(record);
  if (!text) return text.error().Wrap("json");
  return text;
}

// A parse failure is passed on unchanged, because it is already wrapped by parse.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  return readRecord<T>(*doc);
}

template <class T>
Result<T> UnmarshalStrict(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  // The object check comes before the unknown-key search, so a top-level array or number fails
  // with this message instead.
  if (!doc->is_object()) return Error::New("json: not an object");
  // Only the first unknown key that is found gets reported, quoted in the message.
  if (auto key = jsonrec::UnknownKey<T>(*doc)) {
    return Error::New("json: unknown field " + Quote(*key));
  }
  return readRecord<T>(*doc);
}

// The payload is turned into JSON before the frame is built, so a write failure such as a NaN
// double returns before any id is made.
template <class T>
Result<std::string> Encode(std::string_view type, const T& payload) {
  auto payloadJSON = ToJSON(payload);
  if (!payloadJSON) return payloadJSON.error();
  // The frame is built by hand instead of through Frame's table, because D is text there and the
  // payload must go in as a JSON value, not as a string. Keys are appended in the order t, id, d.
  jsonrec::OrderedValue frame = jsonrec::OrderedValue::object();
  jsonrec::Append(frame, "t", std::string(type));
  // Each call makes a fresh id, so encoding the same payload twice gives two different texts.
  jsonrec::Append(frame, "id", NewUUIDv7());
  jsonrec::Append(frame, "d", std::move(*payloadJSON));
  return JSONText(frame);
}

// "t" and "id" are read first, so a wrong type there, such as "t": 5, fails as a mismatch before
// "d" is looked at.
Result<Frame> Decode(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  auto frame = readRecord<Frame>(*doc);
  if (!frame) return frame;
  // "d" is found without regard to letter case and written back as compact text. So "d": null
  // leaves D as "null", while a missing "d" leaves D empty, which Data treats differently.
  if (const jsonrec::Value* d = jsonrec::FindKey(*doc, "d")) frame->D = JSONText(*d);
  // The empty-type check runs after reading, so a missing "t" and "t": "" both end here.
  if (frame->T.empty()) return Error::New("frame has no type");
  return frame;
}

template <class T>
Result<T> Data(const Frame& frame) {
  // No "d" at all is not a null payload: there is nothing to read.
  if (frame.D.empty()) return Error::New("frame has no payload");
  // This uses the lenient reader, so unknown keys in a payload are ignored, and "null" gives a
  // zero record.
  return Unmarshal<T>(frame.D);
}

// Explicitly instantiates all six public templates for one record, since their definitions exist
// only in this file.
#define LARKSPIRE_PROTOCOL_INSTANTIATE(R)                             \
  template Result<std::string> Encode<R>(std::string_view, const R&); \
  template Result<R> Data<R>(const Frame&);                           \
  template Result<nlohmann::ordered_json> ToJSON<R>(const R&);        \
  template Result<std::string> Marshal<R>(const R&);                  \
  template Result<R> Unmarshal<R>(std::string_view);                  \
  template Result<R> UnmarshalStrict<R>(std::string_view);

// Frame is not listed here because its "d" is handled by Decode and Data rather than by the
// generic templates.
LARKSPIRE_PROTOCOL_INSTANTIATE(Hello)
LARKSPIRE_PROTOCOL_INSTANTIATE(HelloOK)
LARKSPIRE_PROTOCOL_INSTANTIATE(LedgerJob)
LARKSPIRE_PROTOCOL_INSTANTIATE(PrinterInfo)
LARKSPIRE_PROTOCOL_INSTANTIATE(Capabilities)
LARKSPIRE_PROTOCOL_INSTANTIATE(Printrate)
LARKSPIRE_PROTOCOL_INSTANTIATE(Printers)
LARKSPIRE_PROTOCOL_INSTANTIATE(PrinterUpdate)
LARKSPIRE_PROTOCOL_INSTANTIATE(PrinterConfig)
LARKSPIRE_PROTOCOL_INSTANTIATE(PrinterSetting)
LARKSPIRE_PROTOCOL_INSTANTIATE(JobOptions)
LARKSPIRE_PROTOCOL_INSTANTIATE(CustomPaper)
LARKSPIRE_PROTOCOL_INSTANTIATE(JobDispatch)
LARKSPIRE_PROTOCOL_INSTANTIATE(JobAck)
LARKSPIRE_PROTOCOL_INSTANTIATE(JobState)
LARKSPIRE_PROTOCOL_INSTANTIATE(JobCancel)
LARKSPIRE_PROTOCOL_INSTANTIATE(TokenRotate)
LARKSPIRE_PROTOCOL_INSTANTIATE(TokenRotated)
LARKSPIRE_PROTOCOL_INSTANTIATE(AgentUpdate)
LARKSPIRE_PROTOCOL_INSTANTIATE(Kick)
LARKSPIRE_PROTOCOL_INSTANTIATE(Ping)

}  // namespace larkspire::protocol
