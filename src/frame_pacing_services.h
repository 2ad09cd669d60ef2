// Frame pacing and frame-time telemetry as the window host and the shutdown use them.
#pragma once

namespace rex::ui {
class ImGuiDrawer;
}

namespace tbx {

// Waits so that presented frames follow the selected frame rate. Presenting thread.
void LimitFrameRate();
// One presented frame; the forwarded swap took `swap_ms`.
void RecordSwap(double swap_ms);
// The run's "[FPS-SUMMARY] selected=" and "[PERF-SUMMARY] selected=" lines.
void LogTelemetrySummary();
// The frame-counter overlay and its F2 bind.
void CreateFrameCounter(rex::ui::ImGuiDrawer* drawer);

}  // namespace tbx
