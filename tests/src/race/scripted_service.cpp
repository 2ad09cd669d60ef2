/*
 * Drives a real online service through sign-in, room entry and room updates by playing the lobby's
 * side of the conversation. Requests that the service sends collect in a shared script; replies
 * and events are appended to the same script as JSON and reach the service at the next pump. The
 * order is sign-in, then entering a room, then updates, because each step relies on a request or
 * on room details left by the one before. Time advances a hundredth of a second per pump.
 */
#include "tests/src/race/scripted_service.h"

#include "online/protocol/identity.h"
#include "online/protocol/json_reader.h"

namespace tbx::test {
namespace {

// Gives null both when the text did not parse and when the member is missing. The pointer leads
// into the caller's value and must not outlive it.
const online::json::Value* Member(const std::optional<online::json::Value>& value, const char* name) {
  return value ? value->Find(name) : nullptr;
}

// Text without a string op gives an empty string, so callers can scan mixed traffic without
// checking it first.
std::string OpOf(const std::string& text) {
  auto value = online::json::ParseText(text, nullptr);
  const online::json::Value* op = Member(value, "op");
  return op && op->IsString() ? op->text : "";
}

// -1 stands for no usable sequence number, which lets the search for a request go on.
int SeqOf(const std::string& text) {
  auto value = online::json::ParseText(text, nullptr);
  const online::json::Value* seq = Member(value, "seq");
  return seq && seq->IsInteger() ? static_cast<int>(seq->integer) : -1;
}

// The player text is inserted without JSON escaping, so it must not hold quotes or backslashes.
std::string SeatJson(int seat, const std::string& player) {
  return "{\"seat\":" + std::to_string(seat) + ",\"player\":\"" + player + "\",\"name\":\"P" + std::to_string(seat) +
         "\",\"state\":\"connected\",\"ready\":true}";
}

}  // namespace

ScriptedService::ScriptedService() : script_(std::make_shared<online::Script>()) {
  online::ServiceConfig config;
  config.lobby_address = "ws://127.0.0.1:1";
  config.image_id = "tbx-usa-01234567";
  config.version = "0.1.0";
  config.identity_provider = [] { return online::IdentityFromToken(std::string(64, 'a')); };
  // The factory captures a local copy of the shared pointer instead of this object. A channel
  // opened later, or again after a close, shares the same script and its history.
  auto script = script_;
  config.channel_factory = [script](const std::string&) {
    ++script->opened;
    return std::make_unique<online::ScriptedChannel>(script);
  };
  config.stun_servers = "off";
  service_ = std::make_unique<online::OnlineService>(std::move(config));
}

// Replies to the newest request with this op, searching backwards. That request must already have
// been sent; otherwise the reply carries -1 and matches nothing. The body follows the number
// directly, so it must start with a comma: sequence 4 with the body ,"code":"ok" becomes
// {"re":4,"code":"ok"}.
void ScriptedService::Answer(const std::string& op, const std::string& body) {
  int seq = -1;
  for (auto it = script_->sent.rbegin(); it != script_->sent.rend() && seq < 0; ++it) {
    if (OpOf(*it) == op) seq = SeqOf(*it);
  }
  script_->events.push_back({online::ChannelEventKind::Text, "{\"re\":" + std::to_string(seq) + body + "}"});
  Pump();
}

// The pumps between the steps matter: the first lets the service open its channel, and the second
// lets it see the opening and send the hello that is answered next.
void ScriptedService::SignIn(bool race_telemetry) {
  service_->ApplySettings({true, "Ann"});
  Pump();
  script_->events.push_back({online::ChannelEventKind::Opened, ""});
  Pump();
  Answer("hello", std::string(",\"code\":\"ok\",\"friend_code\":\"AAAA-BBBB\",\"capabilities\":{\"race_telemetry\":") +
                      (race_telemetry ? "true" : "false") + "}");
}

// The service's own player always carries the friend code given at sign-in, in seat 0 when hosting
// and in seat 1 otherwise. Room id and own seat come from the members, so those must be set first.
std::string ScriptedService::RoomJson(const std::string& state) const {
  const std::string host = own_seat_ == 0 ? "AAAA-BBBB" : "HOST-0001";
  const std::string guest = own_seat_ == 0 ? "CCCC-DDDD" : "AAAA-BBBB";
  return "{\"room\":\"" + room_ + "\",\"host\":\"" + host +
         "\",\"host_name\":\"P0\",\"capacity\":2,\"players\":2,"
         "\"state\":\"" +
         state + "\",\"seats\":[" + SeatJson(0, host) + "," + SeatJson(1, guest) + "]}";
}

// Stores the id and seat before anything else because the room JSON is built from them. A host
// gets its room by inviting a friend; a guest first receives an invite and then accepts it under
// the same id.
void ScriptedService::EnterRoom(const std::string& id, int own_seat, const std::string& state) {
  room_ = id;
  own_seat_ = own_seat;
  if (own_seat == 0) {
    service_->InviteFriend("CCCC-DDDD", std::vector<online::RoomRule>{{"laps", 3}});
    Pump();
    Answer("room.host", ",\"code\":\"ok\",\"seat\":0,\"relay_token\":7,\"room\":" + RoomJson(state));
  } else {
    script_->events.push_back({online::ChannelEventKind::Text, "{\"ev\":\"invite.received\",\"invite\":{\"id\":\"I-" +
                                                                   id +
                                                                   "\",\"host\":\"HOST-0001\",\"host_name\":\"P0\"}}"});
    Pump();
    service_->AcceptInvite("I-" + id);
    Pump();
    Answer("invite.accept",
           ",\"code\":\"ok\",\"seat\":" + std::to_string(own_seat) + ",\"relay_token\":9,\"room\":" + RoomJson(state));
  }
}

// Sent as an event, not as a reply, so it needs no earlier request. The room must have been
// entered, as its id and seats are reused.
void ScriptedService::UpdateRoom(const std::string& state) {
  script_->events.push_back(
      {online::ChannelEventKind::Text, "{\"ev\":\"room.updated\",\"room\":" + RoomJson(state) + "}"});
  Pump();
}

// Searches everything sent since construction, so repeated calls return earlier matches again.
std::vector<std::string> ScriptedService::Sent(const std::string& op) const {
  std::vector<std::string> texts;
  for (const std::string& text : script_->sent) {
    if (OpOf(text) == op) texts.push_back(text);
  }
  return texts;
}

}  // namespace tbx::test
