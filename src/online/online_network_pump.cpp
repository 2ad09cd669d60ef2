// The network pump of a room: public endpoint, advertisement, hole punching,
// path choice, relay failure, keep-alive and readiness.

#include <chrono>
#include <thread>

#include "online/game_socket.h"
#include "online/online_service.h"
#include "online/stun_client.h"
#include "rex/signal_stack.h"

namespace tbx::online {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A mapped endpoint worth telling the peers about.
bool IsPublicEndpoint(const Endpoint& endpoint) {
  if (endpoint.port == 0) return false;
  uint32_t a = endpoint.address;
  uint32_t first = a >> 24;
  if (first < 1 || first > 223) return false;
  if (first == 10 || first == 127) return false;
  if ((a & 0xFFF00000u) == 0xAC100000u) return false;  // 172.16.0.0/12
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return false;  // 192.168.0.0/16
  if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
  if ((a & 0xFFC00000u) == 0x64400000u) return false;  // 100.64.0.0/10
  return true;
}

struct StunLookupJob {
  std::shared_ptr<OnlineService::StunLookup> lookup;
  std::function<std::vector<Endpoint>(const std::string&)> resolver;
  std::string servers;
  void Run() {
    std::vector<Endpoint> endpoints = resolver(servers);
    std::lock_guard lock(lookup->mutex);
    lookup->endpoints = std::move(endpoints);
    lookup->done = true;
  }
};

}  // namespace

std::vector<Endpoint> ResolveStunServers(const std::string& servers) {
  std::vector<Endpoint> endpoints;
  if (!EnsureWinsock()) return endpoints;
  for (const StunServerName& entry : ParseStunServers(servers)) {
    uint32_t address = ResolveIPv4(entry.host);
    if (address != 0) endpoints.push_back(Endpoint{address, entry.port});
  }
  return endpoints;
}

void OnlineService::PumpSocket(OnlineGameSocket& socket, double t) {
  const int64_t now_ms = SteadyMs();
  socket.Drain();

  // Stage 0 -> 1: look up the public endpoint.
  if (endpoint_stage == 0 && state == 3 && !peers.peers.empty()) {
    endpoint_stage = 1;
    stun_started = false;
    public_endpoint = Endpoint{};
    if (!stun_endpoints && !stun_lookup) {
      stun_lookup = std::make_shared<StunLookup>();
      auto job = std::make_unique<StunLookupJob>();
      job->lookup = stun_lookup;
      job->resolver = config.stun_resolver ? config.stun_resolver : ResolveStunServers;
      job->servers = config.stun_servers;
      if (config.run_inline) {
        job->Run();
      } else {
        std::thread([job = std::move(job)]() mutable {
          rex::EnsureSignalStack();
          job->Run();
        }).detach();
      }
    }
  }

  if (endpoint_stage == 1 && !stun_started) {
    bool ready = true;
    std::vector<Endpoint> servers;
    if (stun_endpoints) {
      servers = *stun_endpoints;
    } else if (stun_lookup) {
      std::lock_guard lock(stun_lookup->mutex);
      if (!stun_lookup->done) {
        ready = false;
      } else {
        servers = stun_lookup->endpoints;
      }
    }
    if (ready) {
      if (!stun_endpoints && stun_lookup) {
        stun_lookup.reset();
        if (!servers.empty()) stun_endpoints = servers;
      }
      stun_started = true;
      uint16_t port = socket.BoundPort();
      socket.WithTransport([&](Transport& transport) { rendezvous.StartStun(servers, port, now_ms, transport); });
    }
  }

  if (endpoint_stage == 1 && stun_started) {
    StunState stun_state = StunState::Querying;
    Endpoint mapped;
    socket.WithTransport([&](Transport&) {
      stun_state = rendezvous.stun_state;
      mapped = rendezvous.mapped;
    });
    if (stun_state != StunState::Querying) {
      public_endpoint = stun_state == StunState::Mapped ? mapped : Endpoint{};
      endpoint_stage = 2;
      stun_done_at = t;
    }
  }

  // Advertise.
  if (endpoint_stage == 2 && state == 3) {
    if (endpoint_sent) {
      bool waiting = false;
      for (const PeerState& p : peers.peers) waiting |= p.connected && p.path == PathState::Pending;
      if (waiting && t - stun_done_at >= 20) {
        endpoint_stage = 0;
        endpoint_sent = false;
        return;
      }
    } else if (room) {
      EndpointFields fields;
      fields.port = socket.BoundPort();
      fields.lan = config.lan_addresses;
      const bool is_public = IsPublicEndpoint(public_endpoint);
      if (is_public) {
        fields.public_ip = FormatIPv4(public_endpoint.address);
        fields.public_port = public_endpoint.port;
        fields.candidates.push_back({fields.public_ip, public_endpoint.port, "srflx"});
      }
      for (const std::string& lan : fields.lan) fields.candidates.push_back({lan, fields.port, "host"});
      if (fields.candidates.size() > 6) fields.candidates.resize(6);
      fields.relay = relay_token != 0;
      Log(std::string("online endpoint advertised public=") + (is_public ? "true" : "false") +
          " port=" + std::to_string(fields.port));
      LogOnline("endpoint seat=" + std::to_string(own_seat) + " public=" + (is_public ? "yes" : "no") +
                " lan=" + std::to_string(config.lan_addresses.size()));
      std::string id = room->room;
      SendRequest(RequestKind::MatchEndpoint, [&](int32_t seq) { return BuildMatchEndpoint(seq, id, fields); }, "");
      endpoint_sent = true;
    }
  }

  // Start punching.
  if (endpoint_stage == 2 && endpoint_sent) {
    const double probe_deadline = t + 2.5;
    const double minimum_deadline = t + 1.5;
    for (PeerState& p : peers.peers) {
      if (!p.connected || (p.path != PathState::Pending && p.path != PathState::Probing)) continue;
      if (p.path == PathState::Pending) {
        p.path = PathState::Probing;
        p.deadline = probe_deadline;
        LogOnline("peer seat=" + std::to_string(p.seat) + " probing");
      }
      if (p.has_peer_info && p.seat >= 0 && p.seat < 4 && !punch_started[p.seat]) {
        std::vector<PunchCandidate> candidates =
            BuildPunchCandidates(p.peer, config.lan_addresses, public_endpoint.address);
        if (p.path == PathState::Probing && p.deadline < minimum_deadline) p.deadline = minimum_deadline;
        punch_started[p.seat] = true;
        int seat = p.seat;
        socket.WithTransport(
            [&](Transport& transport) { rendezvous.StartSeat(seat, candidates, SteadyMs(), transport); });
      }
    }
  }

  socket.WithTransport([&](Transport& transport) { rendezvous.Pump(now_ms, transport); });

  // Fold the rendezvous results.
  socket.WithTransport([&](Transport&) {
    for (PeerState& p : peers.peers) {
      if (p.seat < 0 || p.seat > 3 || !punch_started[p.seat]) continue;
      const PunchSeat& seat = rendezvous.seats[p.seat];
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
    if (peers.own_seat != 0) {
      for (PeerState& p : peers.peers) {
        if (p.seat != 0 || p.host_transport != TransportKind::Direct || p.direct_ok) continue;
        if (rendezvous.seats[0].heard.empty()) continue;
        if (p.path == PathState::Direct || p.path == PathState::Relay) continue;
        if (p.path == PathState::Pending) {
          p.path = PathState::Probing;
          p.deadline = t + 2.5;
        }
        p.direct_endpoint = rendezvous.seats[0].heard.front();
        p.direct_ok = true;
        p.punch_failed = false;
      }
    }
  });

  // Choose and apply paths.
  for (const PathChoice& choice : peers.ChoosePaths(t)) {
    Log("online path seat=" + std::to_string(choice.seat) + " path=" + PathStateName(choice.path));
    LogOnline("peer seat=" + std::to_string(choice.seat) + " transport=" + PathStateName(choice.path));
    socket.SetSeatRoute(choice.seat, choice.path == PathState::Relay ? 1 : 0);
    if (choice.path != PathState::Direct && choice.seat >= 0 && choice.seat < 4 && punch_started[choice.seat]) {
      int seat = choice.seat;
      socket.WithTransport([&](Transport&) { rendezvous.ResetSeat(seat); });
    }
    if (choice.announce && room) {
      std::string id = room->room;
      TransportKind kind = choice.path == PathState::Relay ? TransportKind::Relay : TransportKind::Direct;
      int32_t seat = choice.seat;
      SendRequest(RequestKind::MatchTransport,
                  [&](int32_t seq) { return BuildMatchTransport(seq, id, seat, kind); }, std::to_string(seat));
    }
  }

  // Relay failure.
  std::string error = socket.LastError();
  if (!error.empty() && relay_token != 0) {
    Log("online relay failed reason=" + error);
    peers.relay_usable = false;
    peers.link_lost = false;
    for (PeerState& p : peers.peers) {
      if (p.path == PathState::Relay) p.path = PathState::Failed;
    }
    socket.EndRelay();
  }

  // Keep direct paths open.
  if (t >= keepalive_at) {
    keepalive_at = t + 5;
    for (const PeerState& p : peers.peers) {
      if (p.path != PathState::Direct) continue;
      Endpoint to = p.direct_endpoint;
      socket.WithTransport([&](Transport& transport) {
        auto packet = BuildPunchPacket(1, rendezvous.own_seat, rendezvous.token);
        transport.Send(to, packet.data(), packet.size());
      });
    }
  }

  // Readiness. Counted as sent only when it was actually queued.
  bool any = false;
  bool ready = true;
  for (const PeerState& p : peers.peers) {
    if (!p.connected) continue;
    any = true;
    if (p.path != PathState::Direct && p.path != PathState::Relay) ready = false;
  }
  ready = ready && any;
  if (state != 3 || !channel || ready == ready_sent || !room) return;
  ready_sent = ready;
  std::string id = room->room;
  SendRequest(RequestKind::MatchReady, [&](int32_t seq) { return BuildMatchReady(seq, id, ready); }, "");
}

}  // namespace tbx::online
