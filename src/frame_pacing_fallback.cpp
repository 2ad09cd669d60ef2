// Least form of frame pacing until the pacing subsystem exists: a sleep to the
// selected rate, a frame count for the summary, and a plain counter overlay.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <imgui.h>

#include "frame_pacing_services.h"
#include "frame_rate_setting.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/ui/binds.h"
#include "rex/ui/imgui_dialog.h"
#include "settings.h"
#include "window_host.h"

namespace tbx {

namespace {

std::atomic<uint64_t> g_swaps{0};
// Whole microseconds, so that the total can be added up atomically as an integer.
std::atomic<uint64_t> g_swap_us{0};
// When the next frame is due on the monotonic clock; 0 means no frame has been paced yet.
int64_t g_next_ns = 0;  // presenting thread only

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

class FrameCounterOverlay final : public rex::ui::ImGuiDialog {
 public:
  using rex::ui::ImGuiDialog::ImGuiDialog;

 protected:
  void OnDraw(ImGuiIO& io) override {
    (void)io;
    if (!FLAGS_tbx_show_frame_counter_storage_().load()) return;
    GuestFrameStats stats;
    {
      // The lock covers only the copy, so drawing does not hold up the thread that updates the
      // statistics.
      std::lock_guard lock(FrameStatsMutex());
      stats = GuestFrameStatsUnlocked();
    }
    ImGui::SetNextWindowPos(ImVec2(8, 8));
    ImGui::Begin("##tbx_frame_counter", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::Text("%.1f FPS (%.2f ms)", stats.frames_per_second, stats.ms_per_frame);
    ImGui::End();
  }
};

std::unique_ptr<FrameCounterOverlay>& Overlay() {
  // Allocated once and never freed, so no destructor touches the overlay during static teardown at
  // exit.
  static auto* overlay = new std::unique_ptr<FrameCounterOverlay>();
  return *overlay;
}

}  // namespace

// Paces frames against a running schedule instead of sleeping a fixed time. At 60 the interval is
// 1000000000 / 60 = 16666666 ns. A frame 5 ms late does not sleep and the next is still due on the
// old schedule, which makes up the delay; one 20 ms late exceeds the interval and restarts the
// schedule from now, so no burst of catch-up frames follows. A rate of zero or less means no
// limit.
void LimitFrameRate() {
  int rate = SelectedFrameRate();
  if (rate <= 0) return;
  const int64_t interval = 1000000000 / rate;
  int64_t now = NowNs();
  if (g_next_ns == 0 || now - g_next_ns > interval) g_next_ns = now;
  if (g_next_ns > now) {
    timespec target{static_cast<time_t>(g_next_ns / 1000000000), static_cast<long>(g_next_ns % 1000000000)};
    // Sleeping until an absolute time keeps the delay between reading the clock and this call from
    // being added to the wait.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
  }
  g_next_ns += interval;
}

void RecordSwap(double swap_ms) {
  g_swaps.fetch_add(1);
  // The cast cuts off fractions: 16.6667 ms is added as 16666.
  g_swap_us.fetch_add(static_cast<uint64_t>(swap_ms * 1000.0));
}

void LogTelemetrySummary() {
  static const rex::LogCategoryId core = rex::RegisterLogCategory("core");
  uint64_t frames = g_swaps.load();
  // Without any recorded swap the average is 0.0 instead of a division by zero.
  double average_ms = frames == 0 ? 0.0 : static_cast<double>(g_swap_us.load()) / 1000.0 / static_cast<double>(frames);
  REX_LOG(core, info, "[FPS-SUMMARY] selected={} frames={}", SelectedFrameRate(), frames);
  REX_LOG(core, info, "[PERF-SUMMARY] selected={} swap_ms={:.3f}", SelectedFrameRate(), average_ms);
}

void CreateFrameCounter(rex::ui::ImGuiDrawer* drawer) {
  if (drawer == nullptr) return;
  // Assigning here destroys the overlay of an earlier call, so there is at most one counter.
  Overlay() = std::make_unique<FrameCounterOverlay>(drawer);
  rex::ui::RegisterBind("bind_tbx_frame_counter", "F2", "Toggle frame counter", [] {
    rex::cvar::SetFlagByName("tbx_show_frame_counter",
                             FLAGS_tbx_show_frame_counter_storage_().load() ? "false" : "true");
  });
}

}  // namespace tbx
