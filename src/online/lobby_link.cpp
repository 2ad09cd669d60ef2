/*
 * Runs one WebSocket to the lobby on two threads: a detached writer connects, sends queued
 * messages and pings and watches for silence, while a reader it starts turns received messages
 * into events. Both meet the owner in Shared, whose mutex guards the queues, the socket pointer
 * and the closing flag. A link that connects yields Opened, then messages, then Closed, but one
 * that ends because the owner closed it reports no Closed. Shared is held by shared_ptr, so the
 * threads can finish after the LobbyLink is gone.
 */
#include "online/lobby_link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "online/websocket_client.h"
#include "rex/signal_stack.h"

namespace tbx::online {
namespace {

constexpr uint32_t kConnectTimeoutMs = 8000;
// Bounds how late the writer notices a due ping, a timeout or a wake it missed while the lock was
// released.
constexpr auto kWriterWake = std::chrono::milliseconds(250);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

struct OutgoingMessage {
  std::string bytes;
  bool binary = false;
};

struct Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<OutgoingMessage> outgoing;
  // Equals the number of binary entries in outgoing; both change under the same lock.
  size_t queued_binary = 0;
  std::deque<ChannelEvent> events;
  std::shared_ptr<WebSocket> socket;
  bool closing = false;

  void PushEvent(ChannelEventKind kind, std::string text) {
    std::lock_guard lock(mutex);
    events.push_back({kind, std::move(text)});
  }
};

void LobbyReadLoop(Shared& shared, WebSocket& socket, std::atomic<int64_t>& last_receive_ms,
                   std::atomic<bool>& running) {
  rex::EnsureSignalStack();
  std::string message;
  bool binary = false;
  while (socket.Receive(message, binary)) {
    // Noted before the message is sorted, so a pong, which produces no event, still holds off the
    // silence limit.
    last_receive_ms = NowMs();
    if (binary) {
      shared.PushEvent(ChannelEventKind::Binary, std::move(message));
    } else if (message != "pong") {
      shared.PushEvent(ChannelEventKind::Text, std::move(message));
    }
  }
  running = false;
  shared.wake.notify_all();
}

void RunLobbyLink(std::shared_ptr<Shared> shared, std::string address) {
  rex::EnsureSignalStack();
  std::string error;
  std::shared_ptr<WebSocket> socket = ConnectWebSocket(address, kConnectTimeoutMs, &error);
  {
    std::lock_guard lock(shared->mutex);
    if (!socket) {
      if (!shared->closing) shared->events.push_back({ChannelEventKind::Closed, error.empty() ? "unreachable" : error});
      return;
    }
    if (shared->closing) {
      socket->Close();
      return;
    }
    // Published under the same lock that checked closing, so Close either finds the socket or is
    // noticed above.
    shared->socket = socket;
    shared->events.push_back({ChannelEventKind::Opened, {}});
  }

  std::atomic<bool> running{true};
  std::atomic<int64_t> last_receive_ms{NowMs()};
  std::thread reader;
  try {
    reader =
        std::thread(LobbyReadLoop, std::ref(*shared), std::ref(*socket), std::ref(last_receive_ms), std::ref(running));
  } catch (...) {
    // Without a reader the link cannot work: it ends at once as closed, its
    // socket shut, like a link whose reader failed.
    running = false;
  }
  std::string reason = "closed";
  int64_t last_ping_ms = NowMs();

  std::unique_lock lock(shared->mutex);
  while (!shared->closing && running) {
    while (!shared->outgoing.empty()) {
      OutgoingMessage m = std::move(shared->outgoing.front());
      shared->outgoing.pop_front();
      if (m.binary) --shared->queued_binary;
      // Sending happens without the lock, so a slow write does not block Poll or the queueing
      // calls.
      lock.unlock();
      bool sent = m.binary ? socket->SendBinary(reinterpret_cast<const uint8_t*>(m.bytes.data()), m.bytes.size())
                           : socket->SendText(m.bytes);
      lock.lock();
      if (!sent) break;  // that message is dropped; the link goes on
    }
    int64_t now = NowMs();
    if (now - last_ping_ms >= kLobbyPingIntervalMs) {
      lock.unlock();
      socket->SendText("ping");
      lock.lock();
      last_ping_ms = now;
    }
    if (now - last_receive_ms >= kLobbySilenceLimitMs) {
      reason = "timeout";
      break;
    }
    shared->wake.wait_for(lock, kWriterWake);
  }
  bool closed_by_owner = shared->closing;
  // SendBinary refuses from here on, since it needs a socket.
  shared->socket.reset();
  lock.unlock();

  // The reader uses this function's locals, so it must be joined before they go; closing the
  // socket first lets its Receive return.
  socket->Close();
  if (reader.joinable()) reader.join();
  // Pushed after the join, so Closed comes behind the reader's last message.
  if (!closed_by_owner) shared->PushEvent(ChannelEventKind::Closed, reason);
}

class LobbyLink final : public LobbyChannel {
 public:
  explicit LobbyLink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~LobbyLink() override { Close(); }

  bool Poll(ChannelEvent& event) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->events.empty()) return false;
    event.kind = shared_->events.front().kind;
    event.text = std::move(shared_->events.front().text);
    shared_->events.pop_front();
    return true;
  }

  void SendText(const std::string& text) override {
    std::lock_guard lock(shared_->mutex);
    shared_->outgoing.push_back({text, false});
    shared_->wake.notify_all();
  }

  bool SendBinary(std::vector<uint8_t> bytes) override {
    std::lock_guard lock(shared_->mutex);
    // Unlike text, which waits for the connection, binary is refused until the socket is up and
    // while 512 binary messages are queued.
    if (shared_->closing || !shared_->socket || shared_->queued_binary >= kLobbyBinaryQueueLimit) return false;
    shared_->outgoing.push_back({std::string(bytes.begin(), bytes.end()), true});
    ++shared_->queued_binary;
    shared_->wake.notify_all();
    return true;
  }

  void Close() override {
    std::shared_ptr<WebSocket> socket;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closing = true;
      socket = shared_->socket;
    }
    shared_->wake.notify_all();
    if (socket) socket->Close();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<LobbyChannel> OpenLobbyLink(const std::string& address) {
  auto shared = std::make_shared<Shared>();
  std::thread(RunLobbyLink, shared, address).detach();
  return std::make_unique<LobbyLink>(std::move(shared));
}

}  // namespace tbx::online
