#pragma once
// The online service's line to the lobby service: one WebSocket run by threads
// of its own. The owner only queues messages and polls events.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tbx::online {

enum class ChannelEventKind { Opened, Text, Binary, Closed };

struct ChannelEvent {
  ChannelEventKind kind = ChannelEventKind::Opened;  // Closed: text holds the reason
  std::string text;
};

class LobbyChannel {
 public:
  virtual ~LobbyChannel() = default;
  virtual bool Poll(ChannelEvent& event) = 0;
  virtual void SendText(const std::string& text) = 0;
  virtual bool SendBinary(std::vector<uint8_t> bytes) = 0;
  virtual void Close() = 0;
};

inline constexpr int64_t kLobbyPingIntervalMs = 20000;
inline constexpr int64_t kLobbySilenceLimitMs = 45001;
inline constexpr size_t kLobbyBinaryQueueLimit = 512;

// Never null; throws the system's error when the thread cannot be started.
std::unique_ptr<LobbyChannel> OpenLobbyLink(const std::string& address);

}  // namespace tbx::online
