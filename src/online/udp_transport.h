#pragma once
// IPv4 endpoints, the datagram interfaces and the non-blocking UDP socket the
// online code sends through. IPv4 only.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tbx::online {

struct Endpoint {
  uint32_t address = 0;  // host byte order; 0 means none
  uint16_t port = 0;     // host byte order; 0 means none
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool Send(const Endpoint& to, const uint8_t* data, size_t size) = 0;
  // Takes one waiting datagram; 0 when none was taken.
  virtual int Receive(uint8_t* buffer, size_t capacity, Endpoint* from) = 0;
};

// Sees every received datagram first; true consumes it.
class DatagramTap {
 public:
  virtual ~DatagramTap() = default;
  virtual bool OnDatagram(const Endpoint& from, const uint8_t* data, size_t size, Transport& transport) = 0;
};

// Not thread-safe: its owner serialises every call.
class UdpTransport : public Transport {
 public:
  UdpTransport() = default;
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  bool Open(uint16_t port, bool loopback_only);
  void Close();
  bool Send(const Endpoint& to, const uint8_t* data, size_t size) override;
  int Receive(uint8_t* buffer, size_t capacity, Endpoint* from) override;

  bool IsOpen() const { return open; }
  uint16_t Port() const { return port; }
  int NativeHandle() const { return socket; }

 private:
  int socket = -1;
  bool open = false;
  uint16_t port = 0;
};

std::vector<std::string> LocalIPv4Address();
std::string FormatIPv4(uint32_t address);
std::string FormatEndpoint(const Endpoint& endpoint);
bool EnsureWinsock();
uint32_t ResolveIPv4(const std::string& host);
uint32_t LocalIPv4Toward();

// Shared helpers of the online code.
// An IPv4 socket address from host-order address and port.
sockaddr_in MakeSockaddr(uint32_t address, uint16_t port);
// Strict "%u.%u.%u.%u" with nothing after it, each below 256; 0 when it is not one.
uint32_t ParseDottedQuad(const std::string& text);
// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16.
bool IsPrivateIPv4(uint32_t address);

}  // namespace tbx::online
