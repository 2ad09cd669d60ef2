// The product program under the X display with no game files: it opens the
// launcher on the Play page, and the window shows the header, the page list and
// PLAY. Its window's placement is kept from one start to the next.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "program_under_x.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using tbx::test::PrivateDisplay;
using tbx::test::Rgb;
using tbx::test::WaitFor;
using tbx::test::WindowCapture;

bool Lit(Rgb c) { return c.r + c.g + c.b > 30; }

// The window's outer rectangle on the root window: its frame included, as the
// window manager reports it in _NET_FRAME_EXTENTS (none without a manager).
struct Outer {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Outer&) const = default;
};

Outer OuterRect(Display* display, Window window) {
  XWindowAttributes attributes{};
  Window child = 0;
  int x = 0, y = 0;
  if (XGetWindowAttributes(display, window, &attributes) == 0 ||
      !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
    return {};
  }
  long extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  if (XGetWindowProperty(display, window, atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 4 && format == 32) {
    for (int i = 0; i < 4; ++i) extents[i] = reinterpret_cast<long*>(data)[i];
  }
  if (data) XFree(data);
  return {x - static_cast<int>(extents[0]), y - static_cast<int>(extents[2]),
          x + attributes.width + static_cast<int>(extents[1]), y + attributes.height + static_cast<int>(extents[3])};
}

std::ostream& operator<<(std::ostream& out, const Outer& r) {
  return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

bool Maximized(Display* display, Window window) {
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom vertical = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  const Atom horizontal = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool v = false, h = false;
  if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32) {
    for (unsigned long i = 0; i < count; ++i) {
      const Atom a = static_cast<Atom>(reinterpret_cast<unsigned long*>(data)[i]);
      v = v || a == vertical;
      h = h || a == horizontal;
    }
  }
  if (data) XFree(data);
  return v && h;
}

// Asks the window manager to maximize the window (or to restore it).
void RequestMaximized(Display* display, Window window, bool on) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = on ? 1 : 0;
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  event.xclient.data.l[2] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  event.xclient.data.l[3] = 1;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

class LauncherProgramGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    display_name_ = std::getenv("DISPLAY");
    root_ = fs::temp_directory_path() / ("tbx_launcher_program_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "game");
    fs::create_directories(root_ / "data");
    const fs::path built = fs::path(TBX_BINARY_DIR) / "bin";
    for (const char* file : {"tumbo_racers", "tumbo_racers.toml", "game_manifest.toml"}) {
      fs::copy_file(built / file, root_ / "bin" / file);
    }
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Start() {
    std::vector<std::string> arguments = {(root_ / "bin" / "tumbo_racers").string(),
                                          "--game_data_root=" + (root_ / "game").string(), "--detailed_logging=true",
                                          "--log_level=debug"};
    std::vector<std::string> env =
        tbx::test::ProgramEnvironment({"XDG_DATA_HOME=" + (root_ / "data").string(), "HOME=" + root_.string()});
    for (std::string& pair : env) {
      if (pair.rfind("DISPLAY=", 0) == 0) pair = "DISPLAY=" + display_name_;
    }
    child_ = tbx::test::SpawnProgram(arguments, env, (root_ / "output.txt").string());
  }
  bool Running() const { return child_ > 0 && kill(child_, 0) == 0; }
  Display* OpenDisplay() const {
    XSetErrorHandler(&tbx::test::IgnoreXError);
    return XOpenDisplay(display_name_.c_str());
  }
  // The program's window, once it is shown (0 when it is not within a minute).
  Window WaitForWindow(Display* display) const {
    Window window = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (window == 0 && std::chrono::steady_clock::now() < deadline && Running()) {
      window = tbx::test::FindViewableWindow(display, "Tumbo Racers Recompiled", child_);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return window;
  }
  // Waits until the launcher has drawn the whole window (longer under the sanitizers).
  WindowCapture WaitUntilDrawn(Display* display, Window window) const {
    WindowCapture capture;
    const auto drawn_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      capture = tbx::test::CaptureWindowPixels(display, window);
    } while (std::chrono::steady_clock::now() < drawn_by && Running() &&
             (capture.width <= 320 || capture.Percent(0.0f, 0.0f, 1.0f, 1.0f, Lit) <= 95));
    return capture;
  }
  // Closes the window and waits for the program to end (killed after 30 s).
  void Stop(Display* display, Window window) {
    tbx::test::SendWindowClose(display, window);
    if (!WaitFor(std::chrono::seconds(30), [&] { return waitpid(child_, nullptr, WNOHANG) == child_; })) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    child_ = -1;
  }
  // The value text of `key` in the player settings file; empty when it is not there.
  std::string SavedSetting(const std::string& key) const {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename() != "settings.toml") continue;
      const std::string text = "\n" + tbx::test::ReadFileBytes(it->path());
      const size_t at = text.find("\n" + key + " = ");
      if (at == std::string::npos) return "";
      const size_t start = at + key.size() + 4;
      return text.substr(start, text.find('\n', start) - start);
    }
    return "";
  }
  std::vector<std::string> SavedPlacement() const {
    return {SavedSetting("tbx_launcher_x"), SavedSetting("tbx_launcher_y"), SavedSetting("tbx_launcher_width"),
            SavedSetting("tbx_launcher_height"), SavedSetting("tbx_launcher_maximized")};
  }
  std::string SessionLog() const { return tbx::test::ReadFileBytes(root_ / "bin" / "logs" / "tumbo_racers_001.log"); }
  std::string Output() const { return tbx::test::ReadFileBytes(root_ / "output.txt"); }

  fs::path root_;
  std::string display_name_;
  pid_t child_ = -1;
};

TEST_F(LauncherProgramGuiTest, WithoutGameFilesTheLauncherOpensOnThePlayPage) {
  // A display of its own: a window of another test on a shared display may
  // cover the launcher, and a covered part of a window reads back black.
  PrivateDisplay private_display;
  std::string error;
  display_name_ = private_display.Start(root_, false, error);
  ASSERT_FALSE(display_name_.empty()) << error;
  Start();
  Display* display = OpenDisplay();
  ASSERT_NE(display, nullptr);
  const Window window = WaitForWindow(display);
  ASSERT_NE(window, 0u) << Output();
  // The launcher's frames take a moment; the log is read once the program has ended.
  WaitUntilDrawn(display, window);
  // One more frame's time, so that the capture is not of a half-presented frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const WindowCapture capture = tbx::test::CaptureWindowPixels(display, window);
  Stop(display, window);
  XCloseDisplay(display);
  const std::string log = SessionLog();
  ASSERT_GT(capture.width, 320);
  ASSERT_GT(capture.height, 240);

  EXPECT_NE(log.find("Launcher shown"), std::string::npos);
  EXPECT_NE(log.find("Game files: missing (default.xex)"), std::string::npos);
  const size_t line = log.find("Launcher first frame: page Play of 8; windows: ");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string windows = log.substr(line, log.find('\n', line) - line);
  for (const char* name : {"##qvx_launcher", "##sidebar", "##content", "##page_body"}) {
    EXPECT_NE(windows.find(name), std::string::npos) << name << " in " << windows;
  }

  // The header band's blue gradient across the top.
  const auto blue = [](Rgb c) { return c.b > c.r + 20 && c.b > 40; };
  EXPECT_GT(capture.Percent(0.0f, 0.0f, 1.0f, 0.08f, blue), 50);
  // The page list: text on the sidebar down the left side.
  const auto bright = [](Rgb c) { return c.r > 150 && c.g > 150 && c.b > 150; };
  EXPECT_GT(capture.Percent(0.0f, 0.2f, 0.2f, 0.7f, bright), 0);
  // The Play entry of the list is the selected one, in the accent colour.
  const auto accent = [](Rgb c) { return c.r > 200 && c.g > 150 && c.g < 220 && c.b < 90; };
  EXPECT_GT(capture.Percent(0.03f, 0.24f, 0.17f, 0.28f, accent), 50);
  // PLAY at the bottom right: without game files a muted button, lighter than the footer, with its label.
  const auto button = [](Rgb c) { return c.b > 90; };
  EXPECT_GT(capture.Percent(0.83f, 0.92f, 0.97f, 0.97f, button), 80);
  EXPECT_LT(capture.Percent(0.55f, 0.92f, 0.59f, 0.97f, button), 10);
  EXPECT_GT(capture.Percent(0.86f, 0.925f, 0.93f, 0.965f, bright), 3);
  // And nothing of the window is left blank.
  EXPECT_GT(capture.Percent(0.0f, 0.0f, 1.0f, 1.0f, Lit), 95);
}

TEST_F(LauncherProgramGuiTest, TheWindowPlacementIsSavedAfterHalfASecondAtRestAndRestoredAtTheNextStart) {
  PrivateDisplay private_display;
  std::string error;
  display_name_ = private_display.Start(root_, false, error);
  ASSERT_FALSE(display_name_.empty()) << error;
  Start();
  Display* display = OpenDisplay();
  ASSERT_NE(display, nullptr);
  Window window = WaitForWindow(display);
  ASSERT_NE(window, 0u) << Output();
  WaitUntilDrawn(display, window);
  // A drag: a new place every 100 ms for two seconds writes nothing.
  for (int i = 0; i < 20; ++i) {
    XMoveWindow(display, window, 100 + 5 * i, 80);
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(SavedSetting("tbx_launcher_x"), "") << "during the drag, step " << i;
  }
  XMoveResizeWindow(display, window, 240, 160, 1000, 600);
  XFlush(display);
  const auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(std::chrono::seconds(20), [&] { return SavedSetting("tbx_launcher_x") == "240"; }))
      << SavedSetting("tbx_launcher_x");
  EXPECT_GE(std::chrono::steady_clock::now() - moved, std::chrono::milliseconds(500));
  EXPECT_EQ(SavedPlacement(), (std::vector<std::string>{"240", "160", "1000", "600", "false"}));
  Stop(display, window);

  Start();
  window = WaitForWindow(display);
  ASSERT_NE(window, 0u) << Output();
  WaitUntilDrawn(display, window);
  EXPECT_EQ(OuterRect(display, window), (Outer{240, 160, 1240, 760}));
  Stop(display, window);
  XCloseDisplay(display);
}

TEST_F(LauncherProgramGuiTest, UnderAWindowManagerMaximizedIsSavedWithTheNormalPlacementAndRestored) {
  PrivateDisplay managed;
  std::string error;
  display_name_ = managed.Start(root_, true, error);
  ASSERT_FALSE(display_name_.empty()) << error;
  Start();
  Display* display = OpenDisplay();
  ASSERT_NE(display, nullptr);
  Window window = WaitForWindow(display);
  ASSERT_NE(window, 0u) << Output();
  WaitUntilDrawn(display, window);
  const Outer normal = OuterRect(display, window);
  ASSERT_GT(normal.right - normal.left, 320);
  RequestMaximized(display, window, true);
  ASSERT_TRUE(WaitFor(std::chrono::seconds(20), [&] { return SavedSetting("tbx_launcher_maximized") == "true"; }))
      << Output();
  EXPECT_TRUE(Maximized(display, window));
  EXPECT_EQ(SavedPlacement(), (std::vector<std::string>{std::to_string(normal.left), std::to_string(normal.top),
                                                        std::to_string(normal.right - normal.left),
                                                        std::to_string(normal.bottom - normal.top), "true"}));
  Stop(display, window);

  Start();
  window = WaitForWindow(display);
  ASSERT_NE(window, 0u) << Output();
  EXPECT_TRUE(WaitFor(std::chrono::seconds(20), [&] { return Maximized(display, window); }));
  // Restored from maximized, it goes back to the saved normal placement.
  RequestMaximized(display, window, false);
  EXPECT_TRUE(WaitFor(std::chrono::seconds(20), [&] { return !Maximized(display, window); }));
  EXPECT_TRUE(WaitFor(std::chrono::seconds(5), [&] { return OuterRect(display, window) == normal; }))
      << OuterRect(display, window) << " for " << normal;
  Stop(display, window);
  XCloseDisplay(display);
}

}  // namespace
