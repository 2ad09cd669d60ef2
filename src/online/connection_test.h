// The connection test: before any race, whether online play will work on
// this network. One blocking run checks the identity, the lobby service's
// health and a real sign-in, a UDP port, two STUN servers, a UPnP mapping
// and the relay, and turns the findings into a report by fixed tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "online/protocol/identity.h"
#include "online/upnp_test.h"

namespace tbx::online {

// What one test needs, copied from the service when it starts.
struct ConnectionTestRequest {
  std::string lobby_address;
  Identity identity;
  std::string name;
  std::string image_id;  // always filled from the service configuration
  int32_t build = 1;
  std::string stun_servers;  // always filled from the service configuration
  bool upnp_enabled = true;
  std::vector<uint16_t> udp_ports = {7101, 7102, 7103, 7104, 7105, 7106, 7107, 7108, 7109, 7110};
  std::function<net::upnp::Status(uint16_t)> map_port = net::upnp::MapUdpPort;
};

// How one part of the connection test came out; the player program's report
// carries the number.
enum class ReportStatus : int32_t { Good = 0, Warning = 1, Problem = 2 };

struct ReportItem {
  ReportStatus status = ReportStatus::Good;
  std::string title;  // English: "Online service", "Direct connections", "Router configuration", "Relay"
  std::string text;   // translated
};

struct ConnectionReport {
  std::vector<ReportItem> items;
  bool ready = false;
  std::string summary;  // English
  int32_t latency_ms = -1;
  std::vector<std::string> lines;  // English detail lines for the log
};

// What the test port mapping on the router showed.
enum class RouterMapping {
  None,              // no mapping made
  PublicAddress,     // a mapping, and the router's address is public
  BehindAnotherNat,  // a mapping, but another router is in front of this one
};

// What the checks found.
struct TestFindings {
  bool identity_ok = false;
  bool service_ok = false;
  std::string service_message;
  int64_t latency_ms = -1;
  bool stun_off = false;
  bool stun_first = false;
  bool public_is_local = false;
  bool stun_second = false;
  bool stun_consistent = false;
  RouterMapping router = RouterMapping::None;
  uint16_t udp_port = 0;
  std::string failed_ports;
  bool relay_offered = false;
};

// The test body; every failure ends up in the report, never in an exception.
ConnectionReport RunConnectionTest(const ConnectionTestRequest& request);

// The report from the findings and the checks' detail lines (pure).
ConnectionReport AssembleConnectionReport(const TestFindings& findings, std::vector<std::string> lines);

// "7101", "7101 or 7102", "7101, 7102 or 7103", "7101-7110".
std::string JoinPortList(const std::vector<uint16_t>& ports);
// Only the first number of an address: "203.x.x.x".
std::string MaskAddress(uint32_t address);

}  // namespace tbx::online
