// The records exchanged with the service over the agent socket: the frame envelope, its
// type words and every payload. Plain values only; how they map to JSON is in codec.h.
//
// Presence rules are carried by the types: a std::optional is an absent-able value
// (written as null or left out, per record), a std::vector or std::map is never absent
// and is written as [] or {} when empty.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::protocol {

// The protocol version the agent speaks, carried in Hello.
inline constexpr int kProtocolVersion = 1;

// Frame type words, agent to service.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePrinters = "printers";
inline constexpr std::string_view kTypePrinterUpdate = "printer.update";
inline constexpr std::string_view kTypeJobAck = "job.ack";
inline constexpr std::string_view kTypeJobState = "job.state";
inline constexpr std::string_view kTypeTokenRotated = "token.rotated";
// Frame type words, service to agent.
inline constexpr std::string_view kTypeHelloOK = "hello.ok";
inline constexpr std::string_view kTypeJobDispatch = "job.dispatch";
inline constexpr std::string_view kTypeJobCancel = "job.cancel";
inline constexpr std::string_view kTypePrinterConfig = "printer.config";
inline constexpr std::string_view kTypeTokenRotate = "token.rotate";
inline constexpr std::string_view kTypeAgentUpdate = "agent.update";
inline constexpr std::string_view kTypeKick = "kick";

// The envelope of every message. D holds the payload as JSON text until a handler asks
// for its record (Data); it is empty when the frame had no "d" at all, and "null" when
// the payload was null.
struct Frame {
  std::string T;
  std::string ID;
  std::string D;
  bool operator==(const Frame&) const = default;
};

// Options of one print job; an absent option leaves the printer's own default.
struct JobOptions {
  std::optional<int> Copies;
  std::optional<std::string> Paper;
  std::optional<std::string> Duplex;
  std::optional<bool> Color;
  std::optional<std::string> Dpi;
  std::optional<std::string> Bin;
  std::optional<std::string> Media;
  std::optional<bool> Collate;
  std::optional<bool> FitToPage;
  std::optional<int> Rotate;
  std::optional<std::string> Pages;
  std::optional<int> Nup;
  bool operator==(const JobOptions&) const = default;
};

// A custom paper size in tenths of a millimetre.
struct CustomPaper {
  std::string Name;
  int Width = 0;
  int Height = 0;
  bool operator==(const CustomPaper&) const = default;
};

struct Printrate {
  std::string Unit;
  double Rate = 0;
  bool operator==(const Printrate&) const = default;
};

// What a printer's driver offers. Sizes and extents are in tenths of a millimetre.
struct Capabilities {
  // Paper name to [width, height]; either may be unknown.
  std::map<std::string, std::array<std::optional<int>, 2>> Papers;
  std::vector<std::string> Bins;
  std::vector<std::string> Dpis;  // "600x600"
  bool Duplex = false;
  bool Color = false;
  bool Collate = false;
  int Copies = 0;
  // [[min width, min height], [max width, max height]].
  std::optional<std::array<std::array<int, 2>, 2>> Extent;
  std::vector<std::string> Medias;
  std::vector<int> Nup;
  std::optional<protocol::Printrate> Printrate;
  bool SupportsCustomPaperSize = false;
  bool operator==(const Capabilities&) const = default;
};

// Fills the defaults every written Capabilities carries: at least one pages-per-sheet
// value ([1]) and a copy count of at least 1.
void Normalize(Capabilities& caps);

struct PrinterInfo {
  std::string OSName;
  std::string Description;
  bool IsDefault = false;
  std::string State;
  std::string StateDetail;
  protocol::Capabilities Capabilities;
  bool operator==(const PrinterInfo&) const = default;
};

// One recent job state replayed in Hello.
struct LedgerJob {
  std::string JobID;
  std::string State;
  std::string Message;
  bool operator==(const LedgerJob&) const = default;
};

struct Hello {
  int Protocol = 0;
  std::string AgentVersion;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
  std::string Hostname;
  std::optional<std::string> HardwareID;
  std::vector<PrinterInfo> Printers;
  std::vector<LedgerJob> Jobs;
  bool operator==(const Hello&) const = default;
};

struct Printers {
  std::vector<PrinterInfo> Upsert;
  std::vector<std::string> Removed;
  bool operator==(const Printers&) const = default;
};

// Only the settings that changed are present.
struct PrinterUpdate {
  std::string OSName;
  std::optional<std::string> DisplayName;
  std::optional<bool> Enabled;
  std::optional<std::string> Remarks;
  std::optional<JobOptions> DefaultOptions;
  std::optional<std::vector<CustomPaper>> CustomPapers;
  bool operator==(const PrinterUpdate&) const = default;
};

struct JobAck {
  std::string JobID;
  bool operator==(const JobAck&) const = default;
};

struct JobState {
  std::string JobID;
  std::string State;
  std::string Message;
  int64_t OSJobID = 0;
  bool operator==(const JobState&) const = default;
};

struct TokenRotated {
  std::string TokenID;
  bool operator==(const TokenRotated&) const = default;
};

struct Ping {
  bool operator==(const Ping&) const = default;
};

struct HelloOK {
  std::string ComputerID;
  std::string OrganizationName;
  std::string ServerTime;
  int HeartbeatSeconds = 0;
  bool operator==(const HelloOK&) const = default;
};

struct JobDispatch {
  std::string JobID;
  std::string PrinterOSName;
  std::string Title;
  std::string ContentType;
  std::string URL;
  std::string Sha256;
  int64_t Size = 0;
  JobOptions Options;
  int Qty = 0;
  bool operator==(const JobDispatch&) const = default;
};

struct JobCancel {
  std::string JobID;
  bool operator==(const JobCancel&) const = default;
};

// The service's settings of one printer.
struct PrinterSetting {
  std::string OSName;
  bool Enabled = false;
  std::optional<std::string> DisplayName;
  JobOptions DefaultOptions;
  std::optional<std::vector<CustomPaper>> CustomPapers;
  std::optional<std::string> Remarks;
  bool operator==(const PrinterSetting&) const = default;
};

// Always the complete set; it replaces the previous one.
struct PrinterConfig {
  std::vector<PrinterSetting> Printers;
  bool operator==(const PrinterConfig&) const = default;
};

struct TokenRotate {
  std::string TokenID;
  std::string Token;
  bool operator==(const TokenRotate&) const = default;
};

struct AgentUpdate {
  std::string Version;
  std::string ManifestURL;
  bool Force = false;
  bool operator==(const AgentUpdate&) const = default;
};

struct Kick {
  std::string Reason;
  bool operator==(const Kick&) const = default;
};

}  // namespace larkspire::protocol
