// tbx-lobby against the program's own side of the protocol: its WebSocket client, its message builders
// and its strict reader of server messages. Every text the service sends must be accepted by the reader.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lobby_harness.h"
#include "online/protocol/client_messages.h"
#include "online/protocol/identity.h"
#include "online/protocol/relay_frame.h"
#include "online/protocol/server_messages.h"
#include "online/websocket_client.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/test_ca.h"

namespace tbx::lobby::test {
namespace {

using online::MessageKind;
using online::ServerMessage;

// Drives the service through the program's own WebSocket client, builders and parser. A reader
// thread queues raw messages, and they are parsed only when a test looks for one, so a rejected
// text is reported from the test's own thread.
class ProgramClient {
 public:
  explicit ProgramClient(std::string name) {
    identity_token = online::RandomHex(32);
    code = online::FriendCodeFromToken(identity_token);
    this->name = std::move(name);
  }
  ~ProgramClient() {
    // The reader leaves its loop only when Receive returns false, so the socket is closed before
    // the join. After a failed Connect both members are empty and nothing happens.
    if (ws_) ws_->Close();
    if (reader_.joinable()) reader_.join();
  }

  bool Connect(const std::string& address) {
    std::string error;
    ws_ = online::ConnectWebSocket(address, 8000, &error);
    if (!ws_) {
      ADD_FAILURE() << "connect " << address << ": " << error;
      return false;
    }
    // Started only once ws_ is set, because the thread uses it without a lock. Sends go straight
    // to ws_ as well and need a Connect that returned true.
    reader_ = std::thread([this] {
      std::string message;
      bool binary = false;
      while (ws_->Receive(message, binary)) {
        std::lock_guard lock(mutex_);
        inbox_.emplace_back(message, binary);
        cv_.notify_all();
      }
      // Set under the lock, so that a waiter cannot miss the change between its check and its
      // wait.
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    });
    return true;
  }

  bool Send(const std::string& text) { return ws_->SendText(text); }
  bool SendBinary(const std::vector<uint8_t>& bytes) { return ws_->SendBinary(bytes.data(), bytes.size()); }
  // Numbers start at 1 and belong to this client alone, so host and guest may use the same ones.
  int32_t NextSeq() { return ++seq_; }

  // The next text that the reader turns into a message matching pred. A text the reader rejects is a
  // failure of the test: the program would log "malformed server message" for it.
  std::optional<ServerMessage> Next(const std::function<bool(const ServerMessage&)>& pred,
                                    std::chrono::milliseconds timeout = 5s) {
    // pred runs under this lock and must not call back into the client. Texts that do not match
    // stay queued and are parsed again on the next pass, so events may be awaited in another order
    // than they arrived.
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        // Binary messages are left for Binary() and never reach the text parser.
        if (it->second) continue;
        auto parsed = online::ParseServerMessage(it->first);
        if (!parsed) {
          // ADD_FAILURE marks the test as failed and lets it go on. The text is then dropped, so a
          // later pass does not report it again.
          ADD_FAILURE() << "the program's reader rejects: " << it->first;
          it = inbox_.erase(it);
          if (it == inbox_.end()) break;
          continue;
        }
        if (pred(*parsed)) {
          inbox_.erase(it);
          return parsed;
        }
      }
      // The end of the link is looked at after the scan, so the queue of a link that has ended is
      // still searched.
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::optional<ServerMessage> Answer(int32_t seq) {
    // Both conditions matter: the kind keeps events out, and seq picks the answer to this one
    // request.
    return Next([seq](const ServerMessage& m) { return m.kind == MessageKind::Response && m.seq == seq; });
  }
  std::optional<ServerMessage> Event(MessageKind kind) {
    return Next([kind](const ServerMessage& m) { return m.kind == kind; });
  }
  std::optional<std::vector<uint8_t>> Binary(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
        if (it->second) {
          std::vector<uint8_t> bytes(it->first.begin(), it->first.end());
          inbox_.erase(it);
          return bytes;
        }
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // Texts still queued, each checked by the reader.
  void CheckRest() {
    // The predicate refuses everything, so the search goes through the queue and parses the texts
    // in it. The 200 ms leave time for late ones, and valid texts stay queued.
    Next([](const ServerMessage&) { return false; }, 200ms);
  }

  std::optional<ServerMessage> Hello() {
    online::HelloFields f;
    f.image = "tbx-usa-0123abcd";
    f.player = code;
    f.token = identity_token;
    f.name = name;
    f.version = "0.1.0";
    f.platform = "Linux";
    f.relay = true;
    int32_t s = NextSeq();
    // The result of the send is not looked at; a failed one shows as an empty optional when the
    // wait for the answer runs out.
    Send(online::BuildHello(s, f));
    return Answer(s);
  }

  std::string identity_token, code, name;

 private:
  std::unique_ptr<online::WebSocket> ws_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // The text or bytes, with true for binary. Guarded by mutex_, as is ended_.
  std::deque<std::pair<std::string, bool>> inbox_;
  bool ended_ = false;
  int32_t seq_ = 0;
};

// Takes two clients through the whole life of a room: friendship, invitation, endpoints, relay,
// race, reopening and closing. Each step uses identifiers from earlier answers, so the order
// cannot be changed freely.
TEST(LobbyProgramClientIntegrationTest, TheProgramsReaderAcceptsEveryMessageOfARoom) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  online::HttpResponse health;
  ASSERT_TRUE(online::HttpGetOnlineService(lobby.address(), "/health", 6000, &health));
  EXPECT_EQ(health.status, 200u);
  // The body is compared as text, so even a new order of its members would fail here.
  EXPECT_EQ(health.body, R"({"service":"tbx-lobby","protocol":1})");

  ProgramClient host("Host"), guest("Guest");
  ASSERT_TRUE(host.Connect(lobby.address()));
  ASSERT_TRUE(guest.Connect(lobby.address()));
  auto greeted = host.Hello();
  ASSERT_TRUE(greeted);
  ASSERT_EQ(greeted->code, "ok");
  // Both sides work the friend code out from the token, and this checks that they agree.
  EXPECT_EQ(greeted->friend_code, host.code);
  ASSERT_TRUE(greeted->capabilities);
  EXPECT_TRUE(greeted->capabilities->relay_supported);
  EXPECT_TRUE(greeted->capabilities->room_reopen);
  EXPECT_EQ(greeted->capabilities->relay_max_payload, 1472);
  ASSERT_EQ(guest.Hello()->code, "ok");

  int32_t s = host.NextSeq();
  host.Send(online::BuildAddFriend(s, guest.code));
  EXPECT_EQ(host.Answer(s)->state, "requested");
  auto request = guest.Event(MessageKind::FriendRequest);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request.player, host.code);
  s = guest.NextSeq();
  guest.Send(online::BuildPlayerRequest("friends.accept", s, host.code));
  EXPECT_EQ(guest.Answer(s)->code, "ok");
  auto added = host.Event(MessageKind::FriendAdded);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->friend_info.player, guest.code);
  EXPECT_EQ(added->friend_info.state, online::FriendState::Online);

  s = guest.NextSeq();
  guest.Send(online::WrapMessage("friends.list", s, ""));
  auto list = guest.Answer(s);
  ASSERT_TRUE(list && list->friends);
  ASSERT_EQ(list->friends->size(), 1u);
  EXPECT_EQ((*list->friends)[0].player, host.code);

  s = host.NextSeq();
  // The negative value makes sure that a rule below zero passes the builder and the service.
  host.Send(online::BuildRoomHost(s, 4, {{"laps", 3}, {"mode", -2}}));
  auto hosted = host.Answer(s);
  ASSERT_TRUE(hosted && hosted->room) << "the room.host answer must carry the room";
  EXPECT_EQ(hosted->seat, 0);
  EXPECT_NE(hosted->relay_token, 0u);
  EXPECT_EQ(hosted->room->capacity, 4);
  EXPECT_EQ(hosted->room->state, online::RoomState::Open);
  std::string room = hosted->room->room;

  s = host.NextSeq();
  host.Send(online::BuildPlayerRequest("invite.send", s, guest.code));
  auto sent = host.Answer(s);
  ASSERT_EQ(sent->code, "ok");
  EXPECT_FALSE(sent->invite_id.empty());
  EXPECT_GT(sent->expires, 0);
  auto invite = guest.Event(MessageKind::InviteReceived);
  ASSERT_TRUE(invite && invite->invite);
  EXPECT_EQ(invite->invite->host, host.code);
  EXPECT_EQ(invite->invite->capacity, 4);
  s = guest.NextSeq();
  guest.Send(online::BuildInviteAccept(s, invite->invite->id));
  auto seated = guest.Answer(s);
  ASSERT_TRUE(seated && seated->room);
  // The host sits in seat 0 and the guest gets seat 1; the checks below tell the two apart by
  // these numbers.
  EXPECT_EQ(seated->seat, 1);
  EXPECT_EQ(seated->room->seats[1].state, online::SeatState::Connected);
  // The order of these two waits does not matter, since each leaves messages of other kinds in the
  // queue.
  ASSERT_TRUE(host.Event(MessageKind::InviteEnded));
  ASSERT_TRUE(host.Event(MessageKind::RoomUpdated));

  online::EndpointFields ep;
  ep.port = 7101;
  ep.lan = {"192.168.1.5"};
  ep.public_ip = "203.0.113.9";
  ep.public_port = 40001;
  ep.candidates = {{"192.168.1.5", 7101, "host"}, {"203.0.113.9", 40001, "srflx"}};
  ep.relay = true;
  s = host.NextSeq();
  host.Send(online::BuildMatchEndpoint(s, room, ep));
  EXPECT_EQ(host.Answer(s)->code, "ok");
  auto peer = guest.Event(MessageKind::MatchPeer);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer.room, room);
  // The event names the sender's seat: the guest sees 0 here, and the host sees 1 when the guest's
  // endpoint arrives.
  EXPECT_EQ(peer->peer.seat, 0);
  EXPECT_EQ(peer->peer.port, 7101);
  EXPECT_EQ(peer->peer.public_ip, "203.0.113.9");
  EXPECT_EQ(peer->peer.public_port, 40001);
  EXPECT_EQ(peer->peer.candidates.size(), 2u);
  // The guest reuses the same fields with another port and no public address, so the service also
  // has to pass on an endpoint without one.
  ep.port = 7102;
  ep.public_ip.clear();
  ep.public_port = 0;
  s = guest.NextSeq();
  guest.Send(online::BuildMatchEndpoint(s, room, ep));
  EXPECT_EQ(guest.Answer(s)->code, "ok");
  auto host_peer = host.Event(MessageKind::MatchPeer);
  ASSERT_TRUE(host_peer);
  EXPECT_EQ(host_peer->peer.seat, 1);
  EXPECT_TRUE(host_peer->peer.same_network);

  s = guest.NextSeq();
  guest.Send(online::BuildMatchPick(s, room, 2, 7));
  EXPECT_EQ(guest.Answer(s)->code, "ok");
  // Other room updates may be queued before this one, so the search asks for the pick itself and
  // not just for the kind.
  auto picked = host.Next([](const ServerMessage& m) {
    return m.kind == MessageKind::RoomUpdated && m.room && m.room->seats[1].pick == 2;
  });
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->room->seats[1].character, 7);
  s = host.NextSeq();
  // The host names the guest's seat 1, while the guest's event carries 0, the host's seat: each
  // side sees the number of the other.
  host.Send(online::BuildMatchTransport(s, room, 1, online::TransportKind::Relay));
  EXPECT_EQ(host.Answer(s)->code, "ok");
  auto transport = guest.Event(MessageKind::MatchTransport);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->transport, online::TransportKind::Relay);
  EXPECT_EQ(transport->transport_seat, 0);

  // A relay frame as the program's game socket builds it.
  uint8_t payload[3] = {7, 8, 9};
  // The guest sends under its own relay token. At the host the frame carries the host's token as
  // session and seat 1 for the sender, while sequence 1 comes through unchanged.
  auto frame = online::BuildRelayFrame(seated->relay_token, 1, 0, payload, sizeof payload);
  ASSERT_TRUE(guest.SendBinary(frame));
  auto at_host = host.Binary();
  ASSERT_TRUE(at_host);
  auto parsed = online::ParseRelayFrame(at_host->data(), at_host->size(), nullptr);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->seat, 1);
  EXPECT_EQ(parsed->session, hosted->relay_token);
  EXPECT_EQ(parsed->sequence, 1u);

  s = host.NextSeq();
  host.Send(online::BuildRoomRequest("room.start", s, room, ""));
  auto started = host.Answer(s);
  ASSERT_TRUE(started && started->room);
  EXPECT_EQ(started->room->state, online::RoomState::Racing);
  online::RaceCompleteFields done;
  done.race = 1;
  done.room = room;
  done.duration_ms = 95000;
  done.places = {1, 2};
  s = host.NextSeq();
  // The result is sent while the room is racing. The reopen that follows brings the same room back
  // to Open with new rules, 5 laps in place of 3.
  host.Send(online::BuildRaceComplete(s, done));
  EXPECT_EQ(host.Answer(s)->code, "ok");
  s = host.NextSeq();
  host.Send(online::BuildRoomReopen(s, room, {{"laps", 5}}));
  auto reopened = host.Answer(s);
  ASSERT_TRUE(reopened && reopened->room);
  EXPECT_EQ(reopened->room->state, online::RoomState::Open);
  s = host.NextSeq();
  host.Send(online::BuildRoomRequest("room.leave", s, room, ""));
  EXPECT_EQ(host.Answer(s)->code, "ok");
  // The guest sends nothing here; the host's leaving alone must close the room for it, with the
  // reason given.
  auto closed = guest.Event(MessageKind::RoomClosed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "host_left");
  // Messages that no step waited for are still in the queues. Parsing them here extends the check
  // of the reader to those as well.
  host.CheckRest();
  guest.CheckRest();
}

// Checks that the program's client reaches the service over TLS, for plain HTTP requests and for
// the WebSocket, with a certificate from a test authority.
TEST(LobbyProgramClientIntegrationTest, SecureLinkWithATestCertificate) {
  tbx::test::TestCa ca;
  auto leaf = ca.Issue("127.0.0.1", {"DNS:localhost", "IP:127.0.0.1"});
  // Declared before the service, so the folder with the key files is destroyed after the process
  // has been stopped.
  tbx::test::TempFolder folder;
  tbx::test::WriteFileBytes(folder / "cert.pem", leaf.cert_pem);
  tbx::test::WriteFileBytes(folder / "key.pem", leaf.key_pem);
  LobbyProcess lobby(
      {"--db", ":memory:", "--tls-cert", (folder / "cert.pem").string(), "--tls-key", (folder / "key.pem").string()});
  ASSERT_TRUE(lobby.running());
  // Has to come before the first secure connection, or the client would refuse a certificate from
  // an authority it does not know.
  ca.TrustInThisProcess();
  std::string address = "wss://127.0.0.1:" + std::to_string(lobby.port()) + "/";
  online::HttpResponse health;
  std::string error;
  ASSERT_TRUE(online::HttpGetOnlineService(address, "/health", 6000, &health, &error)) << error;
  EXPECT_EQ(health.status, 200u);
  ProgramClient player("Secure");
  ASSERT_TRUE(player.Connect(address));
  auto greeted = player.Hello();
  ASSERT_TRUE(greeted);
  EXPECT_EQ(greeted->code, "ok");
  // A plain link to the secure port gets no WebSocket.
  WsClient plain;
  // The port expects a TLS handshake and gets a plain HTTP request, so no upgrade answer can come
  // back and Connect returns false.
  EXPECT_FALSE(plain.Connect(lobby.port()));
  // A failed handshake must cost only that one connection and not the service.
  EXPECT_TRUE(lobby.Alive());
}

}  // namespace
}  // namespace tbx::lobby::test
