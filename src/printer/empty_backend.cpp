// The backend of platforms without a spooler of their own yet.
#include "base/text.h"
#include "printer/backend.h"
#include "printer/stream_closer.h"

namespace larkspire::printer {

namespace {

// Answers every query as if the machine had no printers: listings and job searches come back
// empty, while lookups, prints and cancels by name or id fail with "not found".
class EmptyBackend : public Backend {
 public:
  Result<protocol::Capabilities> Capabilities(const Context&, const std::string& name) override {
    return Error::New("printer " + Quote(name) + " not found");
  }
  Result<printer::JobStatus> JobStatus(const Context&, int64_t) override {
    // Any id asked about can only be one this backend never spooled, so it is reported completed
    // with no detail instead of failing.
    return printer::JobStatus{kJobCompleted, ""};
  }
  Result<std::vector<Printer>> List(const Context&) override { return std::vector<Printer>{}; }
  Result<int64_t> PrintPDF(const Context&, const PrintRequest& req, const std::string&) override {
    return Error::New("printer " + Quote(req.Printer) + " not found");
  }
  Result<int64_t> PrintRaw(const Context&, const PrintRequest& req, const std::string&) override {
    return Error::New("printer " + Quote(req.Printer) + " not found");
  }
  Result<std::vector<SpoolJob>> FindJobs(const Context&, const std::string&,
                                         const std::string&) override {
    return std::vector<SpoolJob>{};
  }
  Error CancelJob(const Context&, const std::string&, int64_t job_id) override {
    return Error::New(Str("spooler job ", job_id, " not found"));
  }
  Result<std::pair<std::string, std::string>> State(const Context&, const std::string&) override {
    // Any name gets the state "unknown" with empty detail, whereas Capabilities fails for the same
    // name.
    return std::make_pair(std::string("unknown"), std::string());
  }
  // The stream is made by closer_, a member, with ctx and 1 as its arguments.
  ChangeStream Watch(const Context& ctx) override { return closer_.closingStream(ctx, 1); }

 private:
  StreamCloser closer_;
};

}  // namespace

std::unique_ptr<Backend> NewEmptyBackend() { return std::make_unique<EmptyBackend>(); }

}  // namespace larkspire::printer
