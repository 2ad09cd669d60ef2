// The protocol's state tables: every value has its own wire text and reads back to itself, and the
// friend-code form check agrees with the program's normalising of typed codes.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "online/protocol/identity.h"
#include "online/protocol/states.h"
#include "online/service_texts.h"

namespace tbx::online {
namespace {

// Walks AllStates and collects each wire text in a set, so a failed insert exposes two values
// sharing one text. Parsing the text back must give the same value.
template <class State>
void ExpectRoundTrips(std::initializer_list<std::string_view> wire) {
  std::set<std::string_view> seen;
  for (State value : AllStates<State>()) {
    std::string_view text = WireText(value);
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_EQ(FromWireText<State>(text), value) << text;
  }
  // Set equality fails for a text missing from the list as well as for an unlisted one, so a new
  // value listed by AllStates needs its text added here.
  EXPECT_EQ(seen, std::set<std::string_view>(wire));
  // For RoomState this differs from "open" only in case, so parsing has to be case-sensitive.
  EXPECT_EQ(FromWireText<State>("Open"), std::nullopt);
  EXPECT_EQ(FromWireText<State>(""), std::nullopt);
}

TEST(ProtocolStatesTest, EveryStateHasOneWireTextAndReadsBack) {
  ExpectRoundTrips<RoomState>({"open", "starting", "racing", "closed"});
  ExpectRoundTrips<SeatState>({"empty", "connected", "reconnecting"});
  ExpectRoundTrips<TransportKind>({"none", "direct", "relay"});
  ExpectRoundTrips<FriendState>({"offline", "online", "hosting", "connecting", "in_game"});
  ExpectRoundTrips<FriendAddState>({"requested", "friends"});
}

TEST(ProtocolStatesTest, FriendCodeFormIsCheckedOnceForBothEnds) {
  struct Case {
    const char* typed;
    bool canonical;
    const char* normalised;
  } cases[] = {
      {"ABCD-2345", true, "ABCD-2345"}, {"abcd-2345", false, "ABCD-2345"}, {"ABCD 2345", false, "ABCD-2345"},
      {"ABCD2345", false, "ABCD-2345"}, {"ABCI-2345", false, ""},          {"ABCD-2341", false, ""},
      {"ABCD-23456", false, ""},        {"ABC-D2345", false, "ABCD-2345"}, {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCanonicalFriendCode(c.typed), c.canonical) << c.typed;
    EXPECT_EQ(NormalizeFriendCode(c.typed), c.normalised) << c.typed;
    if (*c.normalised) {
      EXPECT_TRUE(IsCanonicalFriendCode(c.normalised)) << c.typed;
    }
  }
  EXPECT_TRUE(IsCanonicalFriendCode(FriendCodeFromToken(std::string(64, 'a'))));
}

}  // namespace
}  // namespace tbx::online
