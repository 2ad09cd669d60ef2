// The walk that ends silent links and links that never signed in, taken in bounded steps so that the
// server can give its lock up between them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lobby/in_process_lobby.h"

namespace tbx::lobby {
namespace {

struct WalkFixture {
  test::InProcessLobby service;
  std::vector<test::InProcessLobby::Client*> links;

  Link* Open(bool sign_in) {
    links.push_back(sign_in ? &service.SignIn("127.0.0.1", {{"presence", false}}) : &service.Open());
    return links.back()->link;
  }

  int Closed() const {
    int n = 0;
    for (const auto* c : links) n += c->sink.closes;
    return n;
  }
};

TEST(LobbyLinkWalkTest, StepsEndTheSameLinksAsOneWalkEachOnce) {
  WalkFixture f;
  for (int i = 0; i < 400; ++i) f.Open(i % 2 == 0);
  f.service.now = 5'000;  // past the sign-in time: the 200 links without a hello end, the others stay
  size_t cursor = 0;
  ASSERT_FALSE(f.service.lobby().CheckLinks(&cursor, 16));
  EXPECT_LT(f.Closed(), 50) << "one step of 16 buckets walked much of the table";
  int steps = 1;
  while (!f.service.lobby().CheckLinks(&cursor, 16)) {
    if (++steps > 10'000) FAIL() << "the walk does not end";
  }
  EXPECT_GT(steps, 4);
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(f.Closed(), 200);
  for (size_t i = 0; i < f.links.size(); ++i) EXPECT_EQ(f.links[i]->sink.closes, i % 2 == 0 ? 0 : 1) << i;

  // A link already ending is not ended again; once silent long enough, the signed-in ones end too.
  f.service.now = 60'000;
  f.service.lobby().Tick();
  EXPECT_EQ(f.Closed(), 400);
  for (const auto* c : f.links) EXPECT_EQ(c->sink.closes, 1);
}

TEST(LobbyLinkWalkTest, LinksOpenedDuringAWalkAreCheckedByTheNext) {
  WalkFixture f;
  for (int i = 0; i < 50; ++i) f.Open(false);
  f.service.now = 5'000;
  size_t cursor = 0;
  bool done = false;
  // The table grows between steps (and is rehashed): the walk still ends, and every link that was due
  // is ended by the end of the following walk at the latest.
  for (int step = 0; !done && step < 10'000; ++step) {
    done = f.service.lobby().CheckLinks(&cursor, 4);
    if (step < 40) f.Open(false);
  }
  ASSERT_TRUE(done);
  f.service.now = 10'000;
  while (!f.service.lobby().CheckLinks(&cursor, 4)) {
  }
  EXPECT_EQ(f.Closed(), static_cast<int>(f.links.size()));
}

}  // namespace
}  // namespace tbx::lobby
