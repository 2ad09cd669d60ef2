// The online menu driver's cost per game frame: the driver on a headless ImGui
// drawer while the title stands on player select in a four-seat room the
// player hosts, with 100 friends and 8 received invitations; beside the same
// frame with online play off (the driver returns at once), interleaved frame by
// frame. A probe dialog before the driver and one after it time the driver's
// own part of each frame. A title-thread stand-in takes the guest-state lock
// every 50 us; its longest wait bounds the driver's longest hold (with the
// thread's own wake-up on top).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "menus/menu_tracker.h"
#include "online/online_service.h"
#include "online/runtime/online_runtime.h"
#include "menus/online_menu_driver.h"
#include "race/online_guest_state.h"
#include "rex/cvar.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"
#include "tests/fixtures/service_stage.h"

namespace {

constexpr const char* kName = "online_menu_frame";
using Clock = std::chrono::steady_clock;

// Writes the time it was drawn: one before the driver, one after it.
class TimeProbe final : public rex::ui::ImGuiDialog {
 public:
  using rex::ui::ImGuiDialog::ImGuiDialog;
  Clock::time_point at;

 protected:
  void OnDraw(ImGuiIO&) override { at = Clock::now(); }
};

void SetOnline(bool on) { rex::cvar::SetFlagByName("tbx_online_enabled", on ? "true" : "false"); }

// The title on player select with its four character panels (one movie key).
void PlayerSelectOnShow() {
  tbx::NoteScreenOpened("game:\\TumboRacers_PlayerSelectManager/players.gfx");
  tbx::NoteMovieCall(0x4D000003, 0x40000300, tbx::kShowScreenMethod);
  for (uint32_t panel = 0; panel < 4; ++panel)
    tbx::NoteMovieCall(0x4D000010, 0x40001000 + panel * 0x100, tbx::kShowScreenMethod);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 20000;
  SetOnline(true);

  auto context = std::make_unique<rex::ui::SDLWindowedAppContext>(rex::ui::SDLWindowedAppContext::Mode::kHeadless);
  bench::Require(kName, context->Initialize(), "headless window system");
  std::unique_ptr<rex::ui::Window> window = rex::ui::Window::Create(*context, "bench", 1280, 720);
  bench::Require(kName, window && window->Open(), "headless window");
  auto drawer = std::make_unique<rex::ui::ImGuiDrawer>(window.get(), 64);
  drawer->SetFixedDeltaTime(1.0f / 60.0f);

  tbx::test::ServiceStage stage;
  std::vector<tbx::test::StagedSeat> seats;
  const char* names[] = {"Host", "Ann", "Bob", "Cid"};
  for (int32_t seat = 0; seat < 4; ++seat) {
    tbx::test::StagedSeat row;
    row.seat = seat;
    row.player = "p-" + std::string(names[seat]);
    row.name = names[seat];
    row.transport = tbx::online::TransportKind::Direct;
    row.pick = seat == 0 ? 0 : 1;
    row.character = seat;
    seats.push_back(row);
  }
  stage.EnterRoom("r-bench", 0, 4, seats, tbx::online::RoomState::Open, tbx::BuildSetupRules(3, 1, 2));
  for (int32_t seat = 1; seat < 4; ++seat) stage.SetPeer(seat, names[seat], tbx::online::PathState::Direct);
  for (int i = 0; i < 100; ++i) stage.AddFriend("p-friend-" + std::to_string(i), "Friend " + std::to_string(i));
  for (int i = 0; i < 8; ++i) stage.AddInvitation("i-" + std::to_string(i), "Friend " + std::to_string(i));
  PlayerSelectOnShow();
  tbx::MainMenuShown().store(true);  // the prompt check runs: a full room prompts nothing

  TimeProbe before(drawer.get());
  int posted = 0;
  auto driver = std::make_unique<tbx::OnlineMenuDriver>(drawer.get(), [&posted](std::function<void()>) { ++posted; });
  TimeProbe after(drawer.get());

  // Checks: the driver publishes the room and the panels for the title, and
  // with online play off a frame touches nothing.
  for (int i = 0; i < 5; ++i) drawer->Draw();
  tbx::RacePlan plan;
  {
    std::lock_guard lock(tbx::GuestState().lock);
    plan = tbx::GuestState().plan;
  }
  bench::Require(kName, plan.own_seat == 0 && plan.player_select == 1,
                 "the plan holds the host's seat on player select");
  bench::Require(kName, plan.panels[0] == 0x40001000 && plan.panels[3] == 0x40001300, "the plan holds the four panels");
  bench::Require(kName, plan.remote_seats[1] == 1 && plan.remote_seats[3] == 1, "the plan holds the three guests");
  bench::Require(kName, posted == 0, "no overlay is opened in a full room");
  const std::vector<std::string>& lines = driver->panel_lines();
  bench::Require(kName, lines.size() == 3 && lines[0].rfind("Ann", 0) == 0 && lines[2].rfind("Cid", 0) == 0,
                 "the panel lists the three guests");
  SetOnline(false);
  {
    std::lock_guard lock(tbx::GuestState().lock);
    tbx::GuestState().plan = {};
  }
  drawer->Draw();
  {
    std::lock_guard lock(tbx::GuestState().lock);
    bench::Require(kName, tbx::GuestState().plan.own_seat == -1, "online play off: the plan is not written");
  }

  // The title thread's side, as often as a busy title thread: every 50 us take
  // the lock, copy a field and let go; its longest wait is the figure.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_wait_ns{0};
  std::atomic<int64_t> takes{0};
  std::thread title([&] {
    tbx::OnlineGuestState& state = tbx::GuestState();
    while (!stop.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      const Clock::time_point start = Clock::now();
      std::unique_lock lock(state.lock);
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      volatile int32_t seat = state.plan.own_seat;
      (void)seat;
      lock.unlock();
      takes.fetch_add(1, std::memory_order_relaxed);
      if (waited > longest_wait_ns.load(std::memory_order_relaxed)) longest_wait_ns.store(waited);
    }
  });

  std::vector<double> on_us, off_us;
  on_us.reserve(frames);
  off_us.reserve(frames);
  for (int i = 0; i < 2 * frames; ++i) {
    const bool on = i % 2 == 0;
    SetOnline(on);
    drawer->Draw();
    const double us = std::chrono::duration<double, std::micro>(after.at - before.at).count();
    (on ? on_us : off_us).push_back(us);
  }
  stop.store(true);
  title.join();
  bench::Require(kName, posted == 0, "no overlay was opened while timing");
  bench::Require(kName, takes.load() > 100, "the title thread took the lock while the driver ran");

  const double p99 = bench::Percentile(on_us, 0.99);
  const double reference = bench::Percentile(off_us, 0.99);
  const double mean = bench::Mean(on_us);
  const double lock_us = static_cast<double>(longest_wait_ns.load()) / 1000.0;
  std::printf("online on:  mean %.2f us, p99 %.2f us over %d frames\n", mean, p99, frames);
  std::printf("online off: mean %.2f us, p99 %.2f us\n", bench::Mean(off_us), reference);
  std::printf("longest guest-state lock wait of the title thread: %.2f us over %lld takes\n", lock_us,
              static_cast<long long>(takes.load()));

  driver.reset();
  drawer.reset();
  window.reset();
  context.reset();
  return bench::Finish(
      kName, bench::Format("p99 %.1f us, mean %.1f us, longest guest-state lock wait %.1f us", p99, mean, lock_us),
      reference > 0 ? p99 / reference : 0.0, bench::Format("p99 %.2f us with online play off", reference),
      "p99 under 100 us", p99 < 100.0);
}
