/*
 * Converts the protocol's state enums to their wire texts and back. Each enum has one constant
 * table that serves both directions, so the two cannot drift apart. WireText goes straight to its
 * table, while the FromWireText and AllStates templates find theirs through TableOf. A new state
 * type needs a table, a WireText overload, a branch in TableOf and an instantiation at the end.
 */
#include "online/protocol/states.h"

#include <array>
#include <type_traits>

namespace tbx::online {
namespace {

template <class State>
struct Named {
  State value;
  // Refers to a string literal, so the views WireText returns stay valid for the whole run.
  std::string_view text;
};

constexpr Named<RoomState> kRoomStates[] = {{RoomState::Open, "open"},
                                            {RoomState::Starting, "starting"},
                                            {RoomState::Racing, "racing"},
                                            {RoomState::Closed, "closed"}};
constexpr Named<SeatState> kSeatStates[] = {
    {SeatState::Empty, "empty"}, {SeatState::Connected, "connected"}, {SeatState::Reconnecting, "reconnecting"}};
constexpr Named<TransportKind> kTransportKinds[] = {
    {TransportKind::None, "none"}, {TransportKind::Direct, "direct"}, {TransportKind::Relay, "relay"}};
// The first row is also the fallback of TextIn, so row order matters: a FriendState outside the
// table is written as "offline".
constexpr Named<FriendState> kFriendStates[] = {{FriendState::None, "offline"},
                                                {FriendState::Online, "online"},
                                                {FriendState::Hosting, "hosting"},
                                                {FriendState::Connecting, "connecting"},
                                                {FriendState::InGame, "in_game"}};
constexpr Named<FriendAddState> kFriendAddStates[] = {{FriendAddState::Requested, "requested"},
                                                      {FriendAddState::Friends, "friends"}};

template <class State, size_t N>
constexpr std::string_view TextIn(const Named<State> (&table)[N], State value) {
  for (const auto& row : table)
    if (row.value == value) return row.text;
  // Reached only by a number cast to the enum that has no row.
  return table[0].text;
}

// The match is exact and case-sensitive: "racing" gives RoomState::Racing, "Racing" gives nothing.
template <class State, size_t N>
constexpr std::optional<State> ValueIn(const Named<State> (&table)[N], std::string_view text) {
  for (const auto& row : table)
    if (row.text == text) return row.value;
  return std::nullopt;
}

template <class State, size_t N>
constexpr std::array<State, N> ValuesOf(const Named<State> (&table)[N]) {
  std::array<State, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = table[i].value;
  return out;
}

// Returns a reference to the array, which keeps the row count in the type for the helpers to
// deduce. The last branch takes whatever type is left, so a new state needs its own branch before
// it.
template <class State>
constexpr const auto& TableOf() {
  if constexpr (std::is_same_v<State, RoomState>)
    return kRoomStates;
  else if constexpr (std::is_same_v<State, SeatState>)
    return kSeatStates;
  else if constexpr (std::is_same_v<State, TransportKind>)
    return kTransportKinds;
  else if constexpr (std::is_same_v<State, FriendState>)
    return kFriendStates;
  else
    return kFriendAddStates;
}

// Built at compile time with static storage, which is what lets AllStates return a span into it.
template <class State>
constexpr auto kValues = ValuesOf(TableOf<State>());

}  // namespace

std::string_view WireText(RoomState state) { return TextIn(kRoomStates, state); }
std::string_view WireText(SeatState state) { return TextIn(kSeatStates, state); }
std::string_view WireText(TransportKind kind) { return TextIn(kTransportKinds, kind); }
std::string_view WireText(FriendState state) { return TextIn(kFriendStates, state); }
std::string_view WireText(FriendAddState state) { return TextIn(kFriendAddStates, state); }

template <class State>
std::optional<State> FromWireText(std::string_view text) {
  return ValueIn(TableOf<State>(), text);
}

template <class State>
std::span<const State> AllStates() {
  return {kValues<State>.data(), kValues<State>.size()};
}

// The two templates are defined in this source file, so other files can link only against the
// types instantiated here.
#define TBX_STATE_TABLE(State)                                         \
  template std::optional<State> FromWireText<State>(std::string_view); \
  template std::span<const State> AllStates<State>();
TBX_STATE_TABLE(RoomState)
TBX_STATE_TABLE(SeatState)
TBX_STATE_TABLE(TransportKind)
TBX_STATE_TABLE(FriendState)
TBX_STATE_TABLE(FriendAddState)
#undef TBX_STATE_TABLE

}  // namespace tbx::online
