/*
 * Exercises how an online identity is made, stored, read back and guarded by the instance lock,
 * using real files and real processes. Data runs one way: a random token of 64 lowercase hex
 * digits goes into the file on a token= line, and the friend code is computed from the token, so
 * the file holds no code. Tests on the fixture work in a temporary folder of their own. The last
 * ones fork children and order them with pipes, because the lock and the file creation must hold
 * between processes as well as inside one.
 */
#include "online/protocol/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "online/service_texts.h"

namespace tbx::online {
namespace {

namespace fs = std::filesystem;

// Four groups of 16 give the 64 digits a token needs. The code EVS9-N52U expected in several tests
// belongs to exactly this value, so the two must change together.
const std::string kToken =
    std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" + "0123456789abcdef";
// Must match the first line of the written file byte for byte. Its 95 characters, a newline,
// "token=", 64 digits and a last newline add up to the 167 bytes checked below.
const std::string kComment =
    "; Online identity of this installation. Keep it private: anyone with this file can play as you.";

class IdentityFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tbx-identity-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and folder_ is
    // set only after it has succeeded. If it fails, the fatal assertion keeps the test body from
    // running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, so a failed cleanup
    // cannot fail a test that passed.
    fs::remove_all(folder_, ignored);
  }

  fs::path IdentityPath() const { return folder_ / kIdentityFileName; }

  void WriteFile(const fs::path& path, const std::string& content) {
    // Opening truncates, which lets one test write case after case to the same path. Binary mode
    // keeps \r\n and a missing final newline exactly as given.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    return names;
  }

  static unsigned Mode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so a
    // plain 0600 compares equal only if none of the others is set.
    return status.st_mode & 07777;
  }

  fs::path folder_;
};

bool IsFriendCode(const std::string& code) {
  // The size test comes first, so code[4] is never read from a shorter string.
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && kFriendCodeAlphabet.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

TEST_F(IdentityFolder, CreatesTheFileOnceAndKeepsIt) {
  // Neither "a" nor "b" exists yet, so the call has to create the missing parents too.
  const fs::path nested = folder_ / "a" / "b";
  const Identity created = LoadOrCreateIdentity(nested);
  ASSERT_TRUE(created.error.empty()) << created.error;
  EXPECT_TRUE(IsIdentityToken(created.token));
  EXPECT_TRUE(IsFriendCode(created.friend_code)) << created.friend_code;
  EXPECT_FALSE(created.temporary);

  const fs::path path = nested / kIdentityFileName;
  const std::string content = ReadFile(path);
  EXPECT_EQ(content.size(), 167u);
  EXPECT_EQ(content, kComment + "\ntoken=" + created.token + "\n");
  EXPECT_EQ(Mode(path), 0600u);
  // Only the identity file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(nested)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(kIdentityFileName)});

  // The second call finds the file and must take the token from it; a new random token would show
  // up in all three comparisons.
  const Identity again = LoadOrCreateIdentity(nested);
  EXPECT_EQ(again.token, created.token);
  EXPECT_EQ(again.friend_code, created.friend_code);
  EXPECT_EQ(ReadFile(path), content);
}

TEST_F(IdentityFolder, ReadsTheFirstValidTokenLine) {
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string content;
    bool valid;
  };
  // The key must be exactly "token=" at the start of a line, and the rest must be a token. One \r
  // before the newline is tolerated, but a second one stays in the value and spoils it, as does a
  // blank on either side. Lines that do not fit are skipped, so "token=bad" does not hide a good
  // line further down.
  const std::vector<Case> cases = {
      {kComment + "\ntoken=" + kToken + "\n", true},
      {"token=" + kToken + "\r\n", true},
      {"token=" + kToken, true},
      {"\n\nx=1\ntoken=" + kToken + "\n", true},
      {"token=bad\nother\ntoken=" + kToken + "\n", true},
      {"token=" + kToken + "=\n", false},
      {"TOKEN=" + kToken + "\n", false},
      {"token =" + kToken + "\n", false},
      {"token= " + kToken + "\n", false},
      {"token=" + kToken + " \n", false},
      {"token=" + kToken.substr(1) + "\n", false},
      {"token=" + kToken + "0\n", false},
      {"token=" + upper + "\n", false},
      {"token=" + kToken + "\r\r\n", false},
      {"", false},
      {kComment + "\n", false},
  };
  for (const auto& c : cases) {
    WriteFile(IdentityPath(), c.content);
    const Identity identity = ReadIdentityFile(IdentityPath());
    if (c.valid) {
      EXPECT_TRUE(identity.error.empty()) << c.content;
      EXPECT_EQ(identity.token, kToken) << c.content;
      EXPECT_EQ(identity.friend_code, "EVS9-N52U");
    } else {
      EXPECT_EQ(identity.error, IdentityPath().string() + " is damaged; delete it to make a new online identity")
          << c.content;
      EXPECT_TRUE(identity.token.empty());
      EXPECT_TRUE(identity.friend_code.empty());
      EXPECT_FALSE(identity.temporary);
    }
  }
}

// Only a missing file leads to a new identity. An existing one without a valid token, here an
// empty one, gives an error and keeps its content.
TEST_F(IdentityFolder, DamagedFileIsNotReplaced) {
  WriteFile(IdentityPath(), "");
  const Identity identity = LoadOrCreateIdentity(folder_);
  EXPECT_NE(identity.error.find(" is damaged; delete it"), std::string::npos);
  EXPECT_EQ(ReadFile(IdentityPath()), "");
}

TEST_F(IdentityFolder, FailuresAreReported) {
  EXPECT_EQ(ReadIdentityFile(folder_ / "missing.ini").error, "cannot read " + (folder_ / "missing.ini").string());
  // A folder below a plain file can neither be created nor written.
  WriteFile(folder_ / "file", "x");
  const fs::path impossible = folder_ / "file" / "sub";
  const Identity identity = LoadOrCreateIdentity(impossible);
  const std::string prefix = "cannot write " + (impossible / kIdentityFileName).string() + ".new";
  ASSERT_EQ(identity.error.rfind(prefix, 0), 0u) << identity.error;
  // The message ends with six characters after ".new" that differ from run to run or system to
  // system, so only their number is checked.
  EXPECT_EQ(identity.error.size(), prefix.size() + 6);
  EXPECT_TRUE(identity.token.empty());
  EXPECT_FALSE(AcquireInstanceLock(impossible));
}

// Pins the mapping with fixed pairs. Any change to the calculation would give existing tokens
// another friend code, and these literals would catch it.
TEST(IdentityTest, FriendCodeDependsOnlyOnTheToken) {
  EXPECT_EQ(FriendCodeFromToken(kToken), "EVS9-N52U");
  EXPECT_EQ(FriendCodeFromToken(std::string(64, 'f')), "2DZ8-XQN2");
  const Identity identity = IdentityFromToken(kToken);
  EXPECT_EQ(identity.token, kToken);
  EXPECT_EQ(identity.friend_code, "EVS9-N52U");
  EXPECT_FALSE(identity.temporary);
  EXPECT_TRUE(identity.error.empty());
}

TEST(IdentityTest, FriendCodesOfRandomTokensNormaliseToThemselves) {
  std::set<std::string> codes;
  for (int i = 0; i < 1000; ++i) {
    // The argument counts bytes, each giving two digits: 32 bytes make the 64 characters of a
    // token.
    const std::string token = RandomHex(32);
    ASSERT_TRUE(IsIdentityToken(token)) << token;
    const std::string code = FriendCodeFromToken(token);
    ASSERT_TRUE(IsFriendCode(code)) << code;
    EXPECT_EQ(NormalizeFriendCode(code), code);
    codes.insert(code);
  }
  // 40 bits per code: a thousand random tokens do not collide in practice.
  EXPECT_GT(codes.size(), 990u);
}

TEST(IdentityTest, TemporaryIdentityIsFreshAndInMemory) {
  const Identity a = MakeTemporaryIdentity();
  const Identity b = MakeTemporaryIdentity();
  EXPECT_TRUE(a.temporary);
  EXPECT_TRUE(a.error.empty());
  EXPECT_TRUE(IsIdentityToken(a.token));
  EXPECT_EQ(a.friend_code, FriendCodeFromToken(a.token));
  EXPECT_NE(a.token, b.token);
}

TEST(IdentityTest, RandomHex) {
  const std::string three = RandomHex(3);
  EXPECT_EQ(three.size(), 6u);
  EXPECT_EQ(three.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(RandomHex(0), "");
  EXPECT_NE(RandomHex(32), RandomHex(32));
}

TEST(IdentityTest, IsIdentityToken) {
  EXPECT_TRUE(IsIdentityToken(kToken));
  EXPECT_FALSE(IsIdentityToken(kToken.substr(1)));
  EXPECT_FALSE(IsIdentityToken(kToken + "0"));
  // The length is right here, so the last character alone decides: G is no hex digit, and the A in
  // the next check is one but in upper case.
  EXPECT_FALSE(IsIdentityToken(std::string(63, 'a') + "G"));
  EXPECT_FALSE(IsIdentityToken(std::string(63, 'a') + "A"));
  EXPECT_FALSE(IsIdentityToken(""));
}

TEST(IdentityTest, SanitizePlayerName) {
  // Only ASCII letters, digits, '_' and '-' are kept, and a name left empty becomes "Player". The
  // cut to 16 comes after the filtering: "!!!!abcdefghijklmnop!q" first loses its five marks, then
  // the q as the 17th character.
  const std::pair<std::string, std::string> cases[] = {
      {"Speedy_Racer-1", "Speedy_Racer-1"},
      {"  J\xC3\xB3s\xC3\xA9 Mar\xC3\xAD"
       "a! ",
       "JsMara"},
      {"a.b,c;d:e f\tg\x01h", "abcdefgh"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
      {"!!!!abcdefghijklmnop!q", "abcdefghijklmnop"},
      {"\xC3\xA9\xC3\xA8 !?", "Player"},
      {"", "Player"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(SanitizePlayerName(input), expected) << input;
}

TEST_F(IdentityFolder, LockIsExclusiveInOneProcessToo) {
  auto first = AcquireInstanceLock(folder_);
  ASSERT_TRUE(first);
  EXPECT_EQ(Mode(folder_ / kInstanceLockFileName), 0600u);
  // A lock owned by the process as a whole, such as an fcntl record lock, would be granted a
  // second time here. This one must refuse until the first holder is reset.
  EXPECT_FALSE(AcquireInstanceLock(folder_));
  first.reset();
  auto second = AcquireInstanceLock(folder_);
  EXPECT_TRUE(second);
  // The lock file stays, empty.
  EXPECT_EQ(fs::file_size(folder_ / kInstanceLockFileName), 0u);
}

class IdentityIntegrationTest : public IdentityFolder {};

// Reads one line from fd, blocking.
std::string ReadLine(int fd) {
  // Reading stops at a newline, at end of file or on an error, so a child that dies early yields a
  // short or empty line once all write ends are closed.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST_F(IdentityIntegrationTest, ChildHoldingTheLockKeepsOthersOutUntilItExits) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = AcquireInstanceLock(folder_);
    // Both answers are 7 bytes long, which is the fixed count passed to write.
    const char* answer = lock ? "locked\n" : "failed\n";
    (void)!::write(ready[1], answer, 7);
    // The child waits here with the lock held. It still has its own copy of release[1], so only
    // the byte from the parent wakes it, not the parent closing its end.
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);  // the lock goes with the process
  }
  ::close(ready[1]);
  ::close(release[0]);
  ASSERT_EQ(ReadLine(ready[0]), "locked");
  // Asked twice, because a refused attempt must not disturb the lock that the child holds.
  EXPECT_FALSE(AcquireInstanceLock(folder_));
  EXPECT_FALSE(AcquireInstanceLock(folder_));
  (void)!::write(release[1], "x", 1);
  int status = 0;
  // The child must be gone before the last attempt, since its exit is what frees the lock.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(AcquireInstanceLock(folder_));
  ::close(ready[0]);
  ::close(release[1]);
}

TEST_F(IdentityIntegrationTest, ConcurrentCreatorsEndWithTheSameToken) {
  constexpr int kRounds = 20;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path folder = folder_ / std::to_string(round);
    // Serves as a starting gun: nobody writes to it, and the children's reads return at end of
    // file once every write end is closed. That is why each child closes its own copy first.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (int i = 0; i < kProcesses; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        char c;
        (void)!::read(start[0], &c, 1);  // all start together when the pipe closes
        const Identity identity = LoadOrCreateIdentity(folder);
        // Errors travel the same way as tokens, so one failing child adds a second entry to the
        // set and its message appears in the test output.
        const std::string line = (identity.error.empty() ? identity.token : "error: " + identity.error) + "\n";
        (void)!::write(out[1], line.data(), line.size());
        ::_exit(0);
      }
      ::close(out[1]);
      children.push_back(child);
      outputs.push_back(out[0]);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::set<std::string> tokens;
    for (int fd : outputs) {
      tokens.insert(ReadLine(fd));
      ::close(fd);
    }
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    ASSERT_EQ(tokens.size(), 1u) << "round " << round << ": " << *tokens.begin();
    // One entry alone does not prove success, as six equal error messages would also collapse into
    // one.
    EXPECT_TRUE(IsIdentityToken(*tokens.begin())) << *tokens.begin();
    EXPECT_EQ(ReadIdentityFile(folder / kIdentityFileName).token, *tokens.begin());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::string(kIdentityFileName)}) << "round " << round;
  }
}

}  // namespace
}  // namespace tbx::online
