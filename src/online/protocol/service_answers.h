#pragma once

// The service's half of the lobby protocol: the records of its answers and
// events and their writers. The texts are those the service has always sent:
// members in byte-wise key order, integers as integers, strings valid UTF-8
// (JsonStrings::Utf8). The program reads them with server_messages.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/protocol/json_writer.h"
#include "online/protocol/server_messages.h"
#include "online/protocol/states.h"

namespace tbx::online {

// Answers: {"re":seq,"code":...} and the members of their record.
struct HelloAnswer {
  std::string friend_code;
  ServiceCapabilities capabilities;  // `received` is not written
  std::string resume;                // the room where the player holds a reconnecting seat, or ""
  int64_t time = 0;                  // unix milliseconds
};
struct FriendListAnswer {
  std::vector<FriendInfo> friends;
};
struct FriendRequestsAnswer {
  std::vector<FriendRequest> incoming, outgoing;
};
struct FriendAddAnswer {
  FriendAddState state = FriendAddState::Requested;
};
struct RoomAnswer {  // room.update, room.start, room.reopen
  RoomView room;
};
// The room with the receiver's seat and that seat's relay token (0 while the relay is off): the answer
// that seats a player (room.host, invite.accept, match.resume) and the room.updated event.
struct SeatedRoom {
  RoomView room;
  int32_t seat = 0;
  uint32_t relay_token = 0;
};
struct InviteSentAnswer {
  std::string invite;
  int64_t expires = 0;  // unix milliseconds
};

SortedObject AnswerMembers(const HelloAnswer& answer);
SortedObject AnswerMembers(const FriendListAnswer& answer);
SortedObject AnswerMembers(const FriendRequestsAnswer& answer);
SortedObject AnswerMembers(const FriendAddAnswer& answer);
SortedObject AnswerMembers(const RoomAnswer& answer);
SortedObject AnswerMembers(const SeatedRoom& answer);
SortedObject AnswerMembers(const InviteSentAnswer& answer);
// The answer to request `seq`: its code (never empty: "internal" stands for none) and the members.
std::string WriteAnswer(int64_t seq, std::string_view code, const SortedObject& members = {});

// Events: {"ev":name,...}.
struct RoomEnded {  // room.closed, relay.closed
  std::string room;
  std::string reason;
};
struct InviteEnded {
  std::string invite;
  std::optional<std::string> room;  // the host is told the room; the invitee, never a member, is not
  std::string reason;
};
struct TransportChosen {  // match.transport, to the guest whose path the host chose
  std::string room;
  int32_t seat = 0;  // the host's
  TransportKind transport = TransportKind::Direct;
};

std::string WriteFriendRequest(const FriendRequest& request);
std::string WriteFriendAdded(const FriendInfo& info);
std::string WriteFriendStatus(const FriendInfo& info);
std::string WriteFriendRemoved(std::string_view player);
std::string WriteFriendOffline(std::string_view player);
std::string WriteRoomCreated(const SeatedRoom& event);
std::string WriteRoomUpdated(const SeatedRoom& event);
// room.updated from a room view written already (one view goes to every seat of a room).
std::string WriteRoomUpdated(const std::string& view, int32_t seat, uint32_t relay_token);
std::string WriteRoomClosed(const RoomEnded& event);
std::string WriteRelayClosed(const RoomEnded& event);
std::string WriteInviteReceived(const Invite& invite);
std::string WriteInviteEnded(const InviteEnded& event);
std::string WriteMatchPeer(const PeerInfo& peer);
std::string WriteMatchTransport(const TransportChosen& event);

// The parts, for texts made of them (the test control's state dump).
std::string WriteRoomView(const RoomView& view);
std::string WriteFriendInfo(const FriendInfo& info);
std::string WriteCapabilities(const ServiceCapabilities& caps);
std::string WriteRules(const std::vector<RoomRule>& rules);

}  // namespace tbx::online
