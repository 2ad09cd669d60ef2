// The product program under the X display with no game files: it opens the
// launcher on the Play page, and the window shows the header, the page list and
// PLAY.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

pid_t WindowPid(Display* display, Window window) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// The first viewable window of `pid` whose name starts with `prefix`, 0 when none.
Window FindWindow(Display* display, Window window, const std::string& prefix, pid_t pid) {
  XTextProperty property{};
  if (XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
    std::string text(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
    XWindowAttributes attributes{};
    if (text.rfind(prefix, 0) == 0 && WindowPid(display, window) == pid &&
        XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable) {
      return window;
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = FindWindow(display, children[i], prefix, pid);
  if (children) XFree(children);
  return found;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The window's pixels as 0xRRGGBB, row by row; empty when they cannot be read.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<unsigned long> pixels;
  Rgb At(int x, int y) const {
    const unsigned long p = pixels[static_cast<size_t>(y) * width + x];
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
  }
  // Share of pixels in the rectangle (fractions of the window) that pass `test`, in percent.
  template <typename Test>
  int Percent(float x0, float y0, float x1, float y1, Test test) const {
    int hits = 0, all = 0;
    for (int y = static_cast<int>(y0 * height); y < static_cast<int>(y1 * height); ++y) {
      for (int x = static_cast<int>(x0 * width); x < static_cast<int>(x1 * width); ++x) {
        ++all;
        hits += test(At(x, y)) ? 1 : 0;
      }
    }
    return all ? hits * 100 / all : 0;
  }
};

bool Lit(Rgb c) { return c.r + c.g + c.b > 30; }

Capture CaptureWindow(Display* display, Window window) {
  Capture capture;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return capture;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return capture;
  capture.width = attributes.width;
  capture.height = attributes.height;
  capture.pixels.reserve(static_cast<size_t>(capture.width) * capture.height);
  for (int y = 0; y < capture.height; ++y) {
    for (int x = 0; x < capture.width; ++x) capture.pixels.push_back(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return capture;
}

void CloseWindow(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

class LauncherProgramGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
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
                                          "--game_data_root=" + (root_ / "game").string(),
                                          "--detailed_logging=true", "--log_level=debug"};
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (root_ / "data").string(), "HOME=" + root_.string(),
                                    "REX_NO_MESSAGE_BOX=1", "TBX_UPNP=0",
                                    std::string("DISPLAY=") + std::getenv("DISPLAY")};
    for (const char* name : {"XAUTHORITY", "LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const std::string output = (root_ / "output.txt").string();
    child_ = fork();
    if (child_ == 0) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv, envp;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  bool Running() const { return child_ > 0 && kill(child_, 0) == 0; }
  std::string SessionLog() const { return ReadFile(root_ / "bin" / "logs" / "tumbo_racers_001.log"); }
  std::string Output() const { return ReadFile(root_ / "output.txt"); }

  fs::path root_;
  pid_t child_ = -1;
};

TEST_F(LauncherProgramGuiTest, WithoutGameFilesTheLauncherOpensOnThePlayPage) {
  Start();
  Display* display = nullptr;
  XSetErrorHandler(&IgnoreXError);
  display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window == 0 && std::chrono::steady_clock::now() < deadline && Running()) {
    window = FindWindow(display, DefaultRootWindow(display), "Tumbo Racers Recompiled", child_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(window, 0u) << Output();
  // The launcher's frames take a moment (longer under the sanitizers); the log is
  // read once the program has ended.
  Capture capture;
  const auto drawn_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    capture = CaptureWindow(display, window);
  } while (std::chrono::steady_clock::now() < drawn_by && Running() &&
           (capture.width <= 320 || capture.Percent(0.0f, 0.0f, 1.0f, 1.0f, Lit) <= 95));
  // One more frame's time, so that the capture is not of a half-presented frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  capture = CaptureWindow(display, window);
  CloseWindow(display, window);
  XCloseDisplay(display);
  int status = 0;
  pid_t ended = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((ended = waitpid(child_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ended == child_) child_ = -1;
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

}  // namespace
