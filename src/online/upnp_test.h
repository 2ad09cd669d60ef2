#pragma once
// The connection test's UPnP check: find the home router by SSDP, add a short
// UDP port mapping, read the external address and delete the mapping again.
#include <cstdint>
#include <string>

namespace tbx::online::net::upnp {

struct Status {
  int result = 0;  // 0 failed, 1 the router accepted a mapping, 2 no sockets
  uint32_t external_address = 0;
  uint16_t external_port = 0;
  std::string message;
};

struct HttpUrl {
  uint32_t address = 0;
  uint16_t port = 0;
  std::string path;
};

struct Gateway {
  uint32_t address = 0;
  uint16_t port = 0;
  std::string control_path;
  std::string service_type;
};

// Blocks for several seconds; shares nothing, so calls may run at once.
Status MapUdpPort(uint16_t port);
bool ParseHttpUrl(const std::string& text, HttpUrl* out);
int HttpRequestOverTcp(uint32_t address, uint16_t port, const std::string& request, std::string* body);
// 0 success, -1 no answer, else the UPnP error code.
int SendSoapAction(const Gateway& gateway, const std::string& action, const std::string& arguments,
                   std::string* response);
std::string BuildAddPortMappingArgs(uint16_t external_port, uint16_t internal_port, uint32_t internal_client,
                                    uint32_t lease_seconds);
std::string ExtractXmlElement(const std::string& xml, const std::string& name, size_t* position = nullptr);

}  // namespace tbx::online::net::upnp
