// The ledger's JSON values: keys in a fixed order, all always present. Decoding follows
// base/json_record.h: keys in any letter case, unknown keys ignored, a missing or null key
// read as its zero value, bytes that are not UTF-8 read as U+FFFD; a wrong type fails
// with the key and the type wanted ("osJobId: want integer").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace larkspire::store {

// {"computerId":..,"agentToken":..,"organizationName":..}
std::string encodeCredentials(const Credentials& creds);
// Errors never quote the input: it may hold the agent token.
Result<Credentials> decodeCredentials(std::string_view text);

// {"jobId":..,"printerOsName":..,"osJobId":..,"state":..,"message":..,"updatedAt":..,"copies":..}
// with updatedAt in UTC. Bytes that are not UTF-8 become U+FFFD, so a job's state is
// never refused over its message text.
std::string encodeJob(const JobEntry& entry);
Result<JobEntry> decodeJob(std::string_view text);

}  // namespace larkspire::store
