/*
 * Backs the Socket contract with a ws::Client. ClientSocket owns one client built from the given
 * options and forwards every call to it unchanged, and NewSocket is how callers get one.
 */
#include "app/socket.h"

namespace larkspire::app {

namespace {

class ClientSocket final : public Socket {
 public:
  explicit ClientSocket(ws::ClientOptions options) : client_(std::move(options)) {}
  bool Connected() const override { return client_.Connected(); }
  void Drain() override { client_.Drain(); }
  Error Run(const Context& ctx, ws::Handler& handler) override { return client_.Run(ctx, handler); }
  Error SendFrame(std::string type, std::string frame) override {
    return client_.SendFrame(std::move(type), std::move(frame));
  }

 private:
  ws::Client client_;
};

}  // namespace

std::unique_ptr<Socket> NewSocket(ws::ClientOptions options) {
  return std::make_unique<ClientSocket>(std::move(options));
}

}  // namespace larkspire::app
