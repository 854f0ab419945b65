#include "store/codec.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace larkspire::store {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<json> parseObject(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("not valid JSON");
  if (!j.is_object()) return Error::New("not a JSON object");
  return j;
}

// Reads an optional string field; a missing or null key leaves `out` empty.
Error readString(const json& obj, const char* key, std::string* out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Error::New(Str(key, ": not a string"));
  *out = it->get<std::string>();
  return {};
}

Error readInt64(const json& obj, const char* key, int64_t* out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::New(Str(key, ": out of range"));
    }
    *out = static_cast<int64_t>(v);
    return {};
  }
  if (!it->is_number_integer()) return Error::New(Str(key, ": not an integer"));
  *out = it->get<int64_t>();
  return {};
}

Error readTime(const json& obj, const char* key, SystemTime* out) {
  std::string text;
  if (Error err = readString(obj, key, &text); err || text.empty()) return err;
  auto t = ParseRFC3339(text);
  if (!t) return t.error().Wrap(key);
  *out = *t;
  return {};
}

}  // namespace

std::string encodeCredentials(const Credentials& creds) {
  ordered_json j;
  j["computerId"] = creds.ComputerID;
  j["agentToken"] = creds.AgentToken;
  j["organizationName"] = creds.OrganizationName;
  return JSONText(j);
}

Result<Credentials> decodeCredentials(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return j.error().Wrap("decode credentials");
  Credentials c;
  Error err = readString(*j, "computerId", &c.ComputerID);
  if (!err) err = readString(*j, "agentToken", &c.AgentToken);
  if (!err) err = readString(*j, "organizationName", &c.OrganizationName);
  if (err) return err.Wrap("decode credentials");
  return c;
}

std::string encodeJob(const JobEntry& entry) {
  ordered_json j;
  j["jobId"] = entry.JobID;
  j["printerOsName"] = entry.PrinterOSName;
  j["osJobId"] = entry.OSJobID;
  j["state"] = entry.State;
  j["message"] = entry.Message;
  j["updatedAt"] = FormatRFC3339UTC(entry.UpdatedAt);
  j["copies"] = entry.Copies;
  return JSONText(j);
}

Result<JobEntry> decodeJob(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return j.error().Wrap("decode job");
  JobEntry e;
  Error err = readString(*j, "jobId", &e.JobID);
  if (!err) err = readString(*j, "printerOsName", &e.PrinterOSName);
  if (!err) err = readInt64(*j, "osJobId", &e.OSJobID);
  if (!err) err = readString(*j, "state", &e.State);
  if (!err) err = readString(*j, "message", &e.Message);
  if (!err) err = readTime(*j, "updatedAt", &e.UpdatedAt);
  if (!err) err = readInt64(*j, "copies", &e.Copies);
  if (err) return err.Wrap("decode job");
  return e;
}

}  // namespace larkspire::store
