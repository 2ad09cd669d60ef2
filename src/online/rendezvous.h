#pragma once
// Hole punching between the PCs of a room and the STUN lookup of the game
// socket's public endpoint. It is the game socket's datagram tap, so it sees
// every received datagram first and consumes its own punch packets and STUN
// answers. It has no lock: the game socket's mutex guards it.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "online/protocol/server_messages.h"
#include "online/stun_client.h"
#include "online/udp_transport.h"

namespace tbx::online {

enum PunchCandidateKind : uint32_t {
  kCandidateLan = 0,
  kCandidateStun = 1,
  kCandidateUpnp = 2,
  kCandidateObserved = 3,
  kCandidatePeer = 4,
};
const char* CandidateKindName(uint32_t kind);

struct PunchCandidate {
  uint32_t kind = 0;
  Endpoint endpoint;
  bool operator==(const PunchCandidate&) const = default;
};

// Hole punching towards one seat.
enum class PunchState { Idle, Punching, Selected, Failed };
// The own public endpoint as STUN answers it.
enum class StunState { Idle, Querying, Mapped, Failed };

struct PunchSeat {
  struct Candidate {
    uint32_t kind = 0;
    Endpoint endpoint;
    bool logged = false;
  };
  PunchState state = PunchState::Idle;
  std::vector<Candidate> candidates;
  std::vector<Endpoint> heard;
  int64_t deadline = 0;
  PunchCandidate selected;
};

struct StunServer {
  Endpoint endpoint;
  StunTransactionId transaction_id{};
  bool answered = false;
};

inline constexpr size_t kPunchPacketSize = 14;
inline constexpr int64_t kPunchTimeoutMs = 10000;
inline constexpr int64_t kPunchIntervalMs = 100;
inline constexpr int64_t kStunLookupMs = 2500;
// A seat keeps at most this many candidates and heard endpoints (the first ones), so that a flood of
// probes from many addresses cannot make the program probe addresses of a stranger's choosing.
inline constexpr size_t kMaxSeatEndpoints = 16;

// 64-bit FNV-1a of the room id; 0 becomes 1.
uint64_t PunchTokenForRoom(std::string_view room_id);
// type 1 probe, 2 reply; sender is the own seat + 1.
std::array<uint8_t, kPunchPacketSize> BuildPunchPacket(uint8_t type, int own_seat, uint64_t token);

class Rendezvous : public DatagramTap {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit Rendezvous(Log log = nullptr);

  void Begin(uint64_t token, int own_seat);
  void Reset();
  void ResetSeat(int seat);
  void StartStun(const std::vector<Endpoint>& servers, uint16_t local_port, int64_t now_ms, Transport& transport);
  void StartSeat(int seat, const std::vector<PunchCandidate>& candidates, int64_t now_ms, Transport& transport);
  void Pump(int64_t now_ms, Transport& transport);
  bool OnDatagram(const Endpoint& from, const uint8_t* data, size_t size, Transport& transport) override;

  // Read by the network pump under the game socket's mutex.
  Log log;
  StunState stun_state = StunState::Idle;
  std::vector<StunServer> stun_servers;
  uint16_t local_port = 0;
  int64_t stun_deadline = 0;
  int64_t stun_next_send = 0;
  int32_t stun_attempts = 0;
  Endpoint mapped;
  bool second_compared = false;
  uint64_t token = 0;
  int32_t own_seat = -1;
  PunchSeat seats[4];
  int64_t next_punch = 0;

 private:
  void Write(const std::string& line) const;
  void OnStunAnswer(const uint8_t* data, size_t size);
};

std::vector<PunchCandidate> BuildPunchCandidates(const PeerInfo& peer, const std::vector<std::string>& own_lan,
                                                 const uint32_t& own_public);
// 0 empty, 1 IPv4 literal (bare or bracketed), 2 IPv4-mapped IPv6, 3 IPv4 with a
// port, 4 other IPv6-looking text, 5 anything else.
int ClassifyHostAddress(std::string_view text, uint32_t* address);
bool ParseIpv4Literal(const char* text, size_t length, uint32_t* address);
std::string MaskEndpoint(const Endpoint& endpoint);

}  // namespace tbx::online
