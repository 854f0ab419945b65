/*
 * Combines several change notifiers into one that, at each Open, tries them in construction order
 * and forwards Wait and Close to the first that opened. The factories run once, in the
 * constructor, so each choice keeps its notifier across reopenings. open_ borrows a pointer into
 * choices_ and is null while none is open.
 */
#include "printer/notify.h"

#include <string>

namespace larkspire::printer {
namespace {

class FirstOfNotifier : public ChangeNotifier {
 public:
  explicit FirstOfNotifier(std::vector<NotifierFactory> choices) {
    for (auto& make : choices) {
      // Empty factories and factories returning null are dropped.
      if (auto n = make ? make() : nullptr) choices_.push_back(std::move(n));
    }
  }

  Error Open(const Context& ctx) override {
    Close();
    std::string why;
    Error last = Error::New("no way of being told of printer changes");
    for (auto& choice : choices_) {
      Error err = choice->Open(ctx);
      if (!err) {
        open_ = choice.get();
        return {};
      }
      why += (why.empty() ? "" : "; ") + err.message();
      last = err;
      if (ctx.Done()) break;
    }
    // With no choices the fixed error is returned; otherwise the last failure is wrapped with all
    // messages joined, e.g. "a; b".
    return why.empty() ? last : last.WrapAs(why);
  }

  Result<bool> Wait(const Context& ctx, Duration limit) override {
    if (!open_) return Error::New("printer change notifications are not open");
    return open_->Wait(ctx, limit);
  }

  void Close() override {
    if (open_) std::exchange(open_, nullptr)->Close();
  }

 private:
  std::vector<std::unique_ptr<ChangeNotifier>> choices_;
  ChangeNotifier* open_ = nullptr;
};

}  // namespace

std::unique_ptr<ChangeNotifier> FirstOf(std::vector<NotifierFactory> choices) {
  return std::make_unique<FirstOfNotifier>(std::move(choices));
}

}  // namespace larkspire::printer
