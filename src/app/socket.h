// The socket client as the agent core sees it: run it, ask whether it is up, drop what is
// queued, and queue frames without waiting. The job runner reports through the same
// queue, so the contract is also the runner's Sender.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "jobs/runner.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "ws/client.h"

namespace larkspire::app {

class Socket : public jobs::Sender {
 public:
  // True while a connection is up and its hello has been written.
  virtual bool Connected() const = 0;
  // Discards every queued frame.
  virtual void Drain() = 0;
  // Connects and reconnects with `handler` until ctx ends or the token is refused.
  virtual Error Run(const Context& ctx, ws::Handler& handler) = 0;
  // Queues an encoded frame without waiting.
  virtual Error SendFrame(std::string type, std::string frame) = 0;

  template <class T>
  Error Send(std::string_view type, const T& record) {
    auto frame = protocol::Encode(type, record);
    if (!frame) return frame.error();
    return SendFrame(std::string(type), std::move(*frame));
  }

  Error SendAck(const protocol::JobAck& ack) final { return Send(protocol::kTypeJobAck, ack); }
  Error SendState(const protocol::JobState& state) final {
    return Send(protocol::kTypeJobState, state);
  }
};

// The real socket client behind the contract.
std::unique_ptr<Socket> NewSocket(ws::ClientOptions options);

}  // namespace larkspire::app
