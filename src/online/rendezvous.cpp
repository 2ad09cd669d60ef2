/*
 * Finds a direct UDP path to each other seat of a room. BuildPunchCandidates turns a PeerInfo into
 * endpoints worth trying, StartSeat begins probing them, Pump repeats the probes and ends overdue
 * work, and OnDatagram picks probes, replies and STUN answers out of the incoming traffic. Begin
 * has to set the token and the own seat before StartSeat does anything, and Pump has to be called
 * regularly, since deadlines are checked only there. The STUN lookup shares Pump and OnDatagram
 * with the punching but keeps its own state, so either runs without the other.
 */
#include "online/rendezvous.h"

#include <algorithm>
#include <cstring>

namespace tbx::online {
namespace {

// Wire values, so both PCs must agree on them. A probe asks for an answer; a reply is that answer
// and is never answered itself, which keeps two PCs from echoing each other.
constexpr uint8_t kProbe = 1;
constexpr uint8_t kReply = 2;

// Most significant byte first, the order in which BuildPunchPacket writes the token.
uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool Contains(const std::vector<Endpoint>& list, const Endpoint& e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

bool StartsWithMappedPrefix(std::string_view s) {
  static constexpr std::string_view kPrefix = "::ffff:";
  if (s.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

bool IsValidHostAddress(const std::string& text, uint32_t* address) {
  int form = ClassifyHostAddress(text, address);
  return form == 1 || form == 2 || form == 3;
}

}  // namespace

const char* CandidateKindName(uint32_t kind) {
  switch (kind) {
    case kCandidateLan:
      return "lan";
    case kCandidateStun:
      return "stun";
    case kCandidateUpnp:
      return "upnp";
    case kCandidateObserved:
      return "observed";
    default:
      return "peer";
  }
}

// Both PCs derive the same token from the room id alone, so it needs no exchange. Zero is
// reserved: StartSeat and OnDatagram read a zero token as "no room".
uint64_t PunchTokenForRoom(std::string_view room_id) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : room_id) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash == 0 ? 1 : hash;
}

// Layout: "TBPN" in bytes 0 to 3, the type in 4, the seat plus one in 5, the token in 6 to 13.
// Seat 2 is sent as 3; an unset seat of -1 becomes 0, which OnDatagram turns back into -1 and
// refuses.
std::array<uint8_t, kPunchPacketSize> BuildPunchPacket(uint8_t type, int own_seat, uint64_t token) {
  std::array<uint8_t, kPunchPacketSize> p{'T', 'B', 'P', 'N', type, uint8_t(own_seat + 1)};
  for (int i = 0; i < 8; ++i) p[6 + i] = uint8_t(token >> (56 - 8 * i));
  return p;
}

// Keeps only the first octet for the log: 0xC0A80105 with port 7101 gives "192.x.x.x:7101".
std::string MaskEndpoint(const Endpoint& e) {
  return std::to_string(e.address >> 24) + ".x.x.x:" + std::to_string(e.port);
}

Rendezvous::Rendezvous(Log log_function) : log(std::move(log_function)) {}

void Rendezvous::Write(const std::string& line) const {
  if (log) log(line);
}

// Leaves the STUN fields alone, so an endpoint mapped earlier stays valid for the new room. A
// next_punch of 0 makes the first probes due at once.
void Rendezvous::Begin(uint64_t new_token, int seat) {
  for (int s = 0; s < 4; ++s) ResetSeat(s);
  token = new_token;
  own_seat = seat;
  next_punch = 0;
}

void Rendezvous::Reset() {
  stun_state = StunState::Idle;
  stun_servers.clear();
  mapped = Endpoint{};
  token = 0;
  own_seat = -1;
  for (int s = 0; s < 4; ++s) ResetSeat(s);
}

// Seats outside 0 to 3 are ignored, so callers may pass an unchecked number.
void Rendezvous::ResetSeat(int seat) {
  if (seat < 0 || seat > 3) return;
  PunchSeat& s = seats[seat];
  s.state = PunchState::Idle;
  s.candidates.clear();
  s.heard.clear();
  s.deadline = 0;
  s.selected = PunchCandidate{};
}

void Rendezvous::StartStun(const std::vector<Endpoint>& servers, uint16_t port, int64_t now_ms, Transport& transport) {
  stun_servers.clear();
  mapped = Endpoint{};
  second_compared = false;
  local_port = port;
  for (const Endpoint& e : servers) {
    if (e.address == 0 || e.port == 0) continue;
    StunServer server;
    server.endpoint = e;
    // Without a transaction id an answer could not be matched to this server, so the server is
    // left out.
    if (!DrawStunTransactionId(&server.transaction_id)) continue;
    stun_servers.push_back(server);
  }
  if (stun_servers.empty()) {
    stun_state = StunState::Failed;
    Write("stun mapped endpoint=none reason=no_server local_port=" + std::to_string(local_port));
    return;
  }
  stun_state = StunState::Querying;
  stun_deadline = now_ms + kStunLookupMs;
  stun_attempts = 0;
  // Due immediately, so the Pump call below sends the first requests instead of waiting for the
  // next regular one.
  stun_next_send = now_ms;
  Pump(now_ms, transport);
}

void Rendezvous::StartSeat(int seat, const std::vector<PunchCandidate>& candidates, int64_t now_ms,
                           Transport& transport) {
  // A zero token means Begin has not run since construction or Reset; probes sent then would be
  // refused by the other side.
  if (seat < 0 || seat > 3 || seat == own_seat || token == 0) return;
  ResetSeat(seat);
  PunchSeat& s = seats[seat];
  for (const PunchCandidate& c : candidates) {
    bool known = std::any_of(s.candidates.begin(), s.candidates.end(),
                             [&](const PunchSeat::Candidate& k) { return k.endpoint == c.endpoint; });
    // The first entry for an endpoint keeps its kind, and entries past the bound are dropped, so
    // the caller's order decides what gets probed.
    if (!known && s.candidates.size() < kMaxSeatEndpoints) s.candidates.push_back({c.kind, c.endpoint, false});
  }
  if (s.candidates.empty()) {
    s.state = PunchState::Failed;
    Write("udp rendezvous failed seat=" + std::to_string(seat) + " reason=no_candidates");
    return;
  }
  s.state = PunchState::Punching;
  s.deadline = now_ms + kPunchTimeoutMs;
  // The timer is shared, so this also brings forward the next probes of the other punching seats.
  next_punch = now_ms;
  Pump(now_ms, transport);
}

void Rendezvous::Pump(int64_t now_ms, Transport& transport) {
  if (stun_state == StunState::Querying) {
    // The deadline is tested before the resend, so no request goes out in the call that ends the
    // lookup.
    if (now_ms >= stun_deadline) {
      stun_state = StunState::Failed;
      Write("stun mapped endpoint=none reason=no_answer local_port=" + std::to_string(local_port));
    } else if (now_ms >= stun_next_send) {
      for (const StunServer& server : stun_servers) {
        if (server.answered) continue;
        auto request = BuildStunBindingRequest(server.transaction_id.data());
        transport.Send(server.endpoint, request.data(), request.size());
      }
      // The wait doubles from 250 ms up to 2000 ms. With frequent pumping, requests go out about
      // 0, 250, 750 and 1750 ms after the start; the next would fall at 3750, past the 2500 ms
      // deadline.
      stun_next_send = now_ms + (int64_t(250) << std::min(stun_attempts, 3));
      ++stun_attempts;
    }
  }

  // The shared timer moves only after the loop. Moving it inside would make the first punching
  // seat use up the interval and leave the later ones unprobed.
  bool probed = false;
  for (int seat = 0; seat < 4; ++seat) {
    PunchSeat& s = seats[seat];
    if (s.state != PunchState::Punching) continue;
    if (now_ms >= s.deadline) {
      s.state = PunchState::Failed;
      Write("udp rendezvous failed seat=" + std::to_string(seat) + " reason=punch_timeout candidates=" +
            std::to_string(s.candidates.size()) + " peer_heard=" + (s.heard.empty() ? "false" : "true"));
    } else if (now_ms >= next_punch) {
      auto probe = BuildPunchPacket(kProbe, own_seat, token);
      for (PunchSeat::Candidate& c : s.candidates) {
        transport.Send(c.endpoint, probe.data(), probe.size());
        // Probes repeat every 100 ms or so; the flag limits the log to one line per candidate.
        if (!c.logged) {
          c.logged = true;
          Write("udp punch tx seat=" + std::to_string(seat) + " endpoint=" + MaskEndpoint(c.endpoint) +
                " type=" + CandidateKindName(c.kind));
        }
      }
      probed = true;
    }
  }
  if (probed) next_punch = now_ms + kPunchIntervalMs;
}

// Returns true when the datagram belongs to this class and the game must not see it. The length
// separates the two protocols: a STUN message has a header of at least 20 bytes, a punch packet is
// exactly 14.
bool Rendezvous::OnDatagram(const Endpoint& from, const uint8_t* data, size_t size, Transport& transport) {
  if (size >= 20) {
    // STUN's two leading zero bits and its magic cookie 0x2112A442. Such a datagram is consumed
    // even if no pending request matches it.
    if (data[0] <= 0x3F && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xA4 && data[7] == 0x42) {
      OnStunAnswer(data, size);
      return true;
    }
    return false;
  }
  if (size != kPunchPacketSize || std::memcmp(data, "TBPN", 4) != 0) return false;

  // A punch packet: consumed whatever follows.
  uint8_t type = data[4];
  int sender = int(data[5]) - 1;
  uint64_t packet_token = ReadU64(data + 6);
  // Stops packets of another room, stale ones after Reset, and the own packets coming back. They
  // still count as consumed, so they do not reach the game.
  if ((type != kProbe && type != kReply) || token == 0 || packet_token != token || sender < 0 || sender > 3 ||
      sender == own_seat) {
    return true;
  }
  PunchSeat& s = seats[sender];
  const std::string seat_text = std::to_string(sender);
  if (s.heard.size() < kMaxSeatEndpoints && !Contains(s.heard, from)) {
    s.heard.push_back(from);
    Write("udp punch rx seat=" + seat_text + " endpoint=" + MaskEndpoint(from));
  }
  if (type == kProbe) {
    // Answered whatever state the seat is in: the peer may still be punching after this side has
    // selected, failed or not yet started.
    auto reply = BuildPunchPacket(kReply, own_seat, token);
    transport.Send(from, reply.data(), reply.size());
    if (s.state == PunchState::Punching) {
      bool known = std::any_of(s.candidates.begin(), s.candidates.end(),
                               [&](const PunchSeat::Candidate& c) { return c.endpoint == from; });
      // The peer's packets may arrive from an endpoint nobody announced, for instance when its NAT
      // picked another port. Adding it makes the next Pump probe it as well.
      if (!known && s.candidates.size() < kMaxSeatEndpoints) {
        s.candidates.push_back({kCandidatePeer, from, false});
        Write("peer candidate received seat=" + seat_text + " type=peer");
      }
    }
    return true;
  }
  // A reply proves that packets pass both ways, so the first one settles the seat. Later replies
  // find it Selected and change nothing.
  if (s.state == PunchState::Punching) {
    uint32_t kind = kCandidatePeer;
    for (const auto& c : s.candidates) {
      if (c.endpoint == from) {
        kind = c.kind;
        break;
      }
    }
    s.selected = PunchCandidate{kind, from};
    s.state = PunchState::Selected;
    Write("udp candidate selected seat=" + seat_text + " endpoint=" + MaskEndpoint(from) +
          " type=" + CandidateKindName(kind));
  }
  return true;
}

// Matches an answer to its server by transaction id. The first one sets the mapped endpoint; the
// next, from another server, is only compared with it for the log. An answer after the lookup has
// failed marks its server but does not revive the lookup.
void Rendezvous::OnStunAnswer(const uint8_t* data, size_t size) {
  for (StunServer& server : stun_servers) {
    if (server.answered) continue;
    Endpoint answer;
    if (!ParseStunBindingResponse(data, size, server.transaction_id.data(), &answer)) continue;
    server.answered = true;
    if (stun_state == StunState::Querying) {
      mapped = answer;
      stun_state = StunState::Mapped;
      Write("stun mapped endpoint=" + MaskEndpoint(mapped) + " local_port=" + std::to_string(local_port));
    } else if (stun_state == StunState::Mapped && !second_compared) {
      second_compared = true;
      Write(std::string("stun second endpoint agrees=") + (answer == mapped ? "true" : "false"));
    }
    return;
  }
}

bool ParseIpv4Literal(const char* text, size_t length, uint32_t* address) {
  std::string_view s(text, length);
  if (s == "localhost") {
    *address = 0x7F000001u;
    return true;
  }
  uint32_t result = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= s.size() || s[at] != '.') return false;
      ++at;
    }
    size_t digits = 0;
    unsigned value = 0;
    // Reads up to four digits so that a part such as "1234" is seen as too long and refused below;
    // the limit also keeps the value from overflowing.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 4) {
      value = value * 10 + unsigned(s[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    result = (result << 8) | value;
  }
  if (at != s.size()) return false;
  *address = result;
  return true;
}

int ClassifyHostAddress(std::string_view text, uint32_t* address) {
  if (address) *address = 0;
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return 0;
  size_t e = text.find_last_not_of(" \t");
  text = text.substr(b, e - b + 1);

  std::string_view host;
  int code = 1;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return 5;
    host = text.substr(1, close - 1);
  } else {
    // The colon count tells the forms apart: none is a bare host, one is host and port, more can
    // only be IPv6, of which just the mapped form carries an IPv4 address.
    size_t colons = size_t(std::count(text.begin(), text.end(), ':'));
    if (colons == 0) {
      host = text;
    } else if (colons == 1) {
      host = text.substr(0, text.find(':'));
      code = 3;
    } else {
      if (!StartsWithMappedPrefix(text)) return 4;
      host = text;
    }
  }
  uint32_t value = 0;
  if (ParseIpv4Literal(host.data(), host.size(), &value)) {
    if (address) *address = value;
    return code;
  }
  // The 7 is the length of "::ffff:"; what follows must itself be a complete IPv4 literal.
  if (host.size() >= 7 && StartsWithMappedPrefix(host) && ParseIpv4Literal(host.data() + 7, host.size() - 7, &value)) {
    if (address) *address = value;
    return 2;
  }
  return std::count(host.begin(), host.end(), ':') < 2 ? 5 : 4;
}

// Order matters: an endpoint listed twice keeps its first kind, and StartSeat keeps only the first
// entries. LAN comes ahead of the public endpoint, then the peer's other candidates, then the
// observed address.
std::vector<PunchCandidate> BuildPunchCandidates(const PeerInfo& peer, const std::vector<std::string>& own_lan,
                                                 const uint32_t& own_public) {
  std::vector<PunchCandidate> result;
  auto add = [&](uint32_t kind, uint32_t address, uint16_t port) {
    if (address == 0 || port == 0) return;
    Endpoint e{address, port};
    for (const auto& c : result) {
      if (c.endpoint == e) return;
    }
    result.push_back({kind, e});
  };
  auto lan_section = [&] {
    std::vector<std::string> lan;
    for (const auto& t : peer.lan) {
      // Loopback addresses from the peer would point at this PC, so they are dropped; the one
      // below is added only on purpose.
      if (t.rfind("127.", 0) != 0) lan.push_back(t);
    }
    bool same_pc = false;
    for (const auto& t : lan) {
      if (std::find(own_lan.begin(), own_lan.end(), t) != own_lan.end()) same_pc = true;
    }
    // Loopback is tried when the peer names no usable LAN address or shares one with this PC,
    // which suggests that both run on the same machine.
    if (lan.empty() || (!own_lan.empty() && same_pc)) add(kCandidateLan, 0x7F000001u, peer.port);
    for (const auto& t : lan) {
      if (uint32_t a = ParseDottedQuad(t)) add(kCandidateLan, a, peer.port);
    }
    for (const auto& c : peer.candidates) {
      uint32_t a = 0;
      if (c.kind == "host" && IsValidHostAddress(c.ip, &a) && c.ip.rfind("127.", 0) != 0) {
        add(kCandidateLan, a, c.port);
      }
    }
  };
  uint32_t public_address = 0;
  bool public_valid = IsValidHostAddress(peer.public_ip, &public_address);
  auto public_entry = [&] { add(kCandidateStun, public_address, peer.public_port); };

  if (peer.public_port == 0) {
    if (peer.same_network) lan_section();
  } else if (peer.same_network) {
    lan_section();
    if (public_valid) public_entry();
  } else if (public_valid) {
    // An equal public address suggests one router for both, where LAN addresses may work even
    // though same_network is not set.
    if (public_address == own_public) lan_section();
    public_entry();
  }

  for (const auto& c : peer.candidates) {
    uint32_t a = 0;
    if (c.kind != "host" && IsValidHostAddress(c.ip, &a)) {
      add(c.kind == "upnp" ? kCandidateUpnp : kCandidateStun, a, c.port);
    }
  }
  uint32_t observed = 0;
  if (IsValidHostAddress(peer.ip, &observed)) add(kCandidateObserved, observed, peer.port);
  return result;
}

}  // namespace tbx::online
