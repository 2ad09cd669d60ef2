// Feeds arbitrary bytes to the readers of what a home router answers during the
// connection test's UPnP check: the discovery answer, the device description,
// the HTTP answer around it and the SOAP result. The router is outside input:
// what the readers accept must keep the request on the router that answered.
#include <cstddef>
#include <cstdint>
#include <string>

#include "online/upnp_test.h"

namespace upnp = tbx::online::net::upnp;

namespace {

constexpr uint32_t kRouter = 0xC0A80101u;  // 192.168.1.1

bool IsPlainRequestPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  upnp::HttpUrl location;
  if (upnp::ReadDiscoveryAnswer(text, kRouter, &location)) {
    if (location.address != kRouter || location.port == 0 || !IsPlainRequestPath(location.path)) __builtin_trap();
  }
  upnp::HttpUrl answered{kRouter, 5000, "/rootDesc.xml"};
  std::string body;
  const int status = upnp::ReadHttpAnswer(text, &body);
  if (body.size() > text.size()) __builtin_trap();
  upnp::Gateway gateway;
  for (const std::string* description : {&text, static_cast<const std::string*>(&body)}) {
    if (upnp::ReadGatewayDescription(*description, answered, &gateway)) {
      if (gateway.address != kRouter || gateway.port == 0 || !IsPlainRequestPath(gateway.control_path)) {
        __builtin_trap();
      }
    }
  }
  // A router's failure never reads as success.
  const int result = upnp::ReadSoapResult(status, body);
  if (result == 0 && status != 200) __builtin_trap();
  if (upnp::ReadSoapResult(500, text) <= 0) __builtin_trap();
  upnp::HttpUrl url;
  if (upnp::ParseHttpUrl(text, &url) && (url.address == 0 || url.port == 0 || !IsPlainRequestPath(url.path))) {
    __builtin_trap();
  }
  return 0;
}
