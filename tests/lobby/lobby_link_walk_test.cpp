// The walk that ends silent links and links that never signed in, taken in bounded steps so that the
// server can give its lock up between them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_lobby.h"

namespace tbx::lobby {
namespace {

Options WalkOptions() {
  Options options;
  options.limits.hello_burst = 1e6;
  options.limits.op_burst = 1e6;
  options.timers.sign_in_ms = 5'000;
  options.timers.idle_link_ms = 60'000;
  return options;
}

struct WalkFixture : test::LocalLobby {
  WalkFixture() : LocalLobby(WalkOptions()) {}

  Link* Open(bool sign_in) {
    Link* link = sign_in ? SignIn(static_cast<int>(links.size()) + 1, {{"presence", false}}) : LocalLobby::Open();
    links.push_back(link);
    if (sign_in) {
      EXPECT_NE(link->player, nullptr);
    }
    return link;
  }

  int Closes(size_t i) { return SinkOf(links[i]).closes; }
  int Closed() {
    int n = 0;
    for (size_t i = 0; i < links.size(); ++i) n += Closes(i);
    return n;
  }

  std::vector<Link*> links;
};

TEST(LobbyLinkWalkTest, StepsEndTheSameLinksAsOneWalkEachOnce) {
  WalkFixture f;
  for (int i = 0; i < 400; ++i) f.Open(i % 2 == 0);
  f.now = 5'000;  // past the sign-in time: the 200 links without a hello end, the others stay
  size_t cursor = 0;
  ASSERT_FALSE(f.lobby->CheckLinks(&cursor, 16));
  EXPECT_LT(f.Closed(), 50) << "one step of 16 buckets walked much of the table";
  int steps = 1;
  while (!f.lobby->CheckLinks(&cursor, 16)) {
    if (++steps > 10'000) FAIL() << "the walk does not end";
  }
  EXPECT_GT(steps, 4);
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(f.Closed(), 200);
  for (size_t i = 0; i < f.links.size(); ++i) EXPECT_EQ(f.Closes(i), i % 2 == 0 ? 0 : 1) << i;

  // A link already ending is not ended again; once silent long enough, the signed-in ones end too.
  f.now = 60'000;
  f.lobby->Tick();
  EXPECT_EQ(f.Closed(), 400);
  for (size_t i = 0; i < f.links.size(); ++i) EXPECT_EQ(f.Closes(i), 1) << i;
}

TEST(LobbyLinkWalkTest, LinksOpenedDuringAWalkAreCheckedByTheNext) {
  WalkFixture f;
  for (int i = 0; i < 50; ++i) f.Open(false);
  f.now = 5'000;
  size_t cursor = 0;
  bool done = false;
  // The table grows between steps (and is rehashed): the walk still ends, and every link that was due
  // is ended by the end of the following walk at the latest.
  for (int step = 0; !done && step < 10'000; ++step) {
    done = f.lobby->CheckLinks(&cursor, 4);
    if (step < 40) f.Open(false);
  }
  ASSERT_TRUE(done);
  f.now = 10'000;
  while (!f.lobby->CheckLinks(&cursor, 4)) {
  }
  EXPECT_EQ(f.Closed(), static_cast<int>(f.links.size()));
}

}  // namespace
}  // namespace tbx::lobby
