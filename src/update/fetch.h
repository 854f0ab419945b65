// The one GET of the update: a whole (small) body into memory with a size limit, for
// manifests, signature files and executables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netx/http.h"

namespace larkspire::update {

// The body of one GET of `url`, at most `limit` bytes. A transport error comes back as
// the client gave it; any status but 200 is "GET %s: %s" (the URL and the status line,
// "404 Not Found"); a longer body is "GET %s: more than %d bytes", which Is
// larkspire::fetch::ErrTooLarge().
Result<std::string> fetch(const Context& ctx, const netx::Client& http, const std::string& url,
                          int64_t limit);

}  // namespace larkspire::update
