/*
 * Turns environment texts and the image hash into service configuration values, with a default for
 * unset or unusable input.
 */
#include "online/service_config.h"

#include <cctype>
#include <cstdlib>

namespace tbx::online {

std::vector<uint16_t> DefaultGamePorts() {
  std::vector<uint16_t> ports;
  for (uint16_t port = 7101; port <= 7110; ++port) ports.push_back(port);
  return ports;
}

// A valid number gives just that port, with no fallback to the others. "abc" parses as 0 and, like
// "80", yields the defaults.
std::vector<uint16_t> GamePortsFor(const char* online_port) {
  if (online_port != nullptr && online_port[0] != '\0') {
    long value = std::strtol(online_port, nullptr, 10);
    if (value >= 1024 && value <= 65535) return {static_cast<uint16_t>(value)};
  }
  return DefaultGamePorts();
}

bool UpnpEnabledFor(const char* upnp, bool fallback) {
  if (upnp == nullptr || upnp[0] == '\0') return fallback;
  // Only "0" switches it off.
  return std::string(upnp) != "0";
}

// "AB12CD34EF" gives "tbx-usa-ab12cd34".
std::string ImageIdFor(const std::string& xex_sha256) {
  std::string digits = xex_sha256.substr(0, 8);
  for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "tbx-usa-" + digits;
}

}  // namespace tbx::online
