/*
 * Wraps a non-blocking IPv4 UDP socket and holds the address helpers that the online code shares.
 * Addresses and ports are in host byte order throughout; MakeSockaddr and the receiving side
 * convert at the system calls. UdpTransport must be opened before Send or Receive do anything, and
 * a failed Open leaves it closed. Among the address helpers, 0 serves as the answer for failure or
 * no address.
 */
#include "online/udp_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tbx::online {
sockaddr_in MakeSockaddr(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

namespace {

// The local address the routing picks for 192.0.2.1:9; connecting a UDP socket
// only selects a route, nothing is sent.
uint32_t RouteSourceAddress() {
  // This socket exists only for the route lookup. Zero is returned when no route is found or a
  // call fails.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return 0;
  sockaddr_in target = MakeSockaddr(0xC0000201u, 9);
  uint32_t result = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // After connect the kernel has filled in the source address it would use toward the target.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      result = ntohl(local.sin_addr.s_addr);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

UdpTransport::~UdpTransport() { Close(); }

bool UdpTransport::Open(uint16_t wanted_port, bool loopback_only) {
  // The old socket goes first, so reopening on the same port does not collide with itself.
  if (open) Close();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return false;
  // Address 0 binds to all interfaces, and wanted port 0 lets the kernel choose a free one.
  sockaddr_in sa = MakeSockaddr(loopback_only ? 0x7F000001u : 0, wanted_port);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    ::close(fd);
    return false;
  }
  // An unconnected UDP socket on Linux reports no ICMP port-unreachable as a
  // receive error, so nothing needs switching off here.
  socket = fd;
  open = true;
  // Read back from the socket, so Port() gives the real number even when 0 was asked for.
  port = ntohs(bound.sin_port);
  return true;
}

void UdpTransport::Close() {
  if (!open) return;
  ::close(socket);
  socket = -1;
  open = false;
  port = 0;
}

bool UdpTransport::Send(const Endpoint& to, const uint8_t* data, size_t size) {
  if (size == 0 || !open) return false;
  sockaddr_in sa = MakeSockaddr(to.address, to.port);
  ssize_t sent = ::sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // A full send buffer makes the non-blocking call fail, which is reported as false; nothing is
  // queued for a retry.
  return sent >= 0 && static_cast<size_t>(sent) == size;
}

int UdpTransport::Receive(uint8_t* buffer, size_t capacity, Endpoint* from) {
  if (capacity == 0 || !open) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // MSG_TRUNC reports the datagram's real length: a datagram that did not fit
  // is dropped whole rather than handed out cut.
  ssize_t got = ::recvfrom(socket, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
  // An oversized or empty datagram has already left the queue here, so a 0 does not prove that
  // nothing else is waiting.
  if (got <= 0 || static_cast<size_t>(got) > capacity) return 0;
  if (from) {
    from->address = ntohl(sa.sin_addr.s_addr);
    from->port = ntohs(sa.sin_port);
  }
  return static_cast<int>(got);
}

bool IsPrivateIPv4(uint32_t a) {
  uint32_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  // For 172 the second byte decides: 172.20 lies within 16 to 31 and is private, 172.32 is not.
  return b0 == 10 || b0 == 127 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168) ||
         (b0 == 169 && b1 == 254);
}

uint32_t ParseDottedQuad(const std::string& text) {
  unsigned a, b, c, d;
  char extra;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4) return 0;
  if (a > 255 || b > 255 || c > 255 || d > 255) return 0;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::vector<std::string> LocalIPv4Address() {
  // Loopback is in the list on every return; the routed address joins it only when it lies in one
  // of the ranges tested below.
  std::vector<std::string> result{"127.0.0.1"};
  uint32_t address = RouteSourceAddress();
  if (address == 0) return result;
  char text[22] = {};
  in_addr in{htonl(address)};
  if (!::inet_ntop(AF_INET, &in, text, sizeof text)) return result;
  int n[4];
  if (std::sscanf(text, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) != 4) return result;
  // Link-local 169.254/16 is not advertised.
  if (n[0] == 10 || (n[0] == 172 && n[1] >= 16 && n[1] <= 31) || (n[0] == 192 && n[1] == 168)) {
    result.emplace_back(text);
  }
  return result;
}

std::string FormatIPv4(uint32_t a) {
  // Fits the longest form, 15 characters, and the terminating zero.
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return text;
}

std::string FormatEndpoint(const Endpoint& e) { return FormatIPv4(e.address) + ":" + std::to_string(e.port); }

// Sockets need no process-wide start here.
bool EnsureWinsock() { return true; }

uint32_t ResolveIPv4(const std::string& host) {
  // A literal address is answered here without a name lookup.
  if (uint32_t literal = ParseDottedQuad(host)) return literal;
  if (!EnsureWinsock() || host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return 0;
  uint32_t result = 0;
  for (addrinfo* it = list; it; it = it->ai_next) {
    if (it->ai_family != AF_INET || !it->ai_addr) continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr.s_addr);
    // The first non-zero IPv4 address wins, since 0 is the failure value.
    if (a != 0) {
      result = a;
      break;
    }
  }
  ::freeaddrinfo(list);
  return result;
}

uint32_t LocalIPv4Toward() {
  if (!EnsureWinsock()) return 0;
  return RouteSourceAddress();
}

}  // namespace tbx::online
