#include "store/codec.h"

#include "base/json_record.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace larkspire::store {

LARKSPIRE_JSON_RECORD(Credentials, field("computerId", &Credentials::ComputerID),
                      field("agentToken", &Credentials::AgentToken),
                      field("organizationName", &Credentials::OrganizationName))

namespace {

// A job row as stored: JobEntry with its time as RFC 3339 text.
struct JobRow {
  std::string JobID;
  std::string PrinterOSName;
  int64_t OSJobID = 0;
  std::string State;
  std::string Message;
  std::string UpdatedAt;
  int64_t Copies = 0;
  std::vector<int64_t> OSJobIDs;
  std::string HandedTo;
  std::string Title;
};

LARKSPIRE_JSON_RECORD(JobRow, field("jobId", &JobRow::JobID),
                      field("printerOsName", &JobRow::PrinterOSName),
                      field("osJobId", &JobRow::OSJobID), field("state", &JobRow::State),
                      field("message", &JobRow::Message), field("updatedAt", &JobRow::UpdatedAt),
                      field("copies", &JobRow::Copies), field("osJobIds", &JobRow::OSJobIDs),
                      field("handedTo", &JobRow::HandedTo),
                      field("title", &JobRow::Title, jsonrec::Rule::kOmitEmpty))

// Messages name the key and the type wanted, never the value: a row may hold the agent
// token, and the parser's own messages quote what they read.
template <class T>
Result<T> decode(std::string_view text) {
  auto doc = jsonrec::Parse(text);
  if (!doc) return Error::New("not valid JSON");
  if (!doc->is_object()) return Error::New("not a JSON object");
  auto read = jsonrec::Read<T>(*doc);
  if (read.mismatch) return Error::New(Str(read.mismatch->Path(), ": want ", read.mismatch->want));
  return std::move(read.value);
}

// The ledger's records hold no floating-point field, the only kind writing can refuse.
template <class T>
std::string encode(const T& record) {
  auto text = jsonrec::Text(record);
  return text ? *text : std::string();
}

}  // namespace

std::string encodeCredentials(const Credentials& creds) { return encode(creds); }

Result<Credentials> decodeCredentials(std::string_view text) {
  auto creds = decode<Credentials>(text);
  if (!creds) return creds.error().Wrap("decode credentials");
  return creds;
}

std::string encodeJob(const JobEntry& entry) {
  return encode(JobRow{entry.JobID, entry.PrinterOSName, entry.OSJobID, entry.State, entry.Message,
                       FormatRFC3339UTC(entry.UpdatedAt), entry.Copies, entry.OSJobIDs,
                       entry.HandedTo, entry.Title});
}

Result<JobEntry> decodeJob(std::string_view text) {
  auto row = decode<JobRow>(text);
  if (!row) return row.error().Wrap("decode job");
  JobEntry e{row->JobID, row->PrinterOSName, row->OSJobID,  row->State,    row->Message,
             {},         row->Copies,        row->OSJobIDs, row->HandedTo, row->Title};
  if (!row->UpdatedAt.empty()) {
    auto t = ParseRFC3339(row->UpdatedAt);
    if (!t) return t.error().Wrap("updatedAt").Wrap("decode job");
    e.UpdatedAt = *t;
  }
  return e;
}

}  // namespace larkspire::store
