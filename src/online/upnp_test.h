#pragma once
// The connection test's UPnP check: find the home router by SSDP, add a short
// UDP port mapping, read the external address and delete the mapping again.
#include <cstdint>
#include <string>

namespace tbx::online::net::upnp {

enum class MappingResult { Failed, Mapped, NoSockets };

struct Status {
  MappingResult result = MappingResult::Failed;  // Mapped: the router accepted a mapping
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
// Readers of what a router sends, apart from the sockets that carry it.
// A discovery answer's location, when it names the answering private address.
bool ReadDiscoveryAnswer(const std::string& answer, uint32_t from, HttpUrl* out);
// The first WAN connection service of a device description that stays on the router.
bool ReadGatewayDescription(const std::string& body, const HttpUrl& location, Gateway* gateway);
// The status of an HTTP/1.x answer (0 when it has none) and its body.
int ReadHttpAnswer(const std::string& answer, std::string* body);
// SendSoapAction's result for an answer with this status.
int ReadSoapResult(int status, const std::string& answer);
std::string ExtractXmlElement(const std::string& xml, const std::string& name, size_t* position = nullptr);

}  // namespace tbx::online::net::upnp
