#pragma once
// The online service's address, a blocking WebSocket client and the one-shot
// HTTP GET of the health check, over TLS with certificate and host-name checks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tbx::online {

struct ServiceAddress {
  bool secure = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
};

// One open WebSocket. One thread may send while another receives; a third may
// call Close, which ends a waiting Receive at once.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual bool SendText(const std::string& text) = 0;
  virtual bool SendBinary(const uint8_t* data, size_t size) = 0;
  // Waits for one whole message; false when the link is closed or failed, or
  // the message is larger than kMaxWebSocketMessage.
  virtual bool Receive(std::string& message, bool& binary) = 0;
  virtual void Close() = 0;
};

inline constexpr size_t kMaxWebSocketMessage = 4u * 1024 * 1024;

struct HttpResponse {
  uint32_t status = 0;
  std::string body;
};

bool ParseServiceAddress(const std::string& address, ServiceAddress* out, std::string* error = nullptr);
// Refuses ws:// to a host that is not a loopback address: what the link carries
// (the identity token among it) must not travel in the clear.
std::unique_ptr<WebSocket> ConnectWebSocket(const std::string& address, uint32_t timeout_ms,
                                            std::string* error = nullptr);
bool HttpGetOnlineService(const std::string& address, const std::string& path, uint32_t timeout_ms,
                          HttpResponse* response, std::string* error = nullptr);
// Codes follow the numbering the texts were first written for (12002 time-out,
// 12007 name, 12029 cannot connect, 12030 reset, 12175 TLS).
std::string DescribeWinHttpError(const std::string& step, uint32_t code);
// "localhost" or a dotted quad in 127.0.0.0/8.
bool IsLoopbackHost(const std::string& host);

}  // namespace tbx::online
