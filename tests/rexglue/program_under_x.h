#pragma once
// Running the built program as a child process on the test's X display, and
// finding, reading and closing its windows there. The display is shared with
// other tests, so windows are matched by the process that made them.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tbx::test {

// The environment a program child gets: the caller's pairs, the display (the
// one named, else the test's own DISPLAY), and the sanitizer options and the
// software renderer's thread count passed on.
// Without either the child gets no display and the test fails, saying why.
inline std::vector<std::string> ProgramEnvironment(std::vector<std::string> env, const std::string& display = {}) {
  env.push_back("REX_NO_MESSAGE_BOX=1");
  env.push_back("TBX_UPNP=0");
  const char* shared = std::getenv("DISPLAY");
  if (!display.empty()) {
    env.push_back("DISPLAY=" + display);
  } else if (shared != nullptr && *shared != '\0') {
    env.push_back(std::string("DISPLAY=") + shared);
  } else {
    ADD_FAILURE() << "No X display for the program: DISPLAY is not set (run the program tests under xvfb-run).";
  }
  for (const char* name :
       {"XAUTHORITY", "LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LP_NUM_THREADS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Starts arguments[0] with exactly `env`, its output into `output`; the child's pid.
// With a `parent_death_signal` the child gets that signal when the test process
// ends, even by a crash that runs no destructor.
inline pid_t SpawnProgram(std::vector<std::string> arguments, std::vector<std::string> env, const std::string& output,
                          int parent_death_signal = 0) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (parent_death_signal != 0) {
      // A parent already gone before the signal was set sends none.
      if (prctl(PR_SET_PDEATHSIG, parent_death_signal) != 0 || getppid() != parent) _exit(127);
    }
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
  return pid;
}

// How a child ended: its exit code or signal, or killed at the time limit.
struct ProgramEnd {
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;
};

// Waits up to `limit` for the child to end, calling `while_running` (when set)
// at each look; a child still running then is killed.
inline ProgramEnd WaitForProgram(pid_t pid, std::chrono::milliseconds limit,
                                 const std::function<void()>& while_running = {}) {
  ProgramEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      end.timed_out = true;
      break;
    }
    if (while_running) while_running();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// Other tests' windows come and go while the tree is walked: their errors are ignored.
inline int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The named display (the test's DISPLAY when empty), with X errors ignored:
// Xlib's own handler ends the whole test binary at the first one.
inline Display* OpenTestDisplay(const std::string& name = {}) {
  XSetErrorHandler(&IgnoreXError);
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

// The process that made a window (_NET_WM_PID), 0 when it does not say.
inline pid_t WindowPid(Display* display, Window window) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1 && format == 32) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

struct NamedWindow {
  Window window = 0;
  std::string name;
  bool viewable = false;
};

// Every window below `window` whose name starts with `prefix` and that process
// `pid` made (or that names no process).
inline void FindWindows(Display* display, Window window, const std::string& prefix, pid_t pid,
                        std::vector<NamedWindow>& found) {
  // SDL sets the name as UTF-8 text, which XFetchName does not return.
  XTextProperty property{};
  if (XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
    std::string text(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
    const pid_t owner = WindowPid(display, window);
    if (text.rfind(prefix, 0) == 0 && (owner == pid || owner == 0)) {
      XWindowAttributes attributes{};
      const bool viewable =
          XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
      found.push_back({window, text, viewable});
    }
  }
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root_return, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) FindWindows(display, children[i], prefix, pid, found);
  if (children) XFree(children);
}

// The first viewable window of `pid` whose name starts with `prefix`, 0 when none.
inline Window FindViewableWindow(Display* display, const std::string& prefix, pid_t pid) {
  std::vector<NamedWindow> found;
  FindWindows(display, DefaultRootWindow(display), prefix, pid, found);
  for (const NamedWindow& w : found) {
    if (w.viewable && WindowPid(display, w.window) == pid) return w.window;
  }
  return 0;
}

// Asks the window to close, as the window manager's close button does.
inline void SendWindowClose(Display* display, Window window) {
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

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The window's pixels as 0xRRGGBB, row by row; empty when they cannot be read.
struct WindowCapture {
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

inline WindowCapture CaptureWindowPixels(Display* display, Window window) {
  WindowCapture capture;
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

template <typename Done>
inline bool WaitFor(std::chrono::seconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline void End(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!WaitFor(std::chrono::seconds(5), [&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// An X server of the test's own, optionally with openbox managing its windows.
// Moving windows about (or a window manager) on the display the other tests
// share would cover their windows while they read them.
class PrivateDisplay {
 public:
  ~PrivateDisplay() {
    End(manager_);
    End(server_);
  }
  // ":N" once it runs; empty, with the reason in `error`, otherwise.
  std::string Start(const std::filesystem::path& folder, bool window_manager, std::string& error) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return error = "no pipe", "";
    // Xvfb writes the number of the display it found free to the inherited pipe.
    // It ends with the test process, also one that crashes (SIGTERM lets it
    // remove its lock file and socket). -noreset: by default the server resets
    // when its last client leaves and drops every connection it has accepted
    // meanwhile, so a client that opens the display just as the one before it
    // closes (the server sees both in one round under load) would fail to open it.
    server_ = SpawnProgram({"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1920x1080x24",
                            "-nolisten", "tcp", "-noreset"},
                           {"PATH=/usr/bin:/bin"}, (folder / "xvfb.txt").string(), SIGTERM);
    close(pipe_fds[1]);
    std::string number;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipe_fds[0]);
    if (number.empty()) return error = "Xvfb did not start", "";
    const std::string name = ":" + number;
    if (!window_manager) return name;
    manager_ = SpawnProgram({"/usr/bin/openbox", "--sm-disable"},
                            {"PATH=/usr/bin:/bin", "DISPLAY=" + name, "HOME=" + folder.string(),
                             "XDG_CONFIG_HOME=" + (folder / "config").string()},
                            (folder / "openbox.txt").string());
    Display* display = OpenTestDisplay(name);
    if (display == nullptr) return error = "cannot open " + name, "";
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const bool managed = WaitFor(std::chrono::seconds(20), [&] {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                            &format, &count, &after, &data) == Success &&
                         count == 1;
      if (data) XFree(data);
      return found;
    });
    XCloseDisplay(display);
    if (!managed) return error = "openbox did not take the display", "";
    return name;
  }

  // The Xvfb process, -1 before Start.
  pid_t server_pid() const { return server_; }

 private:
  pid_t server_ = -1;
  pid_t manager_ = -1;
};

}  // namespace tbx::test
