#pragma once

// The states the lobby protocol names in text, with the one table per state
// between value and wire text that both the service and the program use.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tbx::online {

enum class RoomState : int32_t { Open = 0, Starting = 1, Racing = 2, Closed = 3 };
enum class SeatState : int32_t { Empty = 0, Connected = 1, Reconnecting = 2 };
// A seat's network path.
enum class TransportKind : int32_t { None = 0, Direct = 1, Relay = 2 };
// What a friend is doing; None is a friend who is not online ("offline").
enum class FriendState : int32_t { None = 0, Online = 1, Hosting = 2, Connecting = 3, InGame = 4 };
// What a friends.add did: asked the other player, or made friends (the other had asked first).
enum class FriendAddState : int32_t { Requested = 0, Friends = 1 };

std::string_view WireText(RoomState state);
std::string_view WireText(SeatState state);
std::string_view WireText(TransportKind kind);
std::string_view WireText(FriendState state);
std::string_view WireText(FriendAddState state);

// The value a wire text names; nothing for a text the table does not hold.
template <class State>
std::optional<State> FromWireText(std::string_view text);

// Every value of a state, in the table's order (for tests that walk them all).
template <class State>
std::span<const State> AllStates();

}  // namespace tbx::online
