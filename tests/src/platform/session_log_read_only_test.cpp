// A program folder that cannot be written (an ordinary install): the session
// log goes to the user-data folder's "logs", which is created for it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/session_log.h"
#include "tests/fixtures/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// In a child with a mount namespace of its own, makes `folder` a read-only
// bind mount of itself and runs `body`, whose text comes back through a pipe.
// Empty optional-like result ("\x01skip: why") when the machine does not allow it.
template <typename Body>
std::string InReadOnlyFolder(const fs::path& folder, Body body) {
  int out[2];
  if (pipe(out) != 0) return "\x01skip: no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string text;
    if (unshare(CLONE_NEWNS) != 0) {
      text = "\x01skip: no mount namespace (needs root)";
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
               mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      text = "\x01skip: cannot make a read-only bind mount";
    } else {
      text = body();
    }
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

TEST(SessionLogReadOnlyFolderIntegrationTest, LogGoesToTheCreatedUserDataLogsFolder) {
  tbx::test::TempFolder dir;
  const fs::path exe = dir / "program";
  const fs::path user = dir / "home" / "user_data";
  fs::create_directories(exe);
  const std::string text = InReadOnlyFolder(exe, [&] {
    const fs::path folder = tbx::ResolveLogsFolder(exe, user, {}, true);
    return folder.string() + "|" + tbx::NextLogFileName(folder, "tumbo_racers").string();
  });
  if (text.rfind("\x01skip: ", 0) == 0) GTEST_SKIP() << text.substr(7);
  EXPECT_EQ(text, (user / "logs").string() + "|" + (user / "logs" / "tumbo_racers_001.log").string());
  EXPECT_TRUE(fs::is_directory(user / "logs"));
  EXPECT_FALSE(fs::exists(exe / "logs"));
}

}  // namespace
