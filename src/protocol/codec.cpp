#include "protocol/codec.h"

#include "base/json_text.h"
#include "base/random.h"
#include "protocol/json_fields.h"

namespace larkspire::protocol {
namespace detail {

constexpr Rule kOmit = Rule::kOmitEmpty;

// A record's table: its name as messages show it, then its fields in key order.
#define LARKSPIRE_RECORD(R, ...)                                  \
  template <>                                                     \
  struct Schema<R> {                                              \
    static constexpr std::string_view kName = #R;                 \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  };

// clang-format off
// Frame's "d" is kept as text, so only "t" and "id" go through the table.
LARKSPIRE_RECORD(Frame,
    field("t", &Frame::T),
    field("id", &Frame::ID))
LARKSPIRE_RECORD(JobOptions,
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
LARKSPIRE_RECORD(CustomPaper,
    field("name", &CustomPaper::Name),
    field("width", &CustomPaper::Width),
    field("height", &CustomPaper::Height))
LARKSPIRE_RECORD(Printrate,
    field("unit", &Printrate::Unit),
    field("rate", &Printrate::Rate))
LARKSPIRE_RECORD(Capabilities,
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
LARKSPIRE_RECORD(PrinterInfo,
    field("osName", &PrinterInfo::OSName),
    field("description", &PrinterInfo::Description),
    field("isDefault", &PrinterInfo::IsDefault),
    field("state", &PrinterInfo::State),
    field("stateDetail", &PrinterInfo::StateDetail),
    field("capabilities", &PrinterInfo::Capabilities))
LARKSPIRE_RECORD(LedgerJob,
    field("jobId", &LedgerJob::JobID),
    field("state", &LedgerJob::State),
    field("message", &LedgerJob::Message, kOmit))
LARKSPIRE_RECORD(Hello,
    field("protocol", &Hello::Protocol),
    field("agentVersion", &Hello::AgentVersion),
    field("os", &Hello::OS),
    field("osVersion", &Hello::OSVersion),
    field("arch", &Hello::Arch),
    field("hostname", &Hello::Hostname),
    field("hardwareId", &Hello::HardwareID),
    field("printers", &Hello::Printers),
    field("jobs", &Hello::Jobs))
LARKSPIRE_RECORD(Printers,
    field("upsert", &Printers::Upsert),
    field("removed", &Printers::Removed))
LARKSPIRE_RECORD(PrinterUpdate,
    field("osName", &PrinterUpdate::OSName),
    field("displayName", &PrinterUpdate::DisplayName, kOmit),
    field("enabled", &PrinterUpdate::Enabled, kOmit),
    field("remarks", &PrinterUpdate::Remarks, kOmit),
    field("defaultOptions", &PrinterUpdate::DefaultOptions, kOmit),
    field("customPapers", &PrinterUpdate::CustomPapers, kOmit))
LARKSPIRE_RECORD(JobAck,
    field("jobId", &JobAck::JobID))
LARKSPIRE_RECORD(JobState,
    field("jobId", &JobState::JobID),
    field("state", &JobState::State),
    field("message", &JobState::Message, kOmit),
    field("osJobId", &JobState::OSJobID, kOmit))
LARKSPIRE_RECORD(TokenRotated,
    field("tokenId", &TokenRotated::TokenID))
LARKSPIRE_RECORD(Ping)
LARKSPIRE_RECORD(HelloOK,
    field("computerId", &HelloOK::ComputerID),
    field("organizationName", &HelloOK::OrganizationName),
    field("serverTime", &HelloOK::ServerTime),
    field("heartbeatSeconds", &HelloOK::HeartbeatSeconds))
LARKSPIRE_RECORD(JobDispatch,
    field("jobId", &JobDispatch::JobID),
    field("printerOsName", &JobDispatch::PrinterOSName),
    field("title", &JobDispatch::Title),
    field("contentType", &JobDispatch::ContentType),
    field("url", &JobDispatch::URL),
    field("sha256", &JobDispatch::Sha256),
    field("size", &JobDispatch::Size),
    field("options", &JobDispatch::Options),
    field("qty", &JobDispatch::Qty))
LARKSPIRE_RECORD(JobCancel,
    field("jobId", &JobCancel::JobID))
LARKSPIRE_RECORD(PrinterSetting,
    field("osName", &PrinterSetting::OSName),
    field("enabled", &PrinterSetting::Enabled),
    field("displayName", &PrinterSetting::DisplayName),
    field("defaultOptions", &PrinterSetting::DefaultOptions),
    field("customPapers", &PrinterSetting::CustomPapers),
    field("remarks", &PrinterSetting::Remarks))
LARKSPIRE_RECORD(PrinterConfig,
    field("printers", &PrinterConfig::Printers))
LARKSPIRE_RECORD(TokenRotate,
    field("tokenId", &TokenRotate::TokenID),
    field("token", &TokenRotate::Token))
LARKSPIRE_RECORD(AgentUpdate,
    field("version", &AgentUpdate::Version),
    field("manifestUrl", &AgentUpdate::ManifestURL),
    field("force", &AgentUpdate::Force))
LARKSPIRE_RECORD(Kick,
    field("reason", &Kick::Reason))
// clang-format on

#undef LARKSPIRE_RECORD

namespace {

// Runs f, turning the module's own and the JSON library's exceptions into an Error.
template <class F>
auto guarded(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const JSONError& e) {
    return Error::New(e.message);
  } catch (const nlohmann::json::exception& e) {
    // what() is "[json.exception.parse_error.101] parse error at line 1, ..."
    std::string_view text = e.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos)
      text.remove_prefix(end + 2);
    return Error::New(Str("json: ", text));
  }
}

}  // namespace
}  // namespace detail

void Normalize(Capabilities& caps) {
  if (caps.Nup.empty()) caps.Nup = {1};
  if (caps.Copies < 1) caps.Copies = 1;
}

template <class T>
Result<nlohmann::ordered_json> ToJSON(const T& record) {
  return detail::guarded([&] { return detail::write(record); });
}

template <class T>
Result<std::string> Marshal(const T& record) {
  return detail::guarded([&] { return JSONText(detail::write(record)); });
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  return detail::guarded([&] { return detail::readRecord<T>(detail::parse(text)); });
}

template <class T>
Result<std::string> Encode(std::string_view type, const T& payload) {
  const std::string id = NewUUIDv7();
  return detail::guarded([&] {
    detail::OutJSON payloadJSON = detail::write(payload);
    detail::OutJSON frame = detail::OutJSON::object();
    detail::append(frame, "t", std::string(type));
    detail::append(frame, "id", id);
    detail::append(frame, "d", std::move(payloadJSON));
    return JSONText(frame);
  });
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  return detail::findKey(object, key);
}

Result<Frame> Decode(std::string_view text) {
  auto frame = detail::guarded([&] {
    const detail::InJSON doc = detail::parse(text);
    Frame out = detail::readRecord<Frame>(doc);
    if (doc.is_object()) {
      if (const detail::InJSON* d = detail::findKey(doc, "d")) out.D = JSONText(*d);
    }
    return out;
  });
  if (frame.ok() && frame->T.empty()) return Error::New("frame has no type");
  return frame;
}

template <class T>
Result<T> Data(const Frame& frame) {
  // No "d" at all is not a null payload: there is nothing to read.
  if (frame.D.empty()) return Error::New("frame has no payload");
  return Unmarshal<T>(frame.D);
}

#define LARKSPIRE_PROTOCOL_INSTANTIATE(R)                             \
  template Result<std::string> Encode<R>(std::string_view, const R&); \
  template Result<R> Data<R>(const Frame&);                           \
  template Result<nlohmann::ordered_json> ToJSON<R>(const R&);        \
  template Result<std::string> Marshal<R>(const R&);                  \
  template Result<R> Unmarshal<R>(std::string_view);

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
