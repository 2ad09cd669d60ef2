// The Live profile: its switch, XUID and name, and the four user-service overrides.
#include "race_hooks_fixture.h"

namespace {

// The comparison is with the whole string: blanks around the 1, a leading zero and words all leave
// the switch off, and so does a null pointer.
TEST(LiveProfileTest, SwitchIsOnOnlyForExactlyOne) {
  EXPECT_TRUE(tbx::LiveProfileSwitchOn("1"));
  for (const char* value : {"1 ", "yes", "", "true", "01", " 1"})
    EXPECT_FALSE(tbx::LiveProfileSwitchOn(value)) << value;
  EXPECT_FALSE(tbx::LiveProfileSwitchOn(nullptr));
}

TEST(LiveProfileTest, XuidIsStablePerFriendCodeWithTheLiveTopBits) {
  const uint64_t a = tbx::LiveXuid("ABCD-2345");
  EXPECT_EQ(a, tbx::LiveXuid("ABCD-2345"));
  EXPECT_NE(a, tbx::LiveXuid("ABCD-2346"));
  // The top 16 bits are fixed at 0x0009 and the rest comes from the code. Even an empty code must
  // not leave those lower 48 bits at zero.
  for (const char* code : {"ABCD-2345", "ZZZZ-9999", "", "A"}) {
    const uint64_t xuid = tbx::LiveXuid(code);
    EXPECT_EQ(xuid >> 48, 0x0009u) << code;
    EXPECT_NE(xuid, 0x0009000000000000ull) << code;
  }
  // Fixed for every run and every build: a change of the hash or its start value shows here.
  EXPECT_EQ(a, 0x000911DF1F3BC880ull);
}

TEST(LiveProfileTest, ProfileNeedsSignInOnlinePlayAndAFriendCode) {
  // Three things are needed together: a signed-in identity, online play and a friend code. If one
  // is missing, the profile is empty, with name and XUID cleared as well. The replacement of
  // unprintable characters works per byte, so the two-byte character in the fourth row becomes two
  // question marks.
  struct Case {
    const char* what;
    tbx::online::SignedInPlayer identity;
    bool online;
    uint8_t signed_in;
    std::string name;
  };
  const Case cases[] = {
      {"signed in", {true, "ABCD-2345", "Ann"}, true, 1, "Ann"},
      {"name cut to 15", {true, "ABCD-2345", "ABCDEFGHIJKLMNOPQRST"}, true, 1, "ABCDEFGHIJKLMNO"},
      {"no name: the code", {true, "ABCD-2345", ""}, true, 1, "ABCD-2345"},
      {"unprintable characters", {true, "ABCD-2345", "A\tB\xC3\xA7"}, true, 1, "A?B??"},
      {"online play off", {true, "ABCD-2345", "Ann"}, false, 0, ""},
      {"not signed in", {false, "ABCD-2345", "Ann"}, true, 0, ""},
      {"no friend code", {true, "", "Ann"}, true, 0, ""},
  };
  for (const Case& c : cases) {
    const tbx::LiveProfile profile = tbx::MakeLiveProfile(c.identity, c.online);
    EXPECT_EQ(profile.signed_in, c.signed_in) << c.what;
    EXPECT_EQ(profile.name, c.name) << c.what;
    EXPECT_EQ(profile.xuid, c.signed_in ? tbx::LiveXuid(c.identity.player_id) : 0u) << c.what;
  }
}

class LiveProfileHookTest : public race_test::RaceHookFixture {
 protected:
  // Sets the profile directly, so the hooks are tested without an online identity or the switch.
  void SignIn() { tbx::SetLiveProfileForTesting(tbx::LiveProfile{1, 0x0009123456789ABCull, "Ann"}); }
  rex::PPCContext User(uint32_t user) {
    rex::PPCContext ctx = fake_title::TitleContext();
    ctx.r3.u64 = user;
    return ctx;
  }
  // The 512-byte buffer is larger than the biggest size passed, 257. Reading stops at the first
  // zero byte, and an unreadable byte counts as zero, so the loop ends in either case.
  std::string Name(uint32_t user, uint32_t size) {
    const uint32_t buffer = Alloc(512);
    rex::PPCContext ctx = User(user);
    ctx.r4.u64 = buffer;
    ctx.r5.u64 = size;
    EXPECT_EQ(Call(fake_title::kXamGetName, ctx).r3.u32, 0u);
    std::string name;
    for (uint32_t i = 0; i < 300; ++i) {
      const uint8_t byte = Memory().Read<uint8_t>(buffer + i).value_or(0);
      if (byte == 0) break;
      name.push_back(static_cast<char>(byte));
    }
    return name;
  }
};

TEST_F(LiveProfileHookTest, SignedInProfileAnswersForUserZeroOnly) {
  SignIn();
  EXPECT_EQ(Call(fake_title::kXamSigninState, User(0)).r3.u32, 2u);
  for (uint32_t user = 1; user < 4; ++user) {
    EXPECT_EQ(Call(fake_title::kXamSigninState, User(user)).r3.u32, fake_title::kTitleSigninState) << user;
    EXPECT_EQ(Name(user, 32), fake_title::kTitleUserName) << user;
  }
  EXPECT_EQ(Name(0, 32), "Ann");
  // The size includes the terminating zero: 3 leaves room for two characters, and 2 below for one.
  EXPECT_EQ(Name(0, 3), "An");
  // Buffers of 1 and 257 bytes go to the title (which fits what it can).
  const uint64_t title_calls = fake_title::BodyCalls(fake_title::kXamGetName);
  EXPECT_EQ(Name(0, 1), "");
  EXPECT_EQ(Name(0, 257), fake_title::kTitleUserName);
  // The override answers sizes from 2 to 256 for user 0. Two more runs of the title's body show
  // that 1 and 257 were both passed on.
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kXamGetName), title_calls + 2);
  EXPECT_EQ(Name(0, 256), "Ann");
  EXPECT_EQ(Name(0, 2), "A");

  const uint32_t privilege = Alloc(4);
  rex::PPCContext check = User(0);
  check.r4.u64 = 0xFE;
  check.r5.u64 = privilege;
  EXPECT_EQ(Call(fake_title::kXamCheckPrivilege, check).r3.u32, 0u);
  EXPECT_EQ(Memory().Read<uint32_t>(privilege), 1u);

  const uint32_t record = Alloc(64);
  rex::PPCContext info = User(0);
  // The record's address goes in r5. It holds the XUID at 0, two words at 8 and 12, eight bytes
  // left as the title wrote them at 16, and a 16-byte name at 24.
  info.r5.u64 = record;
  EXPECT_EQ(Call(fake_title::kXamSigninInfo, info).r3.u32, 0u);
  EXPECT_EQ(Memory().Read<uint64_t>(record), 0x0009123456789ABCull);
  EXPECT_EQ(Memory().Read<uint32_t>(record + 8), 1u);
  EXPECT_EQ(Memory().Read<uint32_t>(record + 12), 2u);
  std::array<uint8_t, 8> middle{};
  Memory().ReadBytes(record + 16, middle.data(), 8);
  EXPECT_EQ(middle, fake_title::kSigninRecordMiddle);  // the title's bytes stay
  std::array<char, 16> name{};
  Memory().ReadBytes(record + 24, name.data(), 16);
  EXPECT_EQ(std::string(name.data()), "Ann");
  // The last byte of the field must stay zero, which is why a name can have 15 characters at most.
  EXPECT_EQ(name[15], '\0');

  const auto state_lines = LinesWith("api=XamUserGetSigninState");
  ASSERT_FALSE(state_lines.empty());
  EXPECT_NE(state_lines[0].find("args=user=0 lr=0x822D2000 live_reported=yes result=0x00000002 calls=1"),
            std::string::npos)
      << state_lines[0];
  const auto info_lines = LinesWith("api=XamUserGetSigninInfo");
  ASSERT_EQ(info_lines.size(), 1u);
  EXPECT_NE(info_lines[0].find("live_reported=yes result=0x00000000"), std::string::npos) << info_lines[0];
}

// Nobody calls SignIn here, so even user 0 gets the title's own state, name and XUID.
TEST_F(LiveProfileHookTest, WithoutTheProfileTheTitleAnswers) {
  EXPECT_EQ(Call(fake_title::kXamSigninState, User(0)).r3.u32, fake_title::kTitleSigninState);
  EXPECT_EQ(Name(0, 32), fake_title::kTitleUserName);
  const uint32_t record = Alloc(64);
  rex::PPCContext info = User(0);
  info.r5.u64 = record;
  Call(fake_title::kXamSigninInfo, info);
  EXPECT_EQ(Memory().Read<uint64_t>(record), fake_title::kTitleXuid);
  EXPECT_EQ(CountLines("live_reported=no"), 2u);  // the state and the record, each once
}

}  // namespace
