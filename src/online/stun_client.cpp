/*
 * Asks a STUN server which public IPv4 address and port a UDP socket appears under, and reads the
 * configured server list. QueryStunMappedEndpoint draws a random transaction id, builds one
 * request around it, resends that request with growing pauses and gives arriving datagrams to
 * ParseStunBindingResponse until one fits or the time is up. The id is what ties an answer to this
 * query. ParseStunServers stands apart and only splits text, without resolving names.
 */
#include "online/stun_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

namespace tbx::online {
namespace {

constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kMappedAddress = 0x0001;

uint16_t U16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t U32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

std::string StripBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool DrawStunTransactionId(StunTransactionId* id) {
  size_t filled = 0;
  while (filled < id->size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from what is already filled.
    ssize_t got = ::getrandom(id->data() + filled, id->size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += size_t(got);
  }
  return true;
}

std::array<uint8_t, kStunRequestSize> BuildStunBindingRequest(const uint8_t* transaction_id) {
  // Message type 0x0001, length 0 because no attributes follow, then the magic cookie in network
  // byte order. The id fills the remaining 12 bytes.
  std::array<uint8_t, kStunRequestSize> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::memcpy(r.data() + 8, transaction_id, kStunTransactionIdSize);
  return r;
}

bool ParseStunBindingResponse(const uint8_t* data, size_t size, const uint8_t* transaction_id, Endpoint* mapped) {
  // The size test comes first because the header reads below need 20 bytes. STUN keeps the top two
  // bits of the first byte zero, hence the 0x3F limit.
  if (!data || size < 20 || data[0] > 0x3F || U32(data + 4) != kStunMagicCookie) return false;
  size_t length = U16(data + 2);
  if ((length & 3) != 0 || U16(data) != 0x0101) return false;
  if (std::memcmp(data + 8, transaction_id, kStunTransactionIdSize) != 0) return false;
  // Bytes after the stated length are tolerated and ignored; a message shorter than it claims is
  // refused.
  if (size < 20 + length || length < 4) return false;
  const size_t end = 20 + length;
  bool have_xor = false, have_plain = false;
  Endpoint xor_ep, plain_ep;
  size_t at = 20;
  while (at + 4 <= end) {
    uint16_t type = U16(data + at);
    size_t alen = U16(data + at + 2);
    if (at + 4 + alen > end) return false;
    const uint8_t* v = data + at + 4;
    // v[1] is the address family, where 1 is IPv4. Other attributes and IPv6 addresses are stepped
    // over.
    if ((type == kXorMappedAddress || type == kMappedAddress) && alen >= 8 && v[1] == 1) {
      uint16_t port = U16(v + 2);
      uint32_t address = U32(v + 4);
      if (type == kXorMappedAddress) {
        // The port is masked with the upper half of the cookie, the address with all of it.
        xor_ep = Endpoint{address ^ kStunMagicCookie, uint16_t(port ^ 0x2112)};
        have_xor = true;
      } else {
        plain_ep = Endpoint{address, port};
        have_plain = true;
      }
    }
    // Values are padded to four bytes: a length of 5 advances by 4 + 8 = 12.
    at += 4 + ((alen + 3) & ~size_t(3));
  }
  if (!have_xor && !have_plain) return false;
  // The XOR form wins because some NATs rewrite plain addresses they find inside a packet.
  Endpoint result = have_xor ? xor_ep : plain_ep;
  if (result.address == 0 || result.port == 0) return false;
  if (mapped) *mapped = result;
  return true;
}

bool QueryStunMappedEndpoint(int socket, const Endpoint& server, int timeout_ms, Endpoint* mapped) {
  StunTransactionId id;
  if (!DrawStunTransactionId(&id)) return false;
  auto request = BuildStunBindingRequest(id.data());
  sockaddr_in to = MakeSockaddr(server.address, server.port);

  const int64_t deadline = NowMs() + timeout_ms;
  int64_t next_send = NowMs();
  int attempts = 0;
  uint8_t buffer[1500];
  for (;;) {
    int64_t now = NowMs();
    if (now >= deadline) return false;
    if (now >= next_send) {
      ::sendto(socket, request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Pauses of 250, 500, 1000 and then 2000 ms put the sends at about 0, 250, 750, 1750 and
      // 3750 ms. Each resend carries the same id, so a late answer to an earlier one still counts.
      next_send = now + (int64_t(250) << std::min(attempts, 3));
      ++attempts;
    }
    int64_t wait_ms = std::max<int64_t>(0, std::min(deadline, next_send) - NowMs());
    // poll, not select: a socket number of 1024 or more does not fit an fd_set.
    pollfd readable{socket, POLLIN, 0};
    int ready = ::poll(&readable, 1, int(wait_ms));
    // A time-out or an interrupted poll goes back to the top, where the deadline and the next send
    // are checked.
    if (ready <= 0) continue;
    // MSG_TRUNC: a datagram too long for the buffer is dropped, not read cut.
    ssize_t got = ::recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr);
    if (got <= 0 || size_t(got) > sizeof buffer) continue;
    if (ParseStunBindingResponse(buffer, size_t(got), id.data(), mapped)) return true;
  }
}

std::vector<StunServerName> ParseStunServers(const std::string& text) {
  std::vector<StunServerName> result;
  if (StripBlanks(text) == "off") return result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string piece = StripBlanks(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Moving past the end of the text after the last piece ends the loop.
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    size_t colon = piece.rfind(':');
    if (colon == std::string::npos) {
      result.push_back({piece, 3478});
      continue;
    }
    std::string host = piece.substr(0, colon);
    if (host.empty()) continue;
    const char* p = piece.c_str() + colon + 1;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    long value = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
      digits = true;
      // Digits stop being added once the value passes 65536, so a long number cannot overflow.
      // "host:70000" reaches 70000 and falls back to port 3478.
      if (value <= 65536) value = value * 10 + (*p - '0');
      ++p;
    }
    uint16_t port = (digits && value >= 1 && value <= 65535) ? uint16_t(value) : 3478;
    result.push_back({host, port});
  }
  return result;
}

}  // namespace tbx::online
