// A replacement that the power cut ends: replace_crash TARGET BACKUP|- CONTENT_FILE N runs
// the replacement of TARGET with the content of CONTENT_FILE (keeping the old file at
// BACKUP, or none for "-") and ends the process at once, without any cleanup, after the
// Nth file step has returned (exit status 7; 8 when the system had refused to rename over
// the target in one step, so the replacement was moving it aside first). Each step is
// durable when it returns, so ending there is what a power cut after it leaves. Exit
// status 0: the replacement finished within N steps; 1: it failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "update/replace.h"

namespace {

namespace fs = std::filesystem;
using larkspire::Error;
using larkspire::update::FileOps;

class CrashAfter : public FileOps {
 public:
  explicit CrashAfter(int n) : left_(n) {}
  Error writeNew(const fs::path& p, std::string_view c, const fs::path& like) override {
    return step(real().writeNew(p, c, like));
  }
  Error remove(const fs::path& p) override { return step(real().remove(p)); }
  Error link(const fs::path& a, const fs::path& b) override { return step(real().link(a, b)); }
  Error replace(const fs::path& a, const fs::path& b) override {
    Error err = real().replace(a, b);
    refused_ = err.Is(larkspire::update::ErrReplaceRefused());
    return step(std::move(err));
  }
  Error rename(const fs::path& a, const fs::path& b) override { return step(real().rename(a, b)); }

 private:
  static FileOps& real() { return larkspire::update::systemFileOps(); }
  Error step(Error err) {
    if (--left_ == 0) {
      std::fflush(nullptr);
      std::_Exit(refused_ ? 8 : 7);
    }
    return err;
  }
  int left_;
  bool refused_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: replace_crash TARGET BACKUP|- CONTENT_FILE N\n", stderr);
    return 2;
  }
  auto content = larkspire::ReadFile(larkspire::U8Path(argv[3]));
  if (!content) return 2;
  const std::string backup = argv[2];
  CrashAfter ops(std::atoi(argv[4]));
  auto r = larkspire::update::ReplaceExecutable(
      {.target = larkspire::U8Path(argv[1]),
       .content = *content,
       .backup = backup == "-" ? fs::path() : larkspire::U8Path(backup)},
      ops);
  if (r) std::fprintf(stderr, "%s\n", r.err.message().c_str());
  return r ? 1 : 0;
}
