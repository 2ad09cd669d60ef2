// The network pump of a room: public endpoint, advertisement, hole punching,
// path choice, relay failure, keep-alive and readiness.

#include <algorithm>
#include <chrono>
#include <thread>

#include "online/game_socket.h"
#include "online/online_service.h"
#include "online/online_service_detail.h"
#include "online/stun_client.h"
#include "rex/signal_stack.h"

namespace tbx::online {

using namespace service_detail;

namespace {

// Milliseconds of the monotonic clock, by which the rendezvous is timed. The pump's t is a
// separate time in seconds passed in by the caller, so the two must not be mixed.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A mapped endpoint worth telling the peers about.
bool IsPublicEndpoint(const Endpoint& endpoint) {
  if (endpoint.port == 0) return false;
  uint32_t a = endpoint.address;
  uint32_t first = a >> 24;
  // Rejects a first octet of 0 and everything from 224 up, which is multicast and reserved space.
  if (first < 1 || first > 223) return false;
  if (first == 10 || first == 127) return false;
  if ((a & 0xFFF00000u) == 0xAC100000u) return false;  // 172.16.0.0/12
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return false;  // 192.168.0.0/16
  if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
  // The /10 mask keeps two bits of the second octet: 100 (0x64) gives 0x40 and is rejected, 128
  // gives 0x80 and passes.
  if ((a & 0xFFC00000u) == 0x64400000u) return false;  // 100.64.0.0/10
  return true;
}

// Holds its own copies of the resolver and the server text and a shared reference to the result,
// so the detached thread does not touch the service, which may be gone when it finishes.
struct StunLookupJob {
  std::shared_ptr<OnlineService::StunLookup> lookup;
  std::function<std::vector<Endpoint>(const std::string&)> resolver;
  std::string servers;
  void Run() {
    std::vector<Endpoint> endpoints = resolver(servers);
    // The slow name lookup is done by now, outside the lock, so StartStunQuery does not wait on
    // it. The endpoints and done change together, so a reader that sees done has the full list.
    std::lock_guard lock(lookup->mutex);
    lookup->endpoints = std::move(endpoints);
    lookup->done = true;
  }
};

}  // namespace

// A host that does not resolve is left out, and a failed network start gives an empty list;
// neither is reported as an error.
std::vector<Endpoint> ResolveStunServers(const std::string& servers) {
  std::vector<Endpoint> endpoints;
  if (!EnsureWinsock()) return endpoints;
  for (const StunServerName& entry : ParseStunServers(servers)) {
    uint32_t address = ResolveIPv4(entry.host);
    if (address != 0) endpoints.push_back(Endpoint{address, entry.port});
  }
  return endpoints;
}

// Runs one round of connection setup; the steps go by the stage left by those before them, so a
// stage that completes can carry on in the same pump. The caller holds the service's lock and the
// steps take the socket's lock inside it, so nothing running under the socket's lock may wait for
// the service's.
void OnlineService::PumpSocket(OnlineGameSocket& socket, double t) {
  const int64_t now_ms = SteadyMs();
  // Punch and STUN datagrams reach the rendezvous tap; the rest stay queued
  // for the race code.
  socket.Drain();
  StartEndpointLookup();
  StartStunQuery(socket, now_ms);
  FinishEndpointLookup(socket, t);
  if (!AdvertiseEndpoint(socket, t)) return;
  StartPunching(socket, t);
  socket.WithTransport([&](Transport& transport) { network_.rendezvous.Pump(now_ms, transport); });
  FoldRendezvousResults(socket, t);
  ApplyPathChoices(socket, t);
  HandleRelayFailure(socket);
  KeepDirectPathsOpen(socket, t);
  ReportReadiness();
}

// Stage idle -> looking up, once the room has peers: the STUN host names are
// resolved on a worker unless they already are (or are being).
void OnlineService::StartEndpointLookup() {
  if (network_.endpoint_stage != EndpointStage::Idle || !Online() || network_.peers.peers.empty()) return;
  network_.endpoint_stage = EndpointStage::LookingUp;
  network_.stun_started = false;
  network_.public_endpoint = Endpoint{};
  // An earlier non-empty list is reused, and a lookup still under way is not started twice.
  if (network_.stun_endpoints || network_.stun_lookup) return;
  network_.stun_lookup = std::make_shared<StunLookup>();
  auto job = std::make_unique<StunLookupJob>();
  job->lookup = network_.stun_lookup;
  job->resolver = config_.stun_resolver ? config_.stun_resolver : ResolveStunServers;
  job->servers = config_.stun_servers;
  // Run on this thread, so the result is ready when StartStunQuery comes next.
  if (config_.run_inline) {
    job->Run();
    return;
  }
  std::thread([job = std::move(job)]() mutable {
    rex::EnsureSignalStack();
    job->Run();
  }).detach();
}

// The binding lookup starts once the server list is known; an empty list
// makes the rendezvous finish at once without a mapped endpoint.
void OnlineService::StartStunQuery(OnlineGameSocket& socket, int64_t now_ms) {
  if (network_.endpoint_stage != EndpointStage::LookingUp || network_.stun_started) return;
  std::vector<Endpoint> servers;
  if (network_.stun_endpoints) {
    servers = *network_.stun_endpoints;
  } else if (network_.stun_lookup) {
    {
      std::lock_guard lock(network_.stun_lookup->mutex);
      if (!network_.stun_lookup->done) return;  // tried again next pump
      servers = network_.stun_lookup->endpoints;
    }
    // Dropped only after the lock's scope has closed, since this may destroy the mutex.
    network_.stun_lookup.reset();
    // An empty list is not kept, so the next lookup resolves the names again.
    if (!servers.empty()) network_.stun_endpoints = servers;
  }
  network_.stun_started = true;
  const uint16_t port = socket.BoundPort();
  socket.WithTransport([&](Transport& transport) { network_.rendezvous.StartStun(servers, port, now_ms, transport); });
}

void OnlineService::FinishEndpointLookup(OnlineGameSocket& socket, double t) {
  if (network_.endpoint_stage != EndpointStage::LookingUp || !network_.stun_started) return;
  StunState stun_state = StunState::Querying;
  Endpoint mapped;
  // Copied out under the socket's lock, because the tap can update the rendezvous from whichever
  // thread is reading the socket.
  socket.WithTransport([&](Transport&) {
    stun_state = network_.rendezvous.stun_state;
    mapped = network_.rendezvous.mapped;
  });
  if (stun_state == StunState::Querying) return;
  // A lookup that ends without a mapping still finishes the stage; the zero endpoint then makes
  // the advertisement leave out the public candidate.
  network_.public_endpoint = stun_state == StunState::Mapped ? mapped : Endpoint{};
  network_.endpoint_stage = EndpointStage::Finished;
  network_.stun_done_at = t;
}

// Sends match.endpoint once per lookup. False when peers still wait 20 s
// after the lookup: the stage starts over and the rest of this pump is skipped.
bool OnlineService::AdvertiseEndpoint(OnlineGameSocket& socket, double t) {
  if (network_.endpoint_stage != EndpointStage::Finished || !Online()) return true;
  if (network_.endpoint_sent) {
    const bool waiting = std::any_of(network_.peers.peers.begin(), network_.peers.peers.end(),
                                     [](const PeerState& p) { return p.connected && p.path == PathState::Pending; });
    // With the lookup done at t = 100, a peer still Pending at 120 sends the stage back to Idle,
    // and a later pump looks up and advertises again.
    if (!waiting || t - network_.stun_done_at < 20) return true;
    network_.endpoint_stage = EndpointStage::Idle;
    network_.endpoint_sent = false;
    return false;
  }
  if (!session_.room) return true;
  EndpointFields fields;
  fields.port = socket.BoundPort();
  fields.lan = config_.lan_addresses;
  const bool is_public = IsPublicEndpoint(network_.public_endpoint);
  if (is_public) {
    fields.public_ip = FormatIPv4(network_.public_endpoint.address);
    fields.public_port = network_.public_endpoint.port;
    fields.candidates.push_back({fields.public_ip, network_.public_endpoint.port, "srflx"});
  }
  for (const std::string& lan : fields.lan) fields.candidates.push_back({lan, fields.port, "host"});
  // The public candidate is added first so that the cut spares it: one public and seven LAN
  // entries leave the public one and the first five LAN ones.
  if (fields.candidates.size() > 6) fields.candidates.resize(6);
  fields.relay = session_.relay_token != 0;
  Log(std::string("online endpoint advertised public=") + (is_public ? "true" : "false") +
      " port=" + std::to_string(fields.port));
  LogOnline("endpoint seat=" + std::to_string(session_.own_seat) + " public=" + (is_public ? "yes" : "no") +
            " lan=" + std::to_string(config_.lan_addresses.size()));
  const std::string id = session_.room->room;
  SendRequest(
      RequestKind::MatchEndpoint, [&](int32_t seq) { return BuildMatchEndpoint(seq, id, fields); }, "");
  network_.endpoint_sent = true;
  return true;
}

// Once advertised: waiting peers start probing, and punching starts toward
// each peer whose endpoints the service has relayed.
void OnlineService::StartPunching(OnlineGameSocket& socket, double t) {
  if (network_.endpoint_stage != EndpointStage::Finished || !network_.endpoint_sent) return;
  const double probe_deadline = t + 2.5;
  const double minimum_deadline = t + 1.5;
  for (PeerState& p : network_.peers.peers) {
    if (!p.connected || (p.path != PathState::Pending && p.path != PathState::Probing)) continue;
    if (p.path == PathState::Pending) {
      p.path = PathState::Probing;
      p.deadline = probe_deadline;
      LogOnline("peer seat=" + std::to_string(p.seat) + " probing");
    }
    // The range check has to come before the array lookup. A seat already started is skipped, so
    // later pumps do not restart its punching.
    if (!p.has_peer_info || p.seat < 0 || p.seat >= 4 || network_.punch_started[p.seat]) continue;
    std::vector<PunchCandidate> candidates =
        BuildPunchCandidates(p.peer, config_.lan_addresses, network_.public_endpoint.address);
    // Peer info may arrive late in the probe: with a deadline of 12.5 and punching started at t =
    // 12, the deadline moves to 13.5, so punching gets at least 1.5 s.
    if (p.path == PathState::Probing && p.deadline < minimum_deadline) p.deadline = minimum_deadline;
    network_.punch_started[p.seat] = true;
    const int seat = p.seat;
    socket.WithTransport(
        [&](Transport& transport) { network_.rendezvous.StartSeat(seat, candidates, SteadyMs(), transport); });
  }
}

// The rendezvous' per-seat results into the peer table, read under the
// socket's lock (the title's thread reaches the rendezvous through it too).
void OnlineService::FoldRendezvousResults(OnlineGameSocket& socket, double t) {
  socket.WithTransport([&](Transport&) {
    for (PeerState& p : network_.peers.peers) {
      if (p.seat < 0 || p.seat > 3 || !network_.punch_started[p.seat]) continue;
      const PunchSeat& seat = network_.rendezvous.seats[p.seat];
      // A peer already on Direct or Relay is left as it is: late punch results neither fail it nor
      // replace its endpoint.
      const bool decided = p.path == PathState::Direct || p.path == PathState::Relay;
      if (seat.state == PunchState::Failed) {
        if (!decided && !p.direct_ok) p.punch_failed = true;
      } else if (seat.state == PunchState::Selected && !decided) {
        if (p.path == PathState::Pending) {
          p.path = PathState::Probing;
          p.deadline = t + 2.5;
        }
        p.direct_endpoint = seat.selected.endpoint;
        p.direct_ok = true;
        p.punch_failed = false;
      }
    }
    // A guest takes the host's direct path from the first punch heard from it.
    if (network_.peers.own_seat == 0) return;
    // Runs after the loop above, so an endpoint the rendezvous selected itself wins over one
    // merely heard. It lets the guest go direct without waiting for its own punching to select an
    // endpoint.
    for (PeerState& p : network_.peers.peers) {
      if (p.seat != 0 || p.host_transport != TransportKind::Direct || p.direct_ok) continue;
      if (network_.rendezvous.seats[0].heard.empty()) continue;
      if (p.path == PathState::Direct || p.path == PathState::Relay) continue;
      if (p.path == PathState::Pending) {
        p.path = PathState::Probing;
        p.deadline = t + 2.5;
      }
      p.direct_endpoint = network_.rendezvous.seats[0].heard.front();
      p.direct_ok = true;
      p.punch_failed = false;
    }
  });
}

// The peer table's path decisions, applied to the socket's routes and told to
// the lobby (match.transport) where the table says so.
void OnlineService::ApplyPathChoices(OnlineGameSocket& socket, double t) {
  for (const PathChoice& choice : network_.peers.ChoosePaths(t)) {
    Log("online path seat=" + std::to_string(choice.seat) + " path=" + PathStateName(choice.path));
    LogOnline("peer seat=" + std::to_string(choice.seat) + " transport=" + PathStateName(choice.path));
    // Route 1 is what Send requires before it relays to a seat; 0 makes it refuse that seat's
    // virtual address.
    socket.SetSeatRoute(choice.seat, choice.path == PathState::Relay ? 1 : 0);
    // SetSeatRoute checks the range itself, but the array lookup here does not.
    if (choice.path != PathState::Direct && choice.seat >= 0 && choice.seat < 4 &&
        network_.punch_started[choice.seat]) {
      const int seat = choice.seat;
      socket.WithTransport([&](Transport&) { network_.rendezvous.ResetSeat(seat); });
    }
    if (choice.announce && session_.room) {
      const std::string id = session_.room->room;
      const TransportKind kind = choice.path == PathState::Relay ? TransportKind::Relay : TransportKind::Direct;
      const int32_t seat = choice.seat;
      SendRequest(
          RequestKind::MatchTransport, [&](int32_t seq) { return BuildMatchTransport(seq, id, seat, kind); },
          std::to_string(seat));
    }
  }
}

// Reacts to the error Send leaves when the relay sender refuses a frame. Relayed peers become
// Failed, which WatchEstablishment can turn into a no_path failure later in the same Pump.
// EndRelay comes last and clears the error, so one refusal is handled once.
void OnlineService::HandleRelayFailure(OnlineGameSocket& socket) {
  const std::string error = socket.LastError();
  if (error.empty() || session_.relay_token == 0) return;
  Log("online relay failed reason=" + error);
  network_.peers.relay_usable = false;
  network_.peers.link_lost = false;
  for (PeerState& p : network_.peers.peers) {
    if (p.path == PathState::Relay) p.path = PathState::Failed;
  }
  socket.EndRelay();
}

void OnlineService::KeepDirectPathsOpen(OnlineGameSocket& socket, double t) {
  // Sends at most every 5 s: a round at t = 100 sets the next to 105. Regular traffic keeps
  // address mappings in routers on the way from expiring.
  if (t < network_.keepalive_at) return;
  network_.keepalive_at = t + 5;
  for (const PeerState& p : network_.peers.peers) {
    if (p.path != PathState::Direct) continue;
    const Endpoint to = p.direct_endpoint;
    socket.WithTransport([&](Transport& transport) {
      // Built under the lock, since own_seat and token belong to the rendezvous.
      auto packet = BuildPunchPacket(1, network_.rendezvous.own_seat, network_.rendezvous.token);
      transport.Send(to, packet.data(), packet.size());
    });
  }
}

// match.ready whenever readiness changes; counted as sent only when it was
// actually queued.
void OnlineService::ReportReadiness() {
  const bool ready = EveryConnectedPeerHasAPath(network_.peers);
  if (!Online() || !connection_.channel || ready == network_.ready_sent || !session_.room) return;
  // OnDisconnected and ClearRoom reset ready_sent to false, so readiness is sent again for a
  // resumed or new room.
  network_.ready_sent = ready;
  const std::string id = session_.room->room;
  SendRequest(
      RequestKind::MatchReady, [&](int32_t seq) { return BuildMatchReady(seq, id, ready); }, "");
}

}  // namespace tbx::online
