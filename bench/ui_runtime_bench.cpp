// Costs on the UI thread and on every logging thread: a captured log line, a headless ImGui
// frame with a dialog, and a key event through the input listeners.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "rex/log_capture_sink.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"

namespace {

void BM_CaptureSinkLine(benchmark::State& state) {
  auto sink = std::make_shared<rex::LogCaptureSink>();
  spdlog::logger logger("bench", sink);
  for (auto _ : state) logger.info("Runtime frame | fps={} | ms={:.2f}", 60, 16.67);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureSinkLine);

class TextDialog : public rex::ui::ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;

 protected:
  void OnDraw(ImGuiIO&) override {
    ImGui::Begin("bench");
    for (int i = 0; i < 20; ++i) ImGui::Text("row %d", i);
    ImGui::End();
  }
};

void BM_HeadlessImGuiFrame(benchmark::State& state) {
  rex::ui::SDLWindowedAppContext ctx(rex::ui::SDLWindowedAppContext::Mode::kHeadless);
  ctx.Initialize();
  auto window = rex::ui::Window::Create(ctx, "bench", 1280, 720);
  window->Open();
  rex::ui::ImGuiDrawer drawer(window.get(), 64);
  TextDialog dialog(&drawer);
  for (auto _ : state) drawer.Draw();
}
BENCHMARK(BM_HeadlessImGuiFrame);

class Pass : public rex::ui::WindowInputListener {};

void BM_KeyEventThroughListeners(benchmark::State& state) {
  rex::ui::SDLWindowedAppContext ctx(rex::ui::SDLWindowedAppContext::Mode::kHeadless);
  ctx.Initialize();
  auto window = rex::ui::Window::Create(ctx, "bench", 1280, 720);
  Pass a, b, c, d;
  window->AddInputListener(&a, 2000);
  window->AddInputListener(&b, 1000);
  window->AddInputListener(&c, 64);
  window->AddInputListener(&d, 0);
  for (auto _ : state) {
    rex::ui::KeyEvent e(window.get(), 0x71, 1, false);
    window->DeliverKeyDown(e);
    benchmark::DoNotOptimize(e.is_handled());
  }
}
BENCHMARK(BM_KeyEventThroughListeners);

}  // namespace

BENCHMARK_MAIN();
