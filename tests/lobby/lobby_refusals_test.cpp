// What the lobby refuses of a client beyond a single bad message: relay frames past their allowance,
// frames to a member that takes none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "in_process_lobby.h"
#include "lobby_harness.h"

namespace tbx::lobby::test {
namespace {

void SendFrame(InProcessLobby& f, InProcessLobby::Client& from, const std::vector<uint8_t>& frame) {
  f.lobby().OnBinary(from.link, frame.data(), frame.size());
}

}  // namespace

TEST(LobbyRelayAllowanceTest, RefusedFramesEndTheLinkPastTheirAllowance) {
  InProcessLobby f;
  // A burst of 5,000 refused frames is allowed; the next one ends the link.
  auto& burst = f.SignIn();
  for (int i = 0; i < 5000; ++i) SendFrame(f, burst, Frame(1, i, 0, {1}));
  EXPECT_EQ(burst.sink.closes, 0);
  SendFrame(f, burst, Frame(1, 5000, 0, {1}));
  EXPECT_EQ(burst.sink.closes, 1);
  EXPECT_TRUE(f.Logged("link " + std::to_string(burst.link->id) + " keeps sending refused relay frames, dropped"));

  // 1,000 a second go on for ever; at 2,000 a second the burst is spent after five seconds.
  auto& steady = f.SignIn();
  auto& fast = f.SignIn();
  int64_t fast_ended_ms = -1;
  for (int64_t ms = 1; ms <= 20'000; ++ms) {
    f.now = ms;
    SendFrame(f, steady, Frame(1, 0, 3, {1}));
    for (int i = 0; i < 2 && fast_ended_ms < 0; ++i) {
      SendFrame(f, fast, Frame(1, 0, 3, {1}));
      if (fast.sink.closes) fast_ended_ms = ms;
    }
  }
  EXPECT_EQ(steady.sink.closes, 0);
  EXPECT_NEAR(fast_ended_ms, 5'000, 50);
  EXPECT_EQ(fast.sink.closes, 1);
}

TEST(LobbyRelayAllowanceTest, AcceptedFramesAreNotCharged) {
  InProcessLobby f;
  InProcessLobby::Pair pair;
  ASSERT_NO_FATAL_FAILURE(f.SeatPair(&pair));
  for (uint32_t i = 0; i < 20'000; ++i) SendFrame(f, *pair.guest, Frame(pair.guest_token, i, 0, {1}));
  EXPECT_EQ(pair.host->sink.binaries.size(), 20'000u);
  // The whole allowance is left for refused ones: frames to the guest's own seat.
  const uint8_t own = static_cast<uint8_t>(pair.guest_seat);
  for (uint32_t i = 0; i < 5000; ++i) SendFrame(f, *pair.guest, Frame(pair.guest_token, i, own, {1}));
  EXPECT_EQ(pair.guest->sink.closes, 0);
  SendFrame(f, *pair.guest, Frame(pair.guest_token, 0, own, {1}));
  EXPECT_EQ(pair.guest->sink.closes, 1);
  EXPECT_EQ(pair.host->sink.binaries.size(), 20'000u);
}

TEST(LobbyRelayAllowanceTest, FramesReachOnlyMembersThatSignedInWithRelay) {
  InProcessLobby f;
  InProcessLobby::Pair pair;
  ASSERT_NO_FATAL_FAILURE(f.SeatPair(&pair, {{"relay", false}}));
  const uint8_t guest_seat = static_cast<uint8_t>(pair.guest_seat);
  SendFrame(f, *pair.host, Frame(pair.host_token, 1, guest_seat, {1}));
  EXPECT_TRUE(pair.guest->sink.binaries.empty()) << "the guest signed in with relay=false";
  // The host signed in with relay=true and takes the guest's frames.
  SendFrame(f, *pair.guest, Frame(pair.guest_token, 2, 0, {2}));
  ASSERT_EQ(pair.host->sink.binaries.size(), 1u);
  EXPECT_EQ(pair.host->sink.binaries[0], Frame(pair.host_token, 2, guest_seat, {2}));
}

}  // namespace tbx::lobby::test
