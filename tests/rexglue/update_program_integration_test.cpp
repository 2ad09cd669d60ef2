// The updater end to end: the program with the test release feed, installed in
// a folder of its own, finds release 0.2.0, downloads it when UPDATE NOW is
// clicked, and on RESTART TO UPDATE hands over to the update helper, which
// installs the release and starts it. Each case runs on an X display of its own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_under_x.h"
#include "qvx/sha256.h"
#include "tests/fixtures/release_server.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/zip_writer.h"
// After gtest (through program_under_x.h): Xlib defines None, Bool and Status as macros.
#include <X11/extensions/XTest.h>

namespace fs = std::filesystem;

namespace {

using tbx::test::PrivateDisplay;
using tbx::test::Rgb;
using tbx::test::WaitFor;
using tbx::test::WindowCapture;

const fs::path kBuilt = fs::path(TBX_BINARY_DIR) / "bin";
// The name appears in the feed's asset entry and at the end of the download address, so both are
// built from this constant.
const std::string kPackage = "TumboRacers-v0.2.0-linux-x64.zip";
const std::string kPackageUrl = std::string(tbx::test::kDownloadBase) + "v0.2.0/" + kPackage;
const std::string kNewToml = "# tumbo_racers.toml of release 0.2.0\n";
// Listed last in the archive and last in name order too. The failed install relies on this: the
// other three files are already replaced when this one cannot be written.
const std::string kNested = "zdocs/nested/readme.txt";

// A yellow-orange range. For example (240, 180, 40) passes, while white fails on both green and
// blue.
bool Accent(Rgb c) { return c.r > 200 && c.g > 150 && c.g < 220 && c.b < 90; }

// Every file below `root` with its bytes and mode; the program's own session
// logs and user data, which it writes as it runs, aside.
std::map<std::string, std::pair<std::string, unsigned>> Snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // Compared with the whole relative path, so only the two top folders are left out. Cancelling
    // the pending recursion keeps the iterator from going into them on the next step.
    if (relative == "logs" || relative == "user_data") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    // lstat describes a link itself and not its target. The mask keeps the file type bits, so a
    // file that became a folder differs even when bytes and permissions look alike.
    lstat(it->path().c_str(), &info);
    files[relative] = {S_ISREG(info.st_mode) ? tbx::test::ReadFileBytes(it->path()) : "", info.st_mode & 0777777};
  }
  return files;
}

unsigned Mode(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  // Permission bits only: a regular file's 0100755 becomes 0755.
  return info.st_mode & 07777;
}

// Windows on the display whose name starts with `prefix`, with the process that made them.
void ProgramWindows(Display* display, Window window, std::vector<std::pair<Window, pid_t>>& found) {
  // The text belongs to Xlib and is not assumed to end in a zero, so it is copied by its length
  // and then freed.
  XTextProperty property{};
  if (XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
    const std::string name(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
    XWindowAttributes attributes{};
    // The name to match is fixed here. A window counts only when it is viewable, so one that is
    // created but not yet mapped is not reported.
    if (name.rfind("Tumbo Racers", 0) == 0 && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable)
      found.push_back({window, tbx::test::WindowPid(display, window)});
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Returns 0 for a window that went away during the walk; that branch is dropped and the search
  // goes on with its siblings.
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
  // Depth first through the whole tree, because a window manager may have put the program's window
  // inside a frame.
  for (unsigned int i = 0; i < count; ++i) ProgramWindows(display, children[i], found);
  if (children) XFree(children);
}

// Fixture with an installation, a display and a release server of its own. A test builds the zip,
// serves it, takes a snapshot of the installation and only then calls Start, since the program
// looks for the update by itself. From there on it waits for lines in the output and clicks the
// card's button.
class UpdateProgramIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parts that were not built skip the test instead of failing it.
    for (const char* file : {"tumbo_racers_update_feed", "qvx-updater", "tbx_release_probe", "tumbo_racers.toml"}) {
      if (!fs::exists(kBuilt / file)) GTEST_SKIP() << "not built: " << file;
    }
    std::string error;
    display_name_ = display_.Start(root_.path(), false, error);
    ASSERT_FALSE(display_name_.empty()) << error;
    for (const char* folder : {"install", "tmp", "home", "game"}) fs::create_directories(root_ / folder);
    // The build with the test feed is installed under the release's file name, so the update
    // replaces exactly this file.
    fs::copy_file(kBuilt / "tumbo_racers_update_feed", install_ / "tumbo_racers");
    fs::copy_file(kBuilt / "qvx-updater", install_ / "qvx-updater");
    fs::copy_file(kBuilt / "tumbo_racers.toml", install_ / "tumbo_racers.toml");
    if (fs::exists(kBuilt / "game_manifest.toml"))
      fs::copy_file(kBuilt / "game_manifest.toml", install_ / "game_manifest.toml");
    // A file no release lists; the snapshots show whether an update leaves it alone.
    tbx::test::WriteFileBytes(install_ / "keep.txt", "not part of any release");
  }
  void TearDown() override {
    // A program started by the update helper is not a child of this process, so it is found
    // through its window and cannot be waited for.
    for (pid_t pid : ProgramPids()) kill(pid, SIGKILL);
    // The check matters: kill with pid -1 would signal every process this user may signal.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }

  // Release 0.2.0 in one top folder; `extra` entries added as they are.
  std::string ReleaseZip(std::vector<tbx::test::ZipEntry> extra = {}) {
    using tbx::test::ZipEntry;
    // One folder and four files, which is where the "4 files" in the helper's log comes from. The
    // probe takes the program's place, so the started release writes a report instead of opening
    // the game.
    std::vector<ZipEntry> entries = {
        {"TumboRacers-0.2.0/", "", ZipEntry::kFolder},
        {"TumboRacers-0.2.0/tumbo_racers", tbx::test::ReadFileBytes(kBuilt / "tbx_release_probe"), ZipEntry::kFile,
         0755},
        {"TumboRacers-0.2.0/qvx-updater", tbx::test::ReadFileBytes(kBuilt / "qvx-updater"), ZipEntry::kFile, 0755},
        {"TumboRacers-0.2.0/tumbo_racers.toml", kNewToml},
        {"TumboRacers-0.2.0/" + kNested, "a new nested file\n"},
    };
    for (auto& entry : extra) entries.push_back(std::move(entry));
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(tbx::test::WriteZip(root_ / "release.zip", entries));
    return tbx::test::ReadFileBytes(root_ / "release.zip");
  }
  // The digest is a parameter of its own so that a case can announce a wrong one; the size always
  // matches the zip.
  void ServeRelease(const std::string& zip, const std::string& digest) {
    server_.Serve(tbx::test::kFeedUrl,
                  "{\"tag_name\":\"v0.2.0\",\"draft\":false,\"prerelease\":false,\"assets\":[{\"name\":\"" + kPackage +
                      "\",\"browser_download_url\":\"" + kPackageUrl + "\",\"size\":" + std::to_string(zip.size()) +
                      ",\"digest\":\"sha256:" + digest + "\"}]}");
    server_.Serve(kPackageUrl, zip);
  }

  void Start() {
    // The installation check in the first test expects these arguments to reach the new program,
    // apart from the launcher option, which arrives there as --tbx_launcher=true.
    const std::vector<std::string> arguments = {(install_ / "tumbo_racers").string(),
                                                "--game_data_root=" + (root_ / "game").string(),
                                                "--tbx_skip_launcher=false", "--log_level=debug"};
    // TMPDIR puts the helper's workspace where Workspaces looks for it. The proxy and the CA file
    // lead the program's https requests to the test server, and TBX_RELEASE_PROBE_OUT has to pass
    // through program and helper to the probe.
    std::vector<std::string> env = tbx::test::ProgramEnvironment(
        {"HOME=" + (root_ / "home").string(), "XDG_DATA_HOME=" + (root_ / "home/data").string(),
         "TMPDIR=" + (root_ / "tmp").string(), "https_proxy=" + server_.ProxyAddress(),
         "TBX_TEST_UPDATE_CA=" + server_.ca().ca_file(), "TBX_RELEASE_PROBE_OUT=" + (root_ / "probe.txt").string(),
         "PATH=/usr/bin:/bin"},
        display_name_);
    child_ = tbx::test::SpawnProgram(arguments, env, (root_ / "output.txt").string());
    // Windows come and go while the search walks the tree: their errors must not end the binary.
    display_handle_ = tbx::test::OpenTestDisplay(display_name_);
    ASSERT_NE(display_handle_, nullptr);
    // The wait also ends when the program dies, so an early crash is reported at once with its
    // output and not after a minute.
    ASSERT_TRUE(WaitFor(std::chrono::seconds(60), [&] {
      window_ = tbx::test::FindViewableWindow(display_handle_, "Tumbo Racers", child_);
      return window_ != 0 || !Running();
    }));
    ASSERT_NE(window_, 0u) << Output();
  }
  // An ended child that has not been waited for still answers signal 0, so waitpid has to confirm
  // that it runs. That call also collects an ended child, after which its exit code is gone for
  // WaitForExit.
  bool Running() const { return child_ > 0 && kill(child_, 0) == 0 && waitpid(child_, nullptr, WNOHANG) == 0; }
  std::string SessionLog(int n = 1) const {
    char name[32];
    // Sessions are numbered with three digits: 2 gives tumbo_racers_002.log.
    std::snprintf(name, sizeof(name), "tumbo_racers_%03d.log", n);
    return tbx::test::ReadFileBytes(install_ / "logs" / name);
  }
  // The program's output while it runs (its session log is complete once it has ended).
  bool WaitForLog(const std::string& line, int seconds = 60) {
    // Searches the output from its beginning, so a line printed before the call is found as well.
    return WaitFor(std::chrono::seconds(seconds), [&] { return Output().find(line) != std::string::npos; });
  }
  std::string Output() const { return tbx::test::ReadFileBytes(root_ / "output.txt"); }
  std::vector<pid_t> ProgramPids() const {
    std::vector<pid_t> pids;
    // No display is open before Start or after a case has closed it, and then no program can be
    // looked up.
    if (!display_handle_) return pids;
    std::vector<std::pair<Window, pid_t>> found;
    ProgramWindows(display_handle_, DefaultRootWindow(display_handle_), found);
    for (const auto& [window, pid] : found) {
      // Leaves out the program the test started itself, so what remains are those the helper
      // started.
      if (pid > 0 && pid != child_) pids.push_back(pid);
    }
    return pids;
  }

  // Clicks the middle of the card's accent button (or only finds it); false
  // when the card shows none.
  bool ClickBannerButton(bool click = true) {
    // Up to 40 looks with 250 ms before each, about ten seconds, for the card to appear or change.
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const WindowCapture capture = tbx::test::CaptureWindowPixels(display_handle_, window_);
      if (capture.width < 560) continue;
      // The card takes 42% of the window's width, held between 260 and 400, and ends 22 pixels
      // from the right edge. At 1280 that is 537, cut to 400, with the left edge at 858; at 600 it
      // is 252, raised to 260.
      const int width = std::min(400, std::max(260, static_cast<int>(0.42f * capture.width)));
      const int left = capture.width - 22 - width;
      int first = -1, last = -1;
      for (int y = 0; y < std::min(capture.height, 260); ++y) {
        int hits = 0;
        for (int x = left; x < left + width; ++x) hits += Accent(capture.At(x, y)) ? 1 : 0;
        // A row belongs to the button when more than half of the card's width has the accent
        // colour. Rows thinned out by the label do no harm, since only the first and last matching
        // rows are used: 120 and 155 give a click at 137.
        if (hits > width / 2) {
          if (first < 0) first = y;
          last = y;
        }
      }
      if (first < 0) continue;
      if (!click) return true;
      int x = 0, y = 0;
      Window child = 0;
      // The capture's coordinates are relative to the window, but the simulated pointer moves in
      // those of the root window.
      XTranslateCoordinates(display_handle_, window_, DefaultRootWindow(display_handle_), left + width / 2,
                            (first + last) / 2, &x, &y, &child);
      XTestFakeMotionEvent(display_handle_, -1, x, y, CurrentTime);
      // Xlib queues requests; without the flush the move could stay in the buffer during the pause
      // and arrive together with the press.
      XFlush(display_handle_);
      // Gives the program time to notice the pointer before the press, and the next pause keeps
      // the button down for a while.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      XTestFakeButtonEvent(display_handle_, 1, True, CurrentTime);
      XFlush(display_handle_);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      XTestFakeButtonEvent(display_handle_, 1, False, CurrentTime);
      XFlush(display_handle_);
      // Away again, so the next capture sees the button in its own colour.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      XTestFakeMotionEvent(display_handle_, -1, 5, 5, CurrentTime);
      XFlush(display_handle_);
      return true;
    }
    return false;
  }
  bool WaitForExit(int& code) {
    int status = 0;
    const bool ended = WaitFor(std::chrono::seconds(30), [&] { return waitpid(child_, &status, WNOHANG) == child_; });
    if (ended) {
      // The child has been collected, so its pid may be given to another process; TearDown must
      // not signal it.
      child_ = -1;
      // An end by signal has no exit code and is reported as -1.
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return ended;
  }
  void Close() {
    tbx::test::SendWindowClose(display_handle_, window_);
    int code = 0;
    // A program that ignores the close request for 30 seconds is killed, so that the next case can
    // start.
    if (!WaitForExit(code)) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
    }
  }
  std::vector<fs::path> Workspaces() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
      if (entry.path().filename().string().rfind("qvx-update-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }
  std::string HelperLog() const {
    for (const fs::path& workspace : Workspaces()) {
      // Gives the first log with content; an empty result means that no helper has written one
      // yet.
      const std::string log = tbx::test::ReadFileBytes(workspace / "qvx-updater.log");
      if (!log.empty()) return log;
    }
    return "";
  }

  // Declared before install_, whose initialiser uses it.
  tbx::test::TempFolder root_;
  fs::path install_ = root_ / "install";
  PrivateDisplay display_;
  std::string display_name_;
  Display* display_handle_ = nullptr;
  Window window_ = 0;
  tbx::test::ReleaseServer server_;
  // -1 means there is no child to signal or wait for.
  pid_t child_ = -1;
};

TEST_F(UpdateProgramIntegrationTest, ReleaseIsDownloadedInstalledAndStarted) {
  const std::string zip = ReleaseZip();
  ServeRelease(zip, qvx::Sha256Hex(zip));
  // Taken before Start, so it shows the installation as no program has touched it.
  const auto before = Snapshot(install_);
  Start();
  ASSERT_TRUE(WaitForLog("Updater: Update available: 0.2.0 (current 0.1.0)")) << Output();
  ASSERT_TRUE(ClickBannerButton()) << "no UPDATE NOW";
  ASSERT_TRUE(WaitForLog("Updater: Update downloaded and verified: 0.2.0")) << Output();
  ASSERT_TRUE(ClickBannerButton()) << "no RESTART TO UPDATE";
  int code = -1;
  ASSERT_TRUE(WaitForExit(code)) << Output();
  EXPECT_EQ(code, 0);
  EXPECT_NE(SessionLog().find("Updater: Update helper started"), std::string::npos);
  // The helper only starts the new program after the old one has gone, so its report is waited for
  // separately.
  ASSERT_TRUE(WaitFor(std::chrono::seconds(60), [&] { return fs::exists(root_ / "probe.txt"); })) << HelperLog();

  // The new program runs in the installation folder, with only the three standard descriptors open
  // and in a session of its own, so it does not depend on the helper that started it.
  EXPECT_EQ(tbx::test::ReadFileBytes(root_ / "probe.txt"),
            "version 0.2.0\ncwd " + install_.string() + "\narg [--game_data_root=" + (root_ / "game").string() +
                "]\narg [--log_level=debug]\narg [--tbx_launcher=true]\nfds 0 1 2\nsession own\n");
  // The helper logs the install once the new program is started, so maybe after the probe's file.
  EXPECT_TRUE(WaitFor(std::chrono::seconds(20), [&] {
    // The archive's folder entry is not counted.
    return HelperLog().find("Update installed: 4 files") != std::string::npos;
  })) << HelperLog();
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "tumbo_racers"),
            tbx::test::ReadFileBytes(kBuilt / "tbx_release_probe"));
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "tumbo_racers.toml"), kNewToml);
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / kNested), "a new nested file\n");
  EXPECT_EQ(Mode(install_ / "tumbo_racers"), 0755u);
  EXPECT_EQ(Mode(install_ / "qvx-updater"), 0755u);
  // This entry names no mode in the zip and ends up as 0644.
  EXPECT_EQ(Mode(install_ / "tumbo_racers.toml"), 0644u);
  // Everything the release does not list is as it was.
  auto after = Snapshot(install_);
  // The three zdocs names are removed only here, since they did not exist before the update; the
  // other three are removed from both sides.
  for (const char* listed :
       {"tumbo_racers", "qvx-updater", "tumbo_racers.toml", "zdocs", "zdocs/nested", "zdocs/nested/readme.txt"}) {
    after.erase(listed);
  }
  auto unlisted = before;
  for (const char* listed : {"tumbo_racers", "qvx-updater", "tumbo_racers.toml"}) unlisted.erase(listed);
  EXPECT_EQ(after, unlisted);
}

TEST_F(UpdateProgramIntegrationTest, RefusedDownloadsLeaveTheInstallation) {
  struct Case {
    const char* label;
    bool hostile;
    // The hostile archive carries its true digest, so it passes the checksum and the refusal has
    // to come from the path check.
    bool good_digest;
    const char* line;
  };
  const Case cases[] = {
      {"bad digest", false, false, "Updater: Update error: The downloaded update does not match its SHA-256 checksum."},
      {"path traversal", true, true,
       "Updater: Update error: The update archive contains an unsafe path (path traversal)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without old logs each case's session is number 001 again, the one SessionLog reads.
    fs::remove_all(install_ / "logs");
    std::vector<tbx::test::ZipEntry> extra;
    if (c.hostile) extra.push_back({"../evil.txt", "evil"});
    const std::string zip = ReleaseZip(extra);
    // Sixty-four hex digits have the right form for a SHA-256, so the comparison fails and not the
    // reading of the feed.
    ServeRelease(zip, c.good_digest ? qvx::Sha256Hex(zip) : std::string(64, 'e'));
    const auto before = Snapshot(install_);
    Start();
    ASSERT_TRUE(WaitForLog("Updater: Update available: 0.2.0 (current 0.1.0)")) << Output();
    ASSERT_TRUE(ClickBannerButton());
    ASSERT_TRUE(WaitForLog(c.line)) << Output();
    EXPECT_TRUE(ClickBannerButton(false));  // RETRY is offered
    // The session log is complete only once the program has ended, so this comes before the checks
    // on it.
    Close();
    XCloseDisplay(display_handle_);
    // Start opens a new connection for the next case, and ProgramPids takes null as "no display".
    display_handle_ = nullptr;
    EXPECT_NE(SessionLog().find(c.line), std::string::npos);
    // A refused download leaves no workspace behind in the temporary folder.
    EXPECT_TRUE(Workspaces().empty());
    EXPECT_EQ(Snapshot(install_), before);
    // Looks through the whole test folder, because the entry's path would lead out of the folder
    // it is unpacked in.
    for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
      EXPECT_NE(entry.path().filename(), "evil.txt") << entry.path();
  }
}

TEST_F(UpdateProgramIntegrationTest, FailedInstallPutsTheOldProgramBack) {
  // Where the release has a file the installation holds a folder with a file in it.
  fs::create_directories(install_ / kNested);
  // The folder has content, so a file cannot simply take its place.
  tbx::test::WriteFileBytes(install_ / kNested / "inside.txt", "inside");
  const std::string zip = ReleaseZip();
  ServeRelease(zip, qvx::Sha256Hex(zip));
  const auto before = Snapshot(install_);
  Start();
  ASSERT_TRUE(WaitForLog("Updater: Update available: 0.2.0 (current 0.1.0)")) << Output();
  ASSERT_TRUE(ClickBannerButton());
  ASSERT_TRUE(WaitForLog("Updater: Update downloaded and verified: 0.2.0")) << Output();
  ASSERT_TRUE(ClickBannerButton());
  int code = -1;
  ASSERT_TRUE(WaitForExit(code));
  // The old program starts again: a second session.
  ASSERT_TRUE(WaitFor(std::chrono::seconds(60), [&] { return !SessionLog(2).empty(); })) << HelperLog();
  const std::string log = HelperLog();
  EXPECT_NE(log.find("Install failed: "), std::string::npos) << log;
  // Program, helper and settings file had been replaced before the nested file failed, which makes
  // three to put back.
  EXPECT_NE(log.find("Previous files restored: 3"), std::string::npos) << log;
  // The probe never ran, so it was the old program that was started.
  EXPECT_FALSE(fs::exists(root_ / "probe.txt"));
  // The restarted program is known only by its window, so the window has to be there before it can
  // be asked to end.
  ASSERT_TRUE(WaitFor(std::chrono::seconds(60), [&] { return !ProgramPids().empty(); }));
  for (pid_t pid : ProgramPids()) kill(pid, SIGTERM);
  // Waits until the windows are gone, so the snapshot is not taken from under a running program.
  WaitFor(std::chrono::seconds(20), [&] { return ProgramPids().empty(); });
  EXPECT_EQ(Snapshot(install_), before);
}

}  // namespace
