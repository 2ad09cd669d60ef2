#pragma once

// Configuration record of the online service and the two live settings the
// runtime hands it every frame. The function-valued fields let tests stand in
// for the lobby link, the identity store and the connection test.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "online/protocol/identity.h"
#include "online/lobby_link.h"
#include "online/udp_transport.h"

namespace tbx::online {

class OnlineGameSocket;
struct ConnectionTestRequest;
struct ConnectionReport;

struct ServiceConfig {
  std::string lobby_address;
  std::string image_id;
  int32_t build = 1;
  std::string version;
  std::string platform = "Linux";
  std::vector<std::string> lan_addresses;
  std::function<Identity()> identity_provider;
  std::function<void(const std::string&)> log_sink;
  std::function<std::unique_ptr<LobbyChannel>(const std::string&)> channel_factory;
  std::string stun_servers;
  bool upnp_enabled = true;
  std::function<ConnectionReport(const ConnectionTestRequest&)> connection_test;
  OnlineGameSocket* game_socket = nullptr;
  std::function<std::vector<Endpoint>(const std::string&)> stun_resolver;
  bool run_inline = false;
  bool relay_enabled = true;
  std::vector<uint16_t> udp_ports;
};

struct OnlineSettings {
  bool enabled = false;
  std::string name;
};

// 7101 ... 7110.
std::vector<uint16_t> DefaultGamePorts();

// The port list for a TBX_ONLINE_PORT value (null when unset): one port when
// the value reads (strtol, base 10) as 1024-65535, else the default ports.
std::vector<uint16_t> GamePortsFor(const char* online_port);

// TBX_UPNP: unset or empty keeps `fallback`; exactly "0" switches UPnP off;
// anything else switches it on.
bool UpnpEnabledFor(const char* upnp, bool fallback);

// "tbx-usa-" + the first 8 hex digits of the expected digest of default.xex.
std::string ImageIdFor(const std::string& xex_sha256);

}  // namespace tbx::online
