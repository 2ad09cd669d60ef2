// Costs on the UI thread and on every logging thread: a captured log line, a headless ImGui
// frame with a dialog, and a key event through the input listeners.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "bench/bench_report.h"
#include "bench/gbench_main.h"

#include "rex/log_capture_sink.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"

namespace {

// Times three separate paths, each on objects it builds before its loop: formatting and storing a
// log line, drawing a dialog, and passing a key down a chain of listeners. The two UI paths use a
// headless app context. CheckResults runs the same calls first, with the counters in TextDialog
// and Pass showing that the work really happens.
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
  // Counts OnDraw calls, so CheckResults can tell that a frame without a screen still reaches the
  // dialog.
  int draws = 0;

 protected:
  void OnDraw(ImGuiIO&) override {
    ++draws;
    ImGui::Begin("bench");
    for (int i = 0; i < 20; ++i) ImGui::Text("row %d", i);
    ImGui::End();
  }
};

// The order of the locals matters: the drawer uses the window and the dialog uses the drawer, and
// they are destroyed in reverse. Only Draw is timed, with 20 rows of text a frame.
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

// Counts the key and leaves the event unhandled, so that it travels on to the next listener.
class Pass : public rex::ui::WindowInputListener {
 public:
  void OnKeyDown(rex::ui::KeyEvent&) override { ++keys; }
  int keys = 0;
};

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
    // A new event each time, so that each delivery starts unhandled; its construction is part of
    // the figure.
    rex::ui::KeyEvent e(window.get(), 0x71, 1, false);
    window->DeliverKeyDown(e);
    benchmark::DoNotOptimize(e.is_handled());
  }
}
BENCHMARK(BM_KeyEventThroughListeners);

// What the timed calls do, checked before they are timed.
void CheckResults() {
  constexpr const char* kName = "ui_runtime";
  auto sink = std::make_shared<rex::LogCaptureSink>();
  spdlog::logger logger("bench", sink);
  logger.info("Runtime frame | fps={} | ms={:.2f}", 60, 16.67);
  const auto lines = sink->Snapshot();
  // The message is built even when the check passes, so lines[0] is read there only if there is a
  // line.
  bench::Require(kName,
                 lines.size() == 1 && lines[0].text.find("Runtime frame | fps=60 | ms=16.67") != std::string::npos,
                 "the capture sink holds the formatted line" + (lines.empty() ? std::string() : ": " + lines[0].text));

  rex::ui::SDLWindowedAppContext ctx(rex::ui::SDLWindowedAppContext::Mode::kHeadless);
  ctx.Initialize();
  auto window = rex::ui::Window::Create(ctx, "bench", 1280, 720);
  window->Open();
  {
    // The block ends the dialog and drawer before the key check goes on with the same window.
    rex::ui::ImGuiDrawer drawer(window.get(), 64);
    TextDialog dialog(&drawer);
    drawer.Draw();
    drawer.Draw();
    bench::Require(kName, dialog.draws == 2, "each headless frame draws the dialog once");
  }
  Pass a, b;
  window->AddInputListener(&a, 2000);
  window->AddInputListener(&b, 0);
  rex::ui::KeyEvent e(window.get(), 0x71, 1, false);
  window->DeliverKeyDown(e);
  // One count on each shows that the listener added at 2000 didn't keep the key from the one at 0.
  bench::Require(kName, a.keys == 1 && b.keys == 1, "an unhandled key reaches every listener");
  // Taken off while they still exist: as later locals, a and b are destroyed before the window.
  window->RemoveInputListener(&a);
  window->RemoveInputListener(&b);
}

}  // namespace

int main(int argc, char** argv) {
  CheckResults();
  return bench::RunBenchmarks("ui_runtime", argc, argv);
}
