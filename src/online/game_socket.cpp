/*
 * Carries game datagrams over two paths behind one Transport: directly by UDP, or wrapped in relay
 * frames and handed to a sender callback when the target is a virtual seat address. Incoming relay
 * frames and datagrams set aside by Drain wait in two queues, which Receive empties before it
 * reads the socket itself. The tap sees each direct datagram first and may consume it. One
 * non-recursive mutex guards all state, so the tap, the relay sender and WithTransport callbacks,
 * which run under it, must not call back into this socket.
 */
#include "online/game_socket.h"

#include <algorithm>
#include <cstring>

#include "online/protocol/relay_frame.h"

namespace tbx::online {

Endpoint VirtualSeatAddress(int seat) { return Endpoint{kVirtualSeatBase + uint32_t(seat), kVirtualSeatPort}; }

// The port must match as well as the address: base + 2 with port 1 gives seat 2, base + 4 gives
// -1.
int VirtualSeatOf(const Endpoint& e) {
  if (e.port != kVirtualSeatPort || e.address < kVirtualSeatBase || e.address > kVirtualSeatBase + 3) return -1;
  return int(e.address - kVirtualSeatBase);
}

OnlineGameSocket::~OnlineGameSocket() {
  std::lock_guard lock(mutex);
  udp.Close();
}

// Takes the first port that opens; an already open socket counts as success, whatever ports are
// asked for.
bool OnlineGameSocket::Bind(const std::vector<uint16_t>& ports, bool loopback_only) {
  std::lock_guard lock(mutex);
  if (udp.IsOpen()) return true;
  for (uint16_t p : ports) {
    if (udp.Open(p, loopback_only)) return true;
  }
  return false;
}

bool OnlineGameSocket::IsBound() {
  std::lock_guard lock(mutex);
  return udp.IsOpen();
}

uint16_t OnlineGameSocket::BoundPort() {
  std::lock_guard lock(mutex);
  return udp.Port();
}

void OnlineGameSocket::SetTap(DatagramTap* new_tap) {
  std::lock_guard lock(mutex);
  tap = new_tap;
}

void OnlineGameSocket::WithTransport(const std::function<void(Transport&)>& fn) {
  std::lock_guard lock(mutex);
  fn(udp);  // an empty fn throws std::bad_function_call
}

void OnlineGameSocket::Drain() {
  std::lock_guard lock(mutex);
  uint8_t buffer[2048];
  while (udp.IsOpen()) {
    Endpoint from;
    int got = udp.Receive(buffer, sizeof buffer, &from);
    if (got <= 0) break;
    if (tap && tap->OnDatagram(from, buffer, size_t(got), udp)) continue;
    // A full queue gives up its oldest datagram, so the newest 64 are kept.
    if (direct_queue.size() >= kDirectQueueLimit) direct_queue.pop_front();
    direct_queue.push_back({from, std::vector<uint8_t>(buffer, buffer + got)});
  }
}

void OnlineGameSocket::BeginRelay(uint32_t session, RelaySender sender) {
  std::lock_guard lock(mutex);
  relay_session = session;
  // Routes start at 0, so Send refuses each seat until SetSeatRoute gives it 1.
  std::fill(std::begin(routes), std::end(routes), 0);
  relay_sender = std::move(sender);
  relay_sequence = 0;
  relay_queue.clear();
  last_error.clear();
}

void OnlineGameSocket::SetSeatRoute(int seat, uint8_t route) {
  std::lock_guard lock(mutex);
  if (seat < 0 || seat > 3 || relay_session == 0) return;
  routes[seat] = route;
}

void OnlineGameSocket::EndRelay() {
  RelaySender old;
  {
    std::lock_guard lock(mutex);
    relay_session = 0;
    std::fill(std::begin(routes), std::end(routes), 0);
    // The sender is moved out and destroyed after the lock is released, so that whatever its
    // captures do on destruction cannot deadlock on this mutex.
    old = std::move(relay_sender);
    relay_sender = nullptr;
    relay_queue.clear();
    last_error.clear();
  }
}

bool OnlineGameSocket::AcceptRelayFrame(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex);
  auto frame = ParseRelayFrame(data, size, nullptr);
  // Session 0 means that no relay is running, so even a frame that carries session 0 is refused.
  if (!frame || relay_session == 0 || frame->session != relay_session || frame->seat > 3 || !last_error.empty()) {
    return false;
  }
  if (relay_queue.size() >= kRelayQueueLimit) relay_queue.pop_front();
  relay_queue.push_back({frame->seat, std::move(frame->payload)});
  return true;
}

std::string OnlineGameSocket::LastError() {
  std::lock_guard lock(mutex);
  return last_error;
}

bool OnlineGameSocket::Send(const Endpoint& to, const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex);
  int seat = VirtualSeatOf(to);
  if (seat >= 0) {
    if (routes[seat] != 1 || !last_error.empty() || !relay_sender) return false;
    ++relay_sequence;  // a refused size uses up its number too
    if (size == 0 || size > kRelayMaxPayload) return false;
    std::vector<uint8_t> frame = BuildRelayFrame(relay_session, relay_sequence, uint8_t(seat), data, size);
    if (relay_sender(std::move(frame))) return true;
    // The error sticks: later relay sends and incoming frames are refused until BeginRelay or
    // EndRelay clears it.
    last_error = "send_refused";
    return false;
  }
  if (size == 0 || !udp.IsOpen()) return false;
  return udp.Send(to, data, size);
}

int OnlineGameSocket::Receive(uint8_t* buffer, size_t capacity, Endpoint* from) {
  std::lock_guard lock(mutex);
  if (!relay_queue.empty()) {
    RelayedDatagram d = std::move(relay_queue.front());
    relay_queue.pop_front();
    // A payload longer than the caller's buffer is cut to capacity, and the rest is lost.
    size_t n = std::min(d.payload.size(), capacity);
    if (n) std::memcpy(buffer, d.payload.data(), n);
    if (from) *from = VirtualSeatAddress(d.seat);
    return int(n);
  }
  if (!direct_queue.empty()) {
    QueuedDatagram d = std::move(direct_queue.front());
    direct_queue.pop_front();
    size_t n = std::min(d.bytes.size(), capacity);
    if (n) std::memcpy(buffer, d.bytes.data(), n);
    if (from) *from = d.from;
    return int(n);
  }
  if (capacity == 0) return 0;
  // What the tap consumes counts too, so a flood of its datagrams cannot hold
  // the caller's thread: the rest waits for the next call.
  for (size_t reads = 0; reads < kReadsPerCall && udp.IsOpen(); ++reads) {
    Endpoint sender;
    int got = udp.Receive(buffer, capacity, &sender);
    if (got <= 0) return 0;
    if (from) *from = sender;
    if (tap && tap->OnDatagram(sender, buffer, size_t(got), udp)) continue;
    return got;
  }
  return 0;
}

}  // namespace tbx::online
