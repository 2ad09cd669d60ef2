/*
 * Drives a Lobby by direct calls and reads its replies from the texts each client's sink has
 * recorded. SignIn opens a link and sends a hello through Request, which hands the text to the
 * lobby and then looks for the answer among the texts added meanwhile. Request leaves those texts
 * in place, so events that came with an answer stay until TakeEvent or Events removes them.
 * Nothing here waits: the lobby's clock reads `now`, which stands still until the test moves it.
 */
#include "tests/lobby/in_process_lobby.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "online/protocol/identity.h"
#include "tests/lobby/lobby_harness.h"

namespace tbx::lobby::test {

Options InProcessLobby::Unlimited() {
  // Only the two bursts are raised; every other limit keeps its default.
  Options options;
  options.limits.hello_burst = 1e6;
  options.limits.op_burst = 1e6;
  return options;
}

InProcessLobby::InProcessLobby(Options options, const std::string& db) {
  std::string error;
  EXPECT_TRUE(storage_.Open(db, &error)) << error;
  // Both callbacks capture `this`, so the object must stay where it was built while the lobby
  // lives.
  lobby_ = std::make_unique<Lobby>(std::move(options), &storage_, [this] { return now; });
  lobby_->SetLogSink([this](const std::string& line) { log_.push_back(line); });
}

std::string InProcessLobby::TokenOf(int player) {
  std::string token(64, '0');
  std::string number = std::to_string(player);
  // Overwrites the last digits of 64 zeros, so the length stays 64: player 12 gives 62 zeros and
  // then "12".
  token.replace(64 - number.size(), number.size(), number);
  return token;
}

std::string InProcessLobby::CodeOf(int player) { return online::FriendCodeFromToken(TokenOf(player)); }

InProcessLobby::Client& InProcessLobby::Open(const std::string& address) {
  // Held by pointer, so the returned reference and the sink address given to the lobby survive
  // growth of the vector. Closed clients stay in it too.
  clients_.push_back(std::make_unique<Client>());
  Client& client = *clients_.back();
  client.link = lobby_->Open(&client.sink, address);
  return client;
}

InProcessLobby::Client& InProcessLobby::SignIn(int player, const Json& extra, const std::string& address) {
  // Keeps the highest number: after players 5 and 2, the overload without a number signs in player
  // 6.
  players_ = std::max(players_, player);
  Client& client = Open(address);
  client.code = CodeOf(player);
  client.hello = Request(client, "hello", HelloBody(client.code, TokenOf(player), "P" + std::to_string(player), extra));
  EXPECT_EQ(client.hello["code"], "ok") << client.hello;
  return client;
}

InProcessLobby::Client& InProcessLobby::SignIn(const std::string& address, const Json& extra) {
  return SignIn(players_ + 1, extra, address);
}

void InProcessLobby::Close(Client& client) {
  lobby_->OnClosed(client.link);
  // The texts already received can still be read, but Request must not be called on this client
  // again.
  client.link = nullptr;
}

Json InProcessLobby::Request(Client& client, const std::string& op, const Json& body) {
  int64_t seq = ++client.seq;
  Json message = {{"op", op}, {"seq", seq}};
  // Copied last, so a body member named "op" or "seq" replaces the one set above, while the search
  // below still uses the counter's number.
  for (auto it = body.begin(); it != body.end(); ++it) message[it.key()] = it.value();
  size_t from = client.sink.texts.size();
  lobby_->OnText(client.link, message.dump());
  for (size_t i = from; i < client.sink.texts.size(); ++i) {
    // With exceptions off, a text that is not JSON gives a discarded value, which is no object and
    // is skipped.
    Json j = Json::parse(client.sink.texts[i], nullptr, false);
    if (j.is_object() && j.contains("re") && j["re"] == seq) return j;
  }
  return Json{{"code", "no_answer"}};
}

std::vector<Json> InProcessLobby::TakeEvents(Client& client, const std::string& name, size_t most) {
  std::vector<Json> events;
  std::erase_if(client.sink.texts, [&](const std::string& text) {
    // Once enough are taken, later matches stay for the next call.
    if (events.size() == most) return false;
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("ev", "") != name) return false;
    events.push_back(std::move(j));
    return true;
  });
  return events;
}

std::optional<Json> InProcessLobby::TakeEvent(Client& client, const std::string& name) {
  auto events = TakeEvents(client, name, 1);
  if (events.empty()) return std::nullopt;
  return std::move(events.front());
}

std::vector<Json> InProcessLobby::Events(Client& client, const std::string& name) {
  return TakeEvents(client, name, SIZE_MAX);
}

void InProcessLobby::SeatPair(Pair* pair, const Json& guest_extra) {
  Client& host = SignIn();
  Client& guest = SignIn("127.0.0.1", guest_extra);
  pair->host = &host;
  pair->guest = &guest;
  // A failed ASSERT only returns from this function, leaving the pair partly filled, and the
  // caller carries on.
  ASSERT_EQ(Request(host, "friends.add", {{"code", guest.code}})["state"], "requested");
  ASSERT_EQ(Request(guest, "friends.accept", {{"player", host.code}})["code"], "ok");
  Json hosted = Request(host, "room.host", {{"capacity", 2}});
  ASSERT_EQ(hosted["code"], "ok") << hosted;
  pair->room = hosted["room"]["room"];
  pair->host_token = hosted["relay_token"];
  ASSERT_EQ(Request(host, "invite.send", {{"player", guest.code}})["code"], "ok");
  auto received = TakeEvent(guest, "invite.received");
  ASSERT_TRUE(received);
  Json accepted = Request(guest, "invite.accept", {{"invite", (*received)["invite"]["id"]}});
  ASSERT_EQ(accepted["code"], "ok") << accepted;
  pair->guest_seat = accepted["seat"];
  pair->guest_token = accepted["relay_token"];
}

std::optional<StoredPlayer> InProcessLobby::Stored(int player) {
  std::optional<StoredPlayer> found;
  EXPECT_TRUE(storage_.FindPlayer(CodeOf(player), &found)) << storage_.last_error();
  return found;
}

bool InProcessLobby::Logged(const std::string& part) const {
  // The log is not cleared between steps, so a line from an earlier one matches too.
  for (const auto& line : log_)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace tbx::lobby::test
