#include "printer/cups/job_list.h"

#include <cups/cups.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "printer/cups/ipp.h"

namespace larkspire::printer::cups {
namespace {

// CUPS answers at most this many jobs when it has to read them back.
constexpr size_t kReadBackPage = 500;

// Get-Jobs for this user's jobs on the printer, from first_id on. CUPS answers from
// what it holds in memory as long as every requested attribute is in its summary of a
// job; one more attribute makes it read each job back from its files, names included.
Result<std::vector<ListedJob>> getJobs(const std::string& printer, bool read_back, int first_id) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  const std::string uri = printerURI(printer);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // Only this user's jobs: another user's job cannot pass for one the agent printed.
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  if (first_id > 1) {
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", first_id);
  }
  static const char* const kRequested[] = {"job-id", "job-name", "job-state", "number-of-documents",
                                           "job-uuid"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                read_back ? 5 : 4, nullptr, kRequested);
  auto response = doRequest(request, Str("jobs of ", Quote(printer)));
  if (!response) return response.error();

  std::vector<ListedJob> jobs;
  // The answer holds one group of attributes per job, separated by group tags.
  ListedJob job;
  auto add = [&] {
    if (job.ID > 0) jobs.push_back(std::move(job));
    job = {};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response->get()); a;
       a = ippNextAttribute(response->get())) {
    if (ippGetGroupTag(a) != IPP_TAG_JOB) {
      add();
      continue;
    }
    const std::string_view attr = ippGetName(a) ? ippGetName(a) : "";
    if (attr == "job-id") job.ID = ippGetInteger(a, 0);
    if (attr == "job-state") job.State = ippGetInteger(a, 0);
    if (attr == "number-of-documents") job.Documents = ippGetInteger(a, 0);
    if (attr == "job-name" && ippGetString(a, 0, nullptr)) job.Name = ippGetString(a, 0, nullptr);
  }
  add();
  std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return jobs;
}

}  // namespace

Result<std::vector<ListedJob>> listJobs(const Context& ctx, const std::string& printer) {
  auto jobs = getJobs(printer, false, 0);
  if (!jobs) return jobs.error();
  std::map<int, ListedJob*> nameless;
  for (ListedJob& job : *jobs) {
    if (!job.Name) nameless.emplace(job.ID, &job);
  }
  // Read back only from the oldest job without a name, a page at a time: CUPS reads
  // each job of the page from disk.
  int next = nameless.empty() ? 0 : nameless.begin()->first;
  while (!nameless.empty() && next <= nameless.rbegin()->first) {
    if (ctx.Done()) return ctx.Err();
    auto page = getJobs(printer, true, next);
    if (!page) return page.error();
    for (ListedJob& job : *page) {
      auto it = nameless.find(job.ID);
      if (it != nameless.end() && job.Name) it->second->Name = std::move(job.Name);
    }
    if (page->size() < kReadBackPage || page->back().ID < next) break;
    next = page->back().ID + 1;
  }
  return jobs;
}

}  // namespace larkspire::printer::cups
