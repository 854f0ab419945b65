// The ledger's JSON values: keys in a fixed order, all always present; decoding ignores
// unknown keys and reads a missing or null key as its zero value.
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
