#pragma once
// The one UDP socket of online play. Seats reached through the lobby's relay are
// addressed by a virtual seat address (127.0.0.16 + seat, port 1); datagrams to
// them travel as relay frames over the lobby link.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "online/udp_transport.h"

namespace tbx::online {

inline constexpr uint32_t kVirtualSeatBase = 0x7F000010u;  // 127.0.0.16
inline constexpr uint16_t kVirtualSeatPort = 1;

Endpoint VirtualSeatAddress(int seat);
// The seat 0-3 a virtual seat address stands for, -1 for any other endpoint.
int VirtualSeatOf(const Endpoint& endpoint);

class OnlineGameSocket : public Transport {
 public:
  using RelaySender = std::function<bool(std::vector<uint8_t>&&)>;
  static constexpr size_t kDirectQueueLimit = 64;
  static constexpr size_t kRelayQueueLimit = 256;
  // Datagrams one Receive call reads from the socket at most.
  static constexpr size_t kReadsPerCall = 64;

  OnlineGameSocket() = default;
  ~OnlineGameSocket() override;
  OnlineGameSocket(const OnlineGameSocket&) = delete;
  OnlineGameSocket& operator=(const OnlineGameSocket&) = delete;

  bool Bind(const std::vector<uint16_t>& ports, bool loopback_only);
  bool IsBound();
  uint16_t BoundPort();
  void SetTap(DatagramTap* tap);
  // Runs fn on the inner UDP transport under the socket's lock; fn must not call
  // back into this socket.
  void WithTransport(const std::function<void(Transport&)>& fn);
  void Drain();
  void BeginRelay(uint32_t session, RelaySender sender);
  void SetSeatRoute(int seat, uint8_t route);
  void EndRelay();
  bool AcceptRelayFrame(const uint8_t* data, size_t size);
  std::string LastError();

  bool Send(const Endpoint& to, const uint8_t* data, size_t size) override;
  int Receive(uint8_t* buffer, size_t capacity, Endpoint* from) override;

 private:
  struct QueuedDatagram {
    Endpoint from;
    std::vector<uint8_t> bytes;
  };
  struct RelayedDatagram {
    int32_t seat = 0;
    std::vector<uint8_t> payload;
  };

  std::mutex mutex;
  UdpTransport udp;
  DatagramTap* tap = nullptr;
  std::deque<QueuedDatagram> direct_queue;
  uint32_t relay_session = 0;
  uint8_t routes[4] = {0, 0, 0, 0};
  RelaySender relay_sender;
  uint32_t relay_sequence = 0;
  std::deque<RelayedDatagram> relay_queue;
  std::string last_error;
};

}  // namespace tbx::online
