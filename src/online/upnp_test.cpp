/*
 * Tests whether the home router opens UDP ports through UPnP. MapUdpPort runs the whole sequence:
 * it multicasts a search, fetches the device description from the routers that answered, picks a
 * WAN connection service, asks it for a mapping, reads the external address and deletes the
 * mapping again. Each step needs the result of the one before, and a failure up to the mapping
 * ends the run with a Status carrying a readable reason. The calls block, so a run can take many
 * seconds. The parsers work on plain strings and need no network.
 */
#include "online/upnp_test.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "online/udp_transport.h"

namespace tbx::online::net::upnp {
namespace {

constexpr const char* kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};
constexpr uint32_t kSsdpGroup = 0xEFFFFFFAu;  // 239.255.255.250
constexpr uint16_t kSsdpPort = 1900;
// Each location may cost MapUdpPort a full TCP exchange, so the list is kept short.
constexpr size_t kMaxLocations = 4;
// The search tells devices to answer within 2 seconds (MX: 2); this leaves 200 ms for the last
// answers to arrive.
constexpr int64_t kDiscoveryMs = 2200;
constexpr int kWaitMs = 3000;
constexpr int64_t kReadMs = 5000;
// Checked before each read of up to 4096 bytes, so an answer can grow to at most 262143 + 4096 =
// 266239 bytes.
constexpr size_t kAnswerLimit = 262143;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A path that goes into a request line as it stands: no spaces, line breaks or other control bytes.
bool IsRequestPath(const std::string& path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

// Waits for the socket to become readable or writable; false on time-out.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // An error or hang-up counts as ready, so that the caller's next socket call reports it at once
  // instead of waiting for the time-out.
  return ready > 0 && (p.revents & (events | POLLERR | POLLHUP));
}

Status Failed(std::string message) { return Status{MappingResult::Failed, 0, 0, std::move(message)}; }

struct Discovery {
  std::vector<HttpUrl> locations;
};

void Discover(uint32_t local, Discovery* found) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return;
  sockaddr_in bind_to = MakeSockaddr(local, 0);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to);
  sockaddr_in group = MakeSockaddr(kSsdpGroup, kSsdpPort);
  // A router may answer for more than one of these targets, which is why repeated locations are
  // dropped below.
  for (const char* target : kSearchTargets) {
    std::string search =
        std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n") +
        "MX: 2\r\nST: " + target + "\r\n\r\n";
    (void)::sendto(fd, search.data(), search.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }
  const int64_t deadline = NowMs() + kDiscoveryMs;
  char buffer[2048];
  while (found->locations.size() < kMaxLocations) {
    // One deadline covers the whole collection; a stream of useless answers cannot extend it.
    int64_t left = deadline - NowMs();
    if (left <= 0 || !WaitFor(fd, POLLIN, int(left))) break;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(fd, buffer, 2047, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    // MSG_TRUNC reports the full length, so an answer longer than the 2047 bytes read is skipped
    // rather than parsed cut.
    if (got <= 0 || got > 2047) continue;
    HttpUrl url;
    if (!ReadDiscoveryAnswer(std::string(buffer, size_t(got)), ntohl(from.sin_addr.s_addr), &url)) continue;
    bool known = false;
    for (const auto& l : found->locations) {
      // Two locations on the same router with different paths or ports both stay, as they can
      // describe different devices.
      known = known || (l.address == url.address && l.port == url.port && l.path == url.path);
    }
    if (!known) found->locations.push_back(url);
  }
  ::close(fd);
}

bool FindGateway(const HttpUrl& location, Gateway* gateway) {
  // "Connection: close" matters: HttpRequestOverTcp ignores Content-Length and takes the end of
  // the stream as the end of the answer.
  std::string request = "GET " + location.path +
                        " HTTP/1.1\r\nHost: " + FormatEndpoint({location.address, location.port}) +
                        "\r\nConnection: close\r\n\r\n";
  std::string body;
  if (HttpRequestOverTcp(location.address, location.port, request, &body) != 200) return false;
  return ReadGatewayDescription(body, location, gateway);
}

}  // namespace

bool ParseHttpUrl(const std::string& text, HttpUrl* out) {
  // Only the plain, lower-case http scheme is accepted.
  if (text.size() <= 6 || text.compare(0, 7, "http://") != 0) return false;
  std::string rest = text.substr(7);
  size_t slash = rest.find('/');
  std::string host_part = rest.substr(0, slash);
  HttpUrl url;
  url.path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = host_part.find(':');
  // The host must be a dotted IPv4 literal. A name gives 0 and is refused below, so no lookup
  // takes place.
  url.address = ParseDottedQuad(host_part.substr(0, colon));
  if (colon == std::string::npos) {
    url.port = 80;
  } else {
    // A number past 65535 is refused, not wrapped onto another port.
    unsigned long port = std::strtoul(host_part.c_str() + colon + 1, nullptr, 10);
    // A host part ending in ":70000" gets port 0 and fails the test below.
    url.port = port <= 65535 ? uint16_t(port) : 0;
  }
  // The path is copied into a request line later, so a blank or line break in it would change the
  // request. out is written only after this test.
  if (url.address == 0 || url.port == 0 || !IsRequestPath(url.path)) return false;
  if (out) *out = std::move(url);
  return true;
}

bool ReadDiscoveryAnswer(const std::string& answer, uint32_t from, HttpUrl* out) {
  std::string lower = answer;
  // Header names are case-insensitive. Lowering byte by byte keeps the length, so a position found
  // in lower also fits answer, from which the value is taken with its case intact.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The leading line feed ties the match to the start of a header line. The 10 added below is the
  // length of this search text.
  size_t at = lower.find("\nlocation:");
  if (at == std::string::npos) return false;
  at += 10;
  while (at < answer.size() && answer[at] == ' ') ++at;
  size_t end = answer.find('\r', at);
  std::string value = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
  HttpUrl url;
  // Only the router that answered, on a private address, may name itself.
  if (!ParseHttpUrl(value, &url) || url.address != from || url.address == 0 || !IsPrivateIPv4(url.address)) {
    return false;
  }
  if (out) *out = std::move(url);
  return true;
}

bool ReadGatewayDescription(const std::string& body, const HttpUrl& location, Gateway* gateway) {
  // The closing bracket in the search text keeps it from matching <serviceList> or <serviceType>.
  size_t hit = body.find("<service>");
  while (hit != std::string::npos) {
    size_t end = body.find("</service>", hit);
    // Without a closing tag the block runs to the end of the body.
    std::string block = body.substr(hit, end == std::string::npos ? std::string::npos : end - hit);
    std::string type = ExtractXmlElement(block, "serviceType");
    // The version after the colon is left open. The full type is kept in the Gateway, because
    // SendSoapAction must repeat it exactly.
    if (type.find(":WANIPConnection:") != std::string::npos || type.find(":WANPPPConnection:") != std::string::npos) {
      std::string control = ExtractXmlElement(block, "controlURL");
      bool usable = true;
      Gateway g{location.address, location.port, {}, type};
      if (control.rfind("http://", 0) == 0) {
        HttpUrl url;
        // An absolute control URL must stay on the router that answered.
        if (ParseHttpUrl(control, &url) && url.address == location.address) {
          g.address = url.address;
          g.port = url.port;
          g.control_path = url.path;
        } else {
          usable = false;
        }
      } else {
        // "ctl/IPConn" becomes "/ctl/IPConn" and an empty element becomes "/"; address and port
        // stay those of the description.
        g.control_path = (control.empty() || control[0] != '/') ? "/" + control : control;
        usable = IsRequestPath(g.control_path);
      }
      if (usable) {
        if (gateway) *gateway = std::move(g);
        return true;
      }
    }
    // Skips the 9 characters of the tag just handled. An unusable service thus leads to the next
    // one instead of ending the search.
    hit = body.find("<service>", hit + 9);
  }
  return false;
}

int ReadHttpAnswer(const std::string& answer, std::string* body) {
  if (body) body->clear();
  unsigned status = 0;
  // The minor version is read but not stored, so "HTTP/1.1 200 OK" counts as one conversion and
  // gives 200. Text without such a status line gives 0.
  if (std::sscanf(answer.c_str(), "HTTP/1.%*u %u", &status) != 1) status = 0;
  size_t split = answer.find("\r\n\r\n");
  // The body follows the first blank line. Without one it stays empty, though the status is still
  // returned.
  if (body && answer.size() > 3 && split != std::string::npos) *body = answer.substr(split + 4);
  return int(status);
}

int ReadSoapResult(int status, const std::string& answer) {
  // Three kinds of result: -1 for no HTTP answer, 0 for success, and a positive error code for a
  // refusal.
  if (status == 0) return -1;
  if (status == 200) return 0;
  // A failed call never reads as success: only a positive number is the router's own code.
  std::string code = ExtractXmlElement(answer, "errorCode");
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(code.c_str(), &end, 10);
  // A missing, non-numeric, zero, negative or too large code becomes 500, so the caller still sees
  // a refusal. With "718" in the element the result is 718.
  if (end == code.c_str() || errno != 0 || value <= 0 || value > 0x7fffffffL) return 500;
  return int(value);
}

int HttpRequestOverTcp(uint32_t address, uint16_t port, const std::string& request, std::string* body) {
  if (body) body->clear();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return 0;
  // Closes the socket on each return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to = MakeSockaddr(address, port);
  // On a non-blocking socket EINPROGRESS is the normal outcome: the connection is still being set
  // up.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK) {
    return 0;
  }
  if (!WaitFor(fd, POLLOUT, kWaitMs)) return 0;
  // A socket also turns writable when connecting failed, so SO_ERROR has to tell the two apart.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) return 0;

  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(fd, POLLOUT, kWaitMs)) break;
    // send may take only part of the request, hence the running offset. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  if (sent < request.size()) return 0;

  std::string answer;
  const int64_t deadline = NowMs() + kReadMs;
  char chunk[4096];
  while (answer.size() <= kAnswerLimit) {
    // The deadline is tested between reads and a single wait lasts up to 3 s, so a slow answer can
    // hold this loop for just under 8 s.
    if (NowMs() >= deadline) break;
    if (!WaitFor(fd, POLLIN, kWaitMs)) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // The peer's close ends the answer. An error or time-out ends it too, and what has arrived so
    // far is still parsed.
    if (n <= 0) break;
    answer.append(chunk, size_t(n));
  }
  return ReadHttpAnswer(answer, body);
}

int SendSoapAction(const Gateway& gateway, const std::string& action, const std::string& arguments,
                   std::string* response) {
  // The body is built first because the header needs its size for Content-Length. The arguments go
  // in unescaped, so callers must pass finished XML.
  std::string body = "<?xml version=\"1.0\"?>\r\n";
  body +=
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  body += "<s:Body><u:" + action + " xmlns:u=\"" + gateway.service_type + "\">" + arguments + "</u:" + action + ">";
  body += "</s:Body></s:Envelope>\r\n";
  std::string request =
      "POST " + gateway.control_path + " HTTP/1.1\r\nHost: " + FormatEndpoint({gateway.address, gateway.port}) +
      "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + gateway.service_type + "#" + action +
      "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string answer;
  int status = HttpRequestOverTcp(gateway.address, gateway.port, request, &answer);
  // The caller receives the HTTP body even for a refused action; it is empty when the router did
  // not answer.
  if (response) *response = answer;
  return ReadSoapResult(status, answer);
}

// Builds the arguments for AddPortMapping only; the tag names and the protocol are fixed. The
// numbers and the formatted address contain no characters that XML would need escaped.
std::string BuildAddPortMappingArgs(uint16_t external_port, uint16_t internal_port, uint32_t internal_client,
                                    uint32_t lease_seconds) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external_port) +
         "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>" + std::to_string(internal_port) +
         "</NewInternalPort><NewInternalClient>" + FormatIPv4(internal_client) +
         "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Tumbo Racers"
         "</NewPortMappingDescription><NewLeaseDuration>" +
         std::to_string(lease_seconds) + "</NewLeaseDuration>";
}

std::string ExtractXmlElement(const std::string& xml, const std::string& name, size_t* position) {
  // Matches the bare tag only: one with attributes or a namespace prefix is not found. A missing
  // element and an empty one both return an empty string.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t start = xml.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string::npos) return {};
  // Points at the closing tag, from where a caller can search on; it is left alone when nothing is
  // found.
  if (position) *position = end;
  std::string text = xml.substr(start, end - start);
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && blank(text[lead])) ++lead;
  return text.substr(lead);
}

Status MapUdpPort(uint16_t port) {
  if (!EnsureWinsock()) return Status{MappingResult::NoSockets, 0, 0, "no sockets"};
  uint32_t local = LocalIPv4Toward();
  if (local == 0) return Failed("no network route");
  // With a public address of its own the PC has no home router in front of it to ask for a
  // mapping.
  if (!IsPrivateIPv4(local)) return Failed("this PC is not behind a home router");

  Discovery found;
  Discover(local, &found);
  if (found.locations.empty()) return Failed("no UPnP router answered");
  Gateway gateway;
  bool have_gateway = false;
  // The first location that yields a usable service is taken; the others are not asked.
  for (const auto& location : found.locations) {
    if (FindGateway(location, &gateway)) {
      have_gateway = true;
      break;
    }
  }
  if (!have_gateway) return Failed("no UPnP router answered");

  // Lives outside the loop on purpose: once a router has rejected timed leases, later ports are
  // asked for with lease 0 straight away.
  uint32_t lease = 60;
  uint16_t external = 0;
  bool mapped = false;
  // Up to five external ports are tried while the internal one stays fixed: for port 7101 these
  // are 7101 to 7105.
  for (int i = 0; i < 5 && !mapped; ++i) {
    external = uint16_t(port + i);
    std::string response;
    int result =
        SendSoapAction(gateway, "AddPortMapping", BuildAddPortMappingArgs(external, port, local, lease), &response);
    if (result == 725) {  // only permanent leases: ask again without one
      lease = 0;
      result =
          SendSoapAction(gateway, "AddPortMapping", BuildAddPortMappingArgs(external, port, local, lease), &response);
    }
    if (result == 0) {
      // Ends the loop through its condition before external is changed, so it still names the
      // mapped port.
      mapped = true;
    } else if (result == 718 || result == 727) {
      // These two codes mean trying the next external port; other errors end the test, as another
      // port is not expected to help.
      continue;
    } else if (result < 0) {
      return Failed("the router did not answer");
    } else {
      return Failed("the router refused the mapping (error " + std::to_string(result) + ")");
    }
  }
  if (!mapped) return Failed("the router's ports are taken by other mappings");

  // The address is optional: if the router does not tell it, the result is still Mapped, with
  // address 0.
  uint32_t external_address = 0;
  std::string response;
  if (SendSoapAction(gateway, "GetExternalIPAddress", "", &response) == 0) {
    external_address = ParseDottedQuad(ExtractXmlElement(response, "NewExternalIPAddress"));
  }
  // Takes the trial mapping away again, naming it by external port and protocol. The outcome is
  // not examined; a mapping with a 60-second lease would also run out by itself.
  SendSoapAction(gateway, "DeletePortMapping",
                 "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external) +
                     "</NewExternalPort><NewProtocol>UDP</NewProtocol>",
                 &response);
  // Reports what the router was able to do. The external port named here has just been given back,
  // so callers must not treat it as an open mapping.
  return Status{MappingResult::Mapped, external_address, external, "the router accepts port mappings"};
}

}  // namespace tbx::online::net::upnp
