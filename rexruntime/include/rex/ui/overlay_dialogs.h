#pragma once
// The runtime's own overlays: debug overlay, log console, settings editor, achievements list
// and the achievement toast.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rex/ui/achievement_icon_cache.h"
#include "rex/ui/imgui_dialog.h"

namespace rex {
class LogCaptureSink;
class Runtime;
namespace system {
class AchievementManager;
struct AchievementInfo;
}  // namespace system
}  // namespace rex

namespace rex::ui {

class ImGuiDrawer;
class ImmediateDrawer;

struct FrameStats {
  double frames_per_second = 0.0;
  double milliseconds_per_frame = 0.0;
  uint64_t frames = 0;
};

// Frame rate in a corner: from the provider, or ImGui's own frame rate without one.
class DebugOverlayDialog : public ImGuiDialog {
 public:
  DebugOverlayDialog(ImGuiDrawer* drawer, std::function<FrameStats()> stats_provider);

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  std::function<FrameStats()> stats_provider_;
};

// Recent log lines from the capture sink, with a text filter.
class ConsoleDialog : public ImGuiDialog {
 public:
  ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<LogCaptureSink> sink);

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  std::shared_ptr<LogCaptureSink> sink_;
  std::string filter_;
  uint64_t last_total_ = 0;
};

// The configuration file as text: reload, save (replacing the file whole), save and apply.
class SettingsDialog : public ImGuiDialog {
 public:
  SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path config_path);
  const std::string& text() const { return text_; }
  const std::string& status() const { return status_; }
  bool Reload();
  bool Save(bool apply);
  void set_text(std::string text) { text_ = std::move(text); }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  std::filesystem::path path_;
  std::string text_;
  std::string status_;
};

// Every achievement of the title with its icon and state.
class AchievementsOverlayDialog : public ImGuiDialog {
 public:
  AchievementsOverlayDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime,
                            system::AchievementManager* manager);

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  system::AchievementManager* manager_;
  AchievementIconCache icons_;
};

// A dialog told of achievement unlocks; the notification may come from any thread.
class AchievementNotificationDialog : public ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  virtual void OnAchievementUnlocked(const system::AchievementInfo& achievement) = 0;
};

// Shows each unlock for a few seconds in the top corner, one after another.
class AchievementToastDialog : public AchievementNotificationDialog {
 public:
  static constexpr double kShowSeconds = 5.0;
  AchievementToastDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime);
  ~AchievementToastDialog() override;
  void OnAchievementUnlocked(const system::AchievementInfo& achievement) override;
  size_t pending() const;
  // The toast shown now ("" when none).
  std::string current_name() const;

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  struct Toast;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Toast>> queue_;
  std::unique_ptr<Toast> current_;
  double shown_at_ = 0.0;
  AchievementIconCache icons_;
};

}  // namespace rex::ui
