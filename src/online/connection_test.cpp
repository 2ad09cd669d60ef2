/*
 * Runs the connection test from start to end on the calling thread and turns the results into a
 * report. RunConnectionTest gathers facts into TestFindings and English log lines: first the
 * health request and sign-in, then one UDP socket that the STUN queries and the router mapping
 * both depend on. A failed step is recorded and the later steps that do not need it still run.
 * AssembleConnectionReport then works from those facts alone, without touching the network, to
 * choose the items, the summary and the ready flag.
 */
#include "online/connection_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "online/protocol/client_messages.h"
#include "online/protocol/json_reader.h"
#include "online/lobby_link.h"
#include "online/protocol/server_messages.h"
#include "online/protocol/text_bounds.h"
#include "online/service_texts.h"
#include "online/stun_client.h"
#include "online/udp_transport.h"
#include "online/websocket_client.h"

namespace tbx::online {
namespace {

// Must equal the "protocol" number in the service's health answer; any other value fails the test
// before the sign-in.
constexpr int32_t kGameProtocol = 1;
constexpr const char* kUnexpectedAnswer = "The online service answered unexpectedly.";

// Outcome of the health check and the sign-in.
struct ServiceCheck {
  bool ok = false;
  bool relay = false;
  // Shown to the player. Empty means the service could not be reached, and the report then uses
  // its general "cannot reach" text.
  std::string message;
  // -1 means not measured; only a successful sign-in fills it.
  int32_t latency_ms = -1;
  // English, for the log lines; not shown as an item's text.
  std::string detail;
};

ServiceCheck Failed(std::string message, std::string detail) {
  return {false, false, std::move(message), -1, std::move(detail)};
}

using Clock = std::chrono::steady_clock;

// Transport errors and statuses other than 200 leave the message empty, while an answer with the
// wrong content carries its own message. That difference later decides between "cannot reach" and
// "did not accept this game" in the summary.
ServiceCheck CheckHealth(const std::string& lobby_address) {
  HttpResponse response;
  std::string error;
  if (!HttpGetOnlineService(lobby_address, "/health", 6000, &response, &error)) {
    return Failed("", "health: " + error);
  }
  if (response.status != 200) return Failed("", "health: HTTP " + std::to_string(response.status));
  const auto body = json::ParseText(response.body);
  // Find is reached only when the body parsed and is an object, so a broken body ends as two null
  // pointers and fails the check below.
  const json::Value* service = body && body->IsObject() ? body->Find("service") : nullptr;
  const json::Value* protocol = body && body->IsObject() ? body->Find("protocol") : nullptr;
  if (service == nullptr || !service->IsString() || service->text != "tbx-lobby" || protocol == nullptr ||
      protocol->type != json::Value::Type::Number) {
    return Failed(TranslateText(kUnexpectedAnswer), "health: body not recognised");
  }
  // A number that is not an integer, such as 1.5, counts as version 0 and so fails as a mismatch.
  const int32_t version = protocol->is_integer ? static_cast<int32_t>(static_cast<uint32_t>(protocol->integer)) : 0;
  if (version != kGameProtocol) {
    return Failed(TranslateText("The online service needs a different version of the game."),
                  "health: service protocol " + std::to_string(version) + ", game " + std::to_string(kGameProtocol));
  }
  return {true, false, "", -1, "health ok"};
}

// A real sign-in on a link of the test's own.
ServiceCheck CheckSignIn(const ConnectionTestRequest& request) {
  // Taken before the link is opened, so the reported latency covers connecting as well as the
  // hello and its answer.
  const auto start = Clock::now();
  std::unique_ptr<LobbyChannel> link = OpenLobbyLink(request.lobby_address);
  const auto deadline = start + std::chrono::seconds(12);
  bool hello_sent = false;
  for (;;) {
    // Checked on every pass, so a link that keeps sending events other than text cannot hold the
    // test past 12 seconds.
    if (Clock::now() >= deadline) {
      link->Close();
      return Failed("", "websocket: timed out");
    }
    ChannelEvent event;
    if (!link->Poll(event)) {
      // Waits only when there was no event; queued events are handled without delay. The measured
      // latency can be up to about this much too long.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (event.kind == ChannelEventKind::Closed) return Failed("", "websocket: " + event.text);
    // The hello can go out only once the link is open, and the flag keeps it to a single one.
    if (event.kind == ChannelEventKind::Opened && !hello_sent) {
      HelloFields hello;
      hello.image = request.image_id;
      hello.build = request.build;
      hello.player = request.identity.friend_code;
      hello.token = request.identity.token;
      hello.name = request.name;
      hello.presence = false;
      hello.relay = false;
      link->SendText(BuildHello(1, hello));
      hello_sent = true;
      continue;
    }
    if (event.kind != ChannelEventKind::Text) continue;
    const auto message = ParseServerMessage(event.text);
    const auto ms =
        static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    // The first text message decides the result, whatever it says, so the link is closed before it
    // is examined.
    link->Close();
    if (message && message->kind == MessageKind::Response && message->code == "ok") {
      // Missing capabilities count as no relay; the sign-in itself still succeeds.
      const bool relay = message->capabilities && message->capabilities->relay_supported;
      return {true, relay, "", ms,
              "sign-in ok in " + std::to_string(ms) + " ms; relay " + (relay ? "supported" : "not offered")};
    }
    // A well-formed refusal gets a text for its code; anything else falls through to the
    // unexpected-answer message.
    if (message && message->kind == MessageKind::Response) {
      return Failed(ServiceErrorText(message->code), "sign-in: code " + LoggedText(message->code));
    }
    return Failed(TranslateText(kUnexpectedAnswer), "sign-in: reply not recognised");
  }
}

// Checks lengths only, not content. An identity that fails here means the service is not contacted
// at all.
bool IdentityUsable(const Identity& identity) {
  return identity.token.size() == 64 && identity.friend_code.size() == 9;
}

// Not a public address: private, loopback, link-local, shared (CGNAT),
// "this network", multicast and above.
bool IsPublicAddress(uint32_t a) {
  // Addresses are in host byte order, with the first number in the top byte.
  if (a == 0) return false;
  const uint32_t first = a >> 24;
  // 0xE0000000 is where first number 224 begins, so multicast and everything above it is excluded.
  if (first == 0 || first == 10 || first == 127 || a >= 0xE0000000u) return false;
  if ((a & 0xFFF00000u) == 0xAC100000u) return false;  // 172.16.0.0/12
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return false;  // 192.168.0.0/16
  if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
  // The mask keeps the top ten bits, which covers first number 100 with a second number from 64 to
  // 127.
  if ((a & 0xFFC00000u) == 0x64400000u) return false;  // 100.64.0.0/10
  return true;
}

// A zero address or port stands for "no answer".
bool Received(const Endpoint& e) { return e.address != 0 && e.port != 0; }

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that itself contains the searched
  // text is not replaced again.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

std::string JoinPortList(const std::vector<uint16_t>& ports) {
  // Four or more ports print as first and last, which reads correctly only for a consecutive,
  // ascending list.
  if (ports.size() >= 4) return std::to_string(ports.front()) + "-" + std::to_string(ports.back());
  std::string text;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += (i + 1 == ports.size()) ? " or " : ", ";
    text += std::to_string(ports[i]);
  }
  return text;
}

// Keeps full addresses out of the log lines.
std::string MaskAddress(uint32_t address) { return std::to_string(address >> 24) + ".x.x.x"; }

// Items are added in a fixed order: service, direct connections, perhaps router, then relay. Item
// texts are translated here, while titles and the summary stay English because code below compares
// them.
ConnectionReport AssembleConnectionReport(const TestFindings& f, std::vector<std::string> lines) {
  ConnectionReport report;
  // The socket is reachable as seen if there is no NAT, or if two servers saw the same public
  // endpoint. Both seeing port 7101 passes; 7101 from one and 40112 from the other does not.
  const bool direct_ok = f.stun_first && (f.public_is_local || f.stun_consistent);
  // With one answer there is nothing to compare, so the NAT type is unknown rather than bad.
  const bool only_one = f.stun_first && !direct_ok && !f.stun_second;
  // Also true when no particular ports were asked for, since failed_ports then stays empty.
  const bool udp_ok = f.failed_ports.empty();
  // The relay is counted only with a working UDP port; an offer from the service is not enough.
  const bool relay_ok = udp_ok && f.relay_offered && f.service_ok && f.identity_ok;
  const std::string verify = TranslateText(" Direct peer connectivity will be verified when joining a race.");
  // Empty when the system picked the port, because udp_port is 0 then.
  const std::string suffix = f.udp_port != 0 ? TranslateText(" on UDP port ") + std::to_string(f.udp_port) : "";

  // Online service.
  ReportItem service{ReportStatus::Problem, "Online service", ""};
  if (!f.identity_ok) {
    service.text = TranslateText("Your online identity could not be created.");
  } else if (f.service_ok && f.latency_ms >= 0) {
    service = {ReportStatus::Good, "Online service",
               TranslateText("Connected · ") + std::to_string(f.latency_ms) + TranslateText(" ms")};
  } else if (f.service_ok) {
    service = {ReportStatus::Good, "Online service", TranslateText("Connected.")};
  } else if (!f.service_message.empty()) {
    service.text = f.service_message;
  } else {
    service.text = TranslateText("Cannot reach the online service. Check your internet connection.");
  }
  report.items.push_back(service);
  // Repeats the conditions of the "Connected" branches, so a failed service never reports a
  // latency.
  report.latency_ms = f.identity_ok && f.service_ok ? static_cast<int32_t>(f.latency_ms) : -1;

  // Direct connections.
  if (!udp_ok) {
    // The port list is built with an English " or " for the log; just the page's copy gets the
    // translated word.
    report.items.push_back(
        {ReportStatus::Problem, "Direct connections",
         TranslateText("Cannot open UDP port ") + ReplaceAll(f.failed_ports, " or ", TranslateText(" or ")) +
             TranslateText(". Another program may already be using it, or network security may be blocking it.")});
  } else if (f.stun_off) {
    report.items.push_back({ReportStatus::Warning, "Direct connections", TranslateText("Not checked.")});
  } else if (!f.stun_first) {
    report.items.push_back({ReportStatus::Problem, "Direct connections",
                            TranslateText("May be blocked by your network or firewall") + suffix + "."});
  } else if (direct_ok) {
    report.items.push_back(
        {ReportStatus::Good, "Direct connections", TranslateText("UDP endpoint available") + suffix + "." + verify});
  } else if (!only_one && f.router == RouterMapping::PublicAddress) {
    // Two servers saw different endpoints, but a mapping on a router with a public address makes
    // up for that.
    report.items.push_back({ReportStatus::Good, "Direct connections",
                            TranslateText("UDP endpoint available through your router") + suffix + "." + verify});
  } else if (!only_one) {
    // Endpoints differ and no usable mapping exists, so a second item explains what the router
    // lacked.
    report.items.push_back({ReportStatus::Problem, "Direct connections",
                            TranslateText("Your router may stop some players from connecting to you.")});
    report.items.push_back(
        {ReportStatus::Problem, "Router configuration",
         f.router == RouterMapping::BehindAnotherNat
             ? TranslateText("Another router is in front of yours (often your provider's), so it cannot be "
                             "opened automatically.")
             : TranslateText("Automatic setup is not available on your router.")});
  } else {
    report.items.push_back(
        {ReportStatus::Warning, "Direct connections",
         TranslateText("UDP endpoint available") + suffix +
             TranslateText(", but your network's NAT type could not be confirmed (only one STUN server answered).") +
             verify});
  }

  // Relay: makes up for any direct-path problem.
  if (relay_ok) {
    // Runs after the direct and router items were added and finds them by title; renaming a title
    // above without changing it here would leave them as problems. The service item is left alone.
    for (ReportItem& item : report.items) {
      if (item.status == ReportStatus::Problem &&
          (item.title == "Direct connections" || item.title == "Router configuration")) {
        item.status = ReportStatus::Warning;
      }
    }
    report.items.push_back(
        {ReportStatus::Good, "Relay",
         TranslateText("Available. A race that cannot connect directly connects through the online service.")});
  }

  // Summary.
  if (!(f.identity_ok && f.service_ok)) {
    // An empty message or a missing identity reads as unreachable; a message means the service was
    // reached but refused or answered wrongly.
    report.summary = (!f.identity_ok || f.service_message.empty())
                         ? "Not ready: cannot reach the online service"
                         : "Not ready: the online service did not accept this game";
  } else if (!udp_ok) {
    // The order is a priority: a port that cannot be opened outranks anything STUN or the router
    // showed.
    report.summary = "Limited: the multiplayer UDP port could not be opened";
  } else if (direct_ok || relay_ok || f.router == RouterMapping::PublicAddress) {
    report.summary = "Ready for online play";
  } else if (only_one) {
    report.summary = "Probably ready: your network's NAT type could not be fully tested";
  } else if (!f.stun_first && !f.stun_off) {
    report.summary = "Limited: direct connections may be blocked by your network";
  } else {
    report.summary = "Limited: some players may not be able to connect to you";
  }
  // Compares with the exact summary text set above, so that wording must be changed in both places
  // and must not be translated.
  report.ready = report.summary == "Ready for online play";

  // Closing detail lines.
  if (f.stun_first && f.stun_second && !f.stun_consistent && !f.public_is_local) {
    lines.push_back("NAT: another public port per destination (symmetric NAT)");
  } else if (f.stun_first && !f.stun_second) {
    lines.push_back("NAT: type unknown, only one STUN server answered");
  }
  // Even two matching STUN answers do not prove a path between two players, and this line says so
  // in the log.
  if (f.stun_first) {
    lines.push_back(relay_ok ? "peer: direct UDP is only proven by a session's punch; without it the path is relayed"
                             : "peer: direct UDP is only proven by a session's punch; there is no relay");
  }
  lines.push_back(relay_ok          ? "relay: available"
                  : f.relay_offered ? "relay: needs the UDP port"
                                    : "relay: not offered by the service");
  lines.push_back(f.router == RouterMapping::PublicAddress ? "router: UPnP mapping made"
                  : f.router == RouterMapping::BehindAnotherNat
                      ? "router: UPnP mapping made, but the router's own address is not public (double "
                        "NAT or carrier-grade NAT)"
                      : "router: no UPnP mapping");
  report.lines = std::move(lines);
  return report;
}

ConnectionReport RunConnectionTest(const ConnectionTestRequest& request) {
  std::vector<std::string> lines;
  TestFindings f;

  // 1-4: identity, health, sign-in.
  f.identity_ok = IdentityUsable(request.identity);
  // Without an identity the service checks are skipped, but the UDP, STUN and router checks below
  // still run.
  if (!f.identity_ok) {
    lines.push_back("no online identity: " + request.identity.error);
  } else {
    ServiceCheck check = CheckHealth(request.lobby_address);
    if (check.ok) {
      const std::string health = check.detail;
      // The sign-in result replaces the health result entirely, so the health detail is saved
      // first and joined in front of the new one.
      check = CheckSignIn(request);
      check.detail = health + "; " + check.detail;
    }
    f.service_ok = check.ok;
    f.relay_offered = check.ok && check.relay;
    f.service_message = check.message;
    f.latency_ms = check.ok ? check.latency_ms : -1;
    lines.push_back("service " + request.lobby_address + ": " + check.detail);
  }

  // 5: a UDP socket on one of the game's ports.
  const auto servers = ParseStunServers(request.stun_servers);
  f.stun_off = servers.empty();
  int socket_fd = -1;
  uint16_t local_port = 0;
  // Skipped only when there are neither STUN servers nor ports to test. With servers alone, a
  // socket is still needed to query from.
  if (!(servers.empty() && request.udp_ports.empty())) {
    if (!EnsureWinsock()) {
      lines.push_back("sockets are unavailable");
      if (!request.udp_ports.empty()) f.failed_ports = JoinPortList(request.udp_ports);
    } else {
      // Port 0 lets the system choose a free port; getsockname below then finds out which one it
      // was.
      const std::vector<uint16_t> ports = request.udp_ports.empty() ? std::vector<uint16_t>{0} : request.udp_ports;
      int last_error = 0;
      uint16_t bound_port = 0;
      for (uint16_t p : ports) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        // Failing to create a socket has nothing to do with the port number, so the other ports
        // are not tried.
        if (fd < 0) {
          last_error = errno;
          break;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(p);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof(address);
        // The first port that binds wins, in list order. With 7101 taken and 7102 free, the socket
        // stays on 7102.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
          socket_fd = fd;
          local_port = ntohs(address.sin_port);
          bound_port = p;
          break;
        }
        // Saved before close, which may overwrite errno.
        last_error = errno;
        ::close(fd);
      }
      if (socket_fd >= 0) {
        // The requested port, not the actual one: 0 when the system chose, which leaves the port
        // number out of the page texts.
        f.udp_port = bound_port;
        std::string line = "UDP socket bound local=0.0.0.0:" + std::to_string(local_port);
        if (bound_port != 0 && bound_port != ports.front()) {
          line += " (port " + std::to_string(ports.front()) + " was in use)";
        }
        lines.push_back(line);
      } else {
        // With no ports requested failed_ports stays empty, and the log line says "(any)" instead.
        if (!request.udp_ports.empty()) f.failed_ports = JoinPortList(request.udp_ports);
        lines.push_back("cannot open UDP port " + (f.failed_ports.empty() ? std::string("(any)") : f.failed_ports) +
                        " (error " + std::to_string(last_error) + ")");
      }
    }
  }

  // 6: what two STUN servers see of that socket.
  Endpoint first;
  Endpoint second;
  if (socket_fd >= 0 && !servers.empty()) {
    for (const StunServerName& server : servers) {
      const uint32_t ip = ResolveIPv4(server.host);
      Endpoint mapped;
      // Both servers must be asked from this same socket, since a NAT's mapping belongs to the
      // local port and two sockets could not be compared.
      if (ip == 0 || !QueryStunMappedEndpoint(socket_fd, Endpoint{ip, server.port}, 2500, &mapped)) {
        lines.push_back("STUN " + server.host + ": no answer");
        continue;
      }
      (Received(first) ? second : first) = mapped;
      lines.push_back("STUN " + server.host + ": " + MaskAddress(mapped.address) + ":" + std::to_string(mapped.port));
      // Two answers are enough for the comparison; servers that did not answer are passed over, so
      // a third may fill in.
      if (Received(second)) break;
    }
    f.stun_first = Received(first);
    // The public address being this machine's own means there is no NAT in between.
    f.public_is_local = f.stun_first && first.address == LocalIPv4Toward();
    f.stun_second = Received(second);
    // Address and port must both match.
    f.stun_consistent = f.stun_second && second.address == first.address && second.port == first.port;
    if (f.stun_first) {
      lines.push_back(first.port == local_port ? std::string("NAT: keeps the local port")
                                               : "NAT: maps local port " + std::to_string(local_port) +
                                                     " to public port " + std::to_string(first.port));
    }
  }

  // 7: a test port mapping on the router.
  if (!request.upnp_enabled) {
    // The router finding stays None here and in the next branch, so the report treats it as no
    // mapping.
    lines.push_back("UPnP: turned off");
  } else if (!request.map_port || socket_fd < 0 || !f.failed_ports.empty()) {
    lines.push_back("UPnP: not tried, no UDP port is open");
  } else {
    // Uses the port actually bound, so the mapping is tried for the socket that is still open.
    const net::upnp::Status st = request.map_port(local_port);
    const std::string prefix = "UPnP port " + std::to_string(local_port) + ": ";
    if (st.result != net::upnp::MappingResult::Mapped) {
      lines.push_back(prefix + "not available: " + st.message);
    } else {
      // A mapping on a router whose own address is private leads only into another network, so it
      // does not count as public.
      f.router = IsPublicAddress(st.external_address) ? RouterMapping::PublicAddress : RouterMapping::BehindAnotherNat;
      lines.push_back(prefix + st.message + "; router address " + MaskAddress(st.external_address));
      // Compared only when both addresses are known. A difference hints at another NAT further
      // out; it is logged but does not change the findings.
      if (first.address != 0 && st.external_address != 0 && first.address != st.external_address) {
        lines.push_back("the router's address is not the public address STUN sees (" + MaskAddress(first.address) +
                        ")");
      }
    }
  }

  // Closed last because the STUN queries and the mapping rely on it; this frees the port again.
  if (socket_fd >= 0) ::close(socket_fd);
  return AssembleConnectionReport(f, std::move(lines));
}

}  // namespace tbx::online
