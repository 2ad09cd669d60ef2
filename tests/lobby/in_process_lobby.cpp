#include "in_process_lobby.h"

#include <gtest/gtest.h>

#include "online/protocol/identity.h"

namespace tbx::lobby::test {

using Json = nlohmann::json;

Options InProcessLobby::Unlimited() {
  Options options;
  options.limits.hello_burst = 1e6;
  options.limits.op_burst = 1e6;
  return options;
}

InProcessLobby::InProcessLobby(Options options) {
  EXPECT_TRUE(storage_.Open(":memory:", nullptr));
  lobby_ = std::make_unique<Lobby>(std::move(options), &storage_, [this] { return now; });
  lobby_->SetLogSink([this](const std::string& line) { log_.push_back(line); });
}

InProcessLobby::Client& InProcessLobby::Open(const std::string& address) {
  clients_.push_back(std::make_unique<Client>());
  Client& client = *clients_.back();
  client.link = lobby_->Open(&client.sink, address);
  return client;
}

InProcessLobby::Client& InProcessLobby::SignIn(const std::string& address, const Json& extra) {
  Client& client = Open(address);
  std::string token(64, '0');
  std::string number = std::to_string(++players_);
  token.replace(64 - number.size(), number.size(), number);
  client.code = online::FriendCodeFromToken(token);
  Json hello = {{"proto", 1}, {"game", "tumbo-racers-pc"}, {"image", "tbx-usa-0123abcd"}, {"build", 1},
                {"player", client.code}, {"token", token}, {"name", "P" + number}, {"version", "0.1.0"},
                {"platform", "Linux"}, {"presence", true}, {"relay", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) hello[it.key()] = it.value();
  EXPECT_EQ(Request(client, "hello", hello)["code"], "ok");
  return client;
}

Json InProcessLobby::Request(Client& client, const std::string& op, const Json& body) {
  int64_t seq = ++client.seq;
  Json message = {{"op", op}, {"seq", seq}};
  for (auto it = body.begin(); it != body.end(); ++it) message[it.key()] = it.value();
  size_t from = client.sink.texts.size();
  lobby_->OnText(client.link, message.dump());
  for (size_t i = from; i < client.sink.texts.size(); ++i) {
    Json j = Json::parse(client.sink.texts[i], nullptr, false);
    if (j.is_object() && j.contains("re") && j["re"] == seq) return j;
  }
  return Json{{"code", "no_answer"}};
}

std::optional<Json> InProcessLobby::TakeEvent(Client& client, const std::string& name) {
  auto& texts = client.sink.texts;
  for (auto it = texts.begin(); it != texts.end(); ++it) {
    Json j = Json::parse(*it, nullptr, false);
    if (j.is_object() && j.value("ev", "") == name) {
      texts.erase(it);
      return j;
    }
  }
  return std::nullopt;
}

void InProcessLobby::SeatPair(Pair* pair, const Json& guest_extra) {
  Client& host = SignIn();
  Client& guest = SignIn("127.0.0.1", guest_extra);
  pair->host = &host;
  pair->guest = &guest;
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

bool InProcessLobby::Logged(const std::string& part) const {
  for (const auto& line : log_)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace tbx::lobby::test
