// Group check, its cache and line, the override table and the throttled lines.
#include <cstdlib>
#include <map>

#include "title/guest_objects.h"
#include "race/online_game_hook.h"
#include "race_hooks_fixture.h"

namespace {

using tbx::FingerprintSite;

// Eight different word values, so a word read from the wrong offset or the wrong site cannot match
// by chance.
constexpr FingerprintSite kSites[] = {
    {"First", 0x82000000, {1, 2, 3, 4}},
    {"Second", 0x82000100, {5, 6, 7, 8}},
};

// Lays each site's four words out at address, +4, +8 and +12, so the second site's last word (8)
// sits at 0x8200010C.
std::map<uint32_t, uint32_t> WordsOf(std::span<const FingerprintSite> sites) {
  std::map<uint32_t, uint32_t> words;
  for (const auto& site : sites) {
    for (uint32_t i = 0; i < 4; ++i) words[site.address + 4 * i] = site.words[i];
  }
  return words;
}

// The matcher returns the index of the failing site, not of the word: a bad fourth word in the
// second site gives 1.
TEST(OnlineGameHookTest, MatcherFindsTheFirstSiteThatDiffers) {
  struct Case {
    const char* what;
    std::vector<FingerprintSite> sites;
    bool have_memory;
    std::function<void(std::map<uint32_t, uint32_t>&)> change;
    std::optional<size_t> expected;
  };
  const std::vector<FingerprintSite> plain(std::begin(kSites), std::end(kSites));
  std::vector<FingerprintSite> high = plain;
  // 0x8FFFFFF4 + 12 is 0x90000000. WordsOf still supplies all four words there, so this case can
  // fail only on the address limit, not on a missing word.
  high[1].address = 0x8FFFFFF4;
  const std::vector<Case> cases = {
      {"all match", plain, true, {}, std::nullopt},
      {"word off at +12 of the second site", plain, true, [](auto& m) { m[0x8200010C] ^= 1; }, 1},
      {"first word off", plain, true, [](auto& m) { m[0x82000000] = 0; }, 0},
      {"unreadable word", plain, true, [](auto& m) { m.erase(0x82000104); }, 1},
      {"address above 0x8FFFFFF0", high, true, {}, 1},
      {"no guest memory", plain, false, {}, 0},
  };
  for (const Case& c : cases) {
    std::map<uint32_t, uint32_t> memory = WordsOf(c.sites);
    if (c.change) c.change(memory);
    // An erased address reads as nullopt, which the matcher has to treat as a mismatch and not
    // skip.
    const auto read = [&](uint32_t address) -> std::optional<uint32_t> {
      auto it = memory.find(address);
      if (it == memory.end()) return std::nullopt;
      return it->second;
    };
    // In the "no guest memory" case the reader would still answer every word correctly, so the
    // expected 0 comes from the flag alone.
    EXPECT_EQ(tbx::FirstMismatchingSite(c.sites, c.have_memory, read), c.expected) << c.what;
  }
}

// Pins which sites belong to which group number and in what order. The order matters because a
// mismatch is reported at the first site that differs. Address and words are checked against the
// fake title's own fingerprints, looked up by name.
TEST(OnlineGameHookTest, GroupTableHoldsTheTestTitlesSitesInOrder) {
  const auto& fingerprints = fake_title::Fingerprints();
  const std::vector<std::vector<const char*>> names = {
      {"SigninState", "CheckPrivilege", "SigninInfo", "GetName", "GetXuidA", "GetXuidB"},
      {"TitleXnAddr", "XnAddrToInAddr", "QosListen"},
      {"SessionCreate", "SessionDelete", "SessionJoinLocal", "SessionJoinRemote", "SessionLeaveLocal",
       "SessionLeaveRemote", "SessionStart", "SessionEnd", "SessionSearch"},
      {"CreateOnlineGame", "FindOnlineGames", "JoinOnlineGame", "StartOnlineGame", "EndOnlineGame", "ShowInviteUI"},
      {"CreateNamedNetDriver", "ClientTravel"},
      {"NetSocket", "NetSendTo", "NetRecvFrom"},
      {"ActorConsoleCommand", "CrtSrand", "MovieActionScriptVoid", "InputGetState", "EngineTick", "MovieExternalCall",
       "FarMoveActor"},
  };
  for (int group = 0; group < tbx::kOverrideGroupCount; ++group) {
    const auto sites = tbx::OverrideGroupSites(group);
    // Stops the test on a size difference, since the loop below indexes names[group] by the
    // table's length.
    ASSERT_EQ(sites.size(), names[group].size()) << group;
    for (size_t i = 0; i < sites.size(); ++i) {
      EXPECT_EQ(sites[i].name, names[group][i]);
      auto it = std::find_if(fingerprints.begin(), fingerprints.end(), [&](const fake_title::FingerprintSite& f) {
        return std::string(f.name) == sites[i].name;
      });
      ASSERT_NE(it, fingerprints.end()) << sites[i].name;
      EXPECT_EQ(it->address, sites[i].address) << sites[i].name;
      EXPECT_EQ(it->words, sites[i].words) << sites[i].name;
    }
  }
  // Groups run from 0 to 6. One past either end must give an empty list, not a read outside the
  // table.
  EXPECT_TRUE(tbx::OverrideGroupSites(7).empty());
  EXPECT_TRUE(tbx::OverrideGroupSites(-1).empty());
}

class OnlineGameHookRuntimeTest : public race_test::RaceHookFixture {};

// The second round of calls must repeat the answer without a new line, which shows that the result
// is kept per group.
TEST_F(OnlineGameHookRuntimeTest, EveryGroupMatchesTheTitleOnceAndSaysSo) {
  for (int group = 0; group < tbx::kOverrideGroupCount; ++group) EXPECT_TRUE(tbx::GroupOk(group, base_)) << group;
  for (int group = 0; group < tbx::kOverrideGroupCount; ++group) EXPECT_TRUE(tbx::GroupOk(group, base_)) << group;
  for (int group = 0; group < tbx::kOverrideGroupCount; ++group) {
    EXPECT_EQ(CountLines("[ONLINE-XBOX] fingerprint group=" + std::to_string(group) + " ok"), 1u) << group;
  }
  // The total of seven also rules out a mismatch line or a line for some other group.
  EXPECT_EQ(CountLines("fingerprint group="), 7u);
}

TEST_F(OnlineGameHookRuntimeTest, NoGuestMemoryFailsAtTheFirstSiteForTheProcess) {
  // Without a base the check stops at the first site of group 3, CreateOnlineGame, and the failure
  // is stored like any other result.
  EXPECT_FALSE(tbx::GroupOk(3, nullptr));
  EXPECT_EQ(LinesWith("fingerprint group=3"),
            std::vector<std::string>{"[ONLINE-XBOX] fingerprint group=3 MISMATCH at CreateOnlineGame"});
  EXPECT_FALSE(tbx::GroupOk(3, base_));  // cached: the title does not get a second look
}

// Breaks one site in each group, listed in group order so that broken[group] is the site that
// group must name. Six of the groups break after their first site, so a check that looked only at
// the start of a group would pass them.
class OnlineGameHookBrokenSitesTest : public race_test::RaceHookFixture {
 protected:
  std::vector<std::string> BrokenSites() const override {
    return {"GetXuidB",     "QosListen",   "SessionSearch", "StartOnlineGame",
            "ClientTravel", "NetRecvFrom", "InputGetState"};
  }
};

TEST_F(OnlineGameHookBrokenSitesTest, ABrokenSiteTurnsOnlyItsGroupOff) {
  const std::vector<std::string> broken = BrokenSites();
  for (int group = 0; group < tbx::kOverrideGroupCount; ++group) {
    EXPECT_FALSE(tbx::GroupOk(group, base_)) << group;
    // The full line includes the site name, so a group that fails at the wrong site is caught as
    // well.
    EXPECT_EQ(CountLines("[ONLINE-XBOX] fingerprint group=" + std::to_string(group) + " MISMATCH at " + broken[group]),
              1u);
  }
  // The pure matcher on the same memory names the broken site of each group.
  for (int group = 0; group < tbx::kOverrideGroupCount; ++group) {
    const auto sites = tbx::OverrideGroupSites(group);
    // Reads guest memory directly and not through GroupOk, so the stored results play no part in
    // this answer.
    const auto failed = tbx::FirstMismatchingSite(sites, true, [](uint32_t a) { return tbx::ReadGuestU32(a); });
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(sites[*failed].name, broken[group]);
  }
}

// Breaks a single site, to show that a failure stays inside its own group.
class OnlineGameHookOneBrokenTest : public race_test::RaceHookFixture {
 protected:
  std::vector<std::string> BrokenSites() const override { return {"InputGetState"}; }
};

TEST_F(OnlineGameHookOneBrokenTest, GroupSixBrokenLeavesTheOthersWorking) {
  EXPECT_FALSE(tbx::GroupOk(6, base_));
  for (int group = 0; group < 6; ++group) EXPECT_TRUE(tbx::GroupOk(group, base_)) << group;
  // With group 6 off the console command runs as the title's own, online play on.
  {
    // The lock lives in its own block so that it is released before Call below; hook code taking
    // the same lock on this thread would otherwise block.
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    // Own seat 0 and a remote player in seat 1: the plan describes an online race when the command
    // arrives.
    s.plan.own_seat = 0;
    s.plan.remote_seats[1] = 1;
  }
  rex::PPCContext ctx = fake_title::TitleContext();
  ctx.r3.u64 = Alloc(16);
  ctx.r5.u64 = EngineString("start TA-PistaVillo_Circuito0?NumHumanKarts=2");
  Call(fake_title::kConsoleCommand, ctx);
  // The command reached the title once and no "race held" line was written, although the plan and
  // the URL both speak of two humans.
  EXPECT_EQ(fake_title::ConsoleRuns().size(), 1u);
  EXPECT_EQ(CountLines("race held"), 0u);
}

TEST(OnlineGameHookTest, ThrottleWritesOnChangeAfterItsIntervalWithinItsBudget) {
  // The arguments are the shortest gap between two lines of a key, in seconds, and the number of
  // lines allowed in all.
  tbx::LogThrottle throttle(0.25, 400);
  EXPECT_TRUE(throttle.Note("api", 7, 10.0).write);
  // These calls run up to 10.0 + 9.99, far past the interval, yet none writes: an unchanged value
  // is not repeated however long it lasts.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.Note("api", 7, 10.0 + i * 0.01).write);
  // A changed value too soon after the last line is not written either.
  EXPECT_FALSE(throttle.Note("api", 8, 10.1).write);
  const auto next = throttle.Note("api", 9, 10.35);
  EXPECT_TRUE(next.write);
  // Calls that wrote nothing are counted too: 1 + 1000 + 1 + 1 = 1003. The gap is taken from the
  // last written line at 10.0, so 10.35 is late enough.
  EXPECT_EQ(next.calls, 1003u);

  tbx::LogThrottle fresh(0.25, 400);
  fresh.Note("k", 1, 0.0);
  for (int i = 0; i < 1000; ++i) fresh.Note("k", 1, 0.0);
  // A gap of exactly 0.25 is enough. The count is 1 + 1000 + 1 = 1002.
  const auto line = fresh.Note("k", 2, 0.25);
  EXPECT_TRUE(line.write);
  EXPECT_EQ(line.calls, 1002u);
  // Keys are counted apart.
  EXPECT_EQ(fresh.Note("other", 2, 0.25).calls, 1u);
}

TEST(OnlineGameHookTest, ThrottleBudgetIsSpentForGood) {
  tbx::LogThrottle sockets(0.5, 80);
  int written = 0;
  // Each key is new and would write its first line, so only the budget shared by all keys can stop
  // the count at 80.
  for (int i = 0; i < 200; ++i) written += sockets.Note("key" + std::to_string(i), 1, 0.0).write ? 1 : 0;
  EXPECT_EQ(written, 80);
  // The value changed and 100 s have passed, so neither of the other rules blocks this line; time
  // does not refill the budget.
  EXPECT_FALSE(sockets.Note("key0", 2, 100.0).write);
  EXPECT_EQ(sockets.lines_written(), 80u);
}

class OnlineGameHookSummaryTest : public race_test::RaceHookFixture {};

TEST_F(OnlineGameHookSummaryTest, HooksLinkedLineReadsTheSwitchesExactly) {
  struct Case {
    const char* live;
    const char* debug;
    const char* expected;
  };
  // Only the exact text "1" turns a switch on. A trailing space, another word or an unset variable
  // all read as false.
  const Case cases[] = {
      {nullptr, nullptr, "live_profile_env=false debug_env=false"},
      {"1", "1", "live_profile_env=true debug_env=true"},
      {"1 ", "yes", "live_profile_env=false debug_env=false"},
  };
  for (const Case& c : cases) {
    if (c.live)
      setenv("TBX_ONLINE_LIVE_PROFILE", c.live, 1);
    else
      unsetenv("TBX_ONLINE_LIVE_PROFILE");
    if (c.debug)
      setenv("TBX_ONLINE_DEBUG", c.debug, 1);
    else
      unsetenv("TBX_ONLINE_DEBUG");
    // The log keeps the lines of earlier cases, so each case checks for one more line and reads
    // the last.
    const size_t before = CountLines("hooks linked");
    tbx::LogOnlineGameHooks();
    const auto lines = LinesWith("hooks linked");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(),
              std::string("[ONLINE-XBOX] hooks linked: identity=4 xuid=2 xgi_session=9 xnet=3 live_virtuals=6 "
                          "engine=2 net_socket=3 race_url=1 crt_srand=1 screen_calls=1 input_state=1 ") +
                  c.expected);
  }
  // The last case leaves both variables set; they are removed so that later tests in this process
  // start without them.
  unsetenv("TBX_ONLINE_LIVE_PROFILE");
  unsetenv("TBX_ONLINE_DEBUG");
}

}  // namespace
