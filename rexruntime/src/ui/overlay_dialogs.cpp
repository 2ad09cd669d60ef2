/*
 * Draws the overlay windows: frame statistics, log console, configuration editor, achievement list
 * and unlock toast. Each dialog rebuilds its window in OnDraw every frame from the state it holds
 * or from the provider, sink or manager it was given. Apart from the toast, which skips its window
 * when it has nothing to show, each one calls ImGui::End whatever Begin returned, as ImGui
 * requires. Settings moves text between a file and an edit buffer, and the toast receives its
 * events through a queue guarded by a mutex.
 */
#include "rex/ui/overlay_dialogs.h"

#include <fcntl.h>
#include <imgui_stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/log_capture_sink.h"
#include "rex/runtime.h"
#include "rex/ui/imgui_drawer.h"

namespace rex::ui {

// ---- Debug overlay -----------------------------------------------------------------------------

DebugOverlayDialog::DebugOverlayDialog(ImGuiDrawer* drawer, std::function<FrameStats()> stats_provider)
    : ImGuiDialog(drawer), stats_provider_(std::move(stats_provider)) {}

void DebugOverlayDialog::OnDraw(ImGuiIO& io) {
  FrameStats stats;
  // Without a provider the numbers come from ImGui's own average: 50 frames per second gives 20
  // ms, and a rate of 0 gives 0 ms instead of a division by zero.
  if (stats_provider_) {
    stats = stats_provider_();
  } else {
    stats.frames_per_second = io.Framerate;
    stats.milliseconds_per_frame = io.Framerate > 0.0f ? 1000.0 / io.Framerate : 0.0;
    stats.frames = static_cast<uint64_t>(ImGui::GetFrameCount());
  }
  ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.6f);
  // NoInputs lets clicks pass through the overlay, and NoFocusOnAppearing keeps it from taking the
  // focus from another window.
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                           ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs;
  if (ImGui::Begin("##debug_overlay", nullptr, flags)) {
    ImGui::Text("%.1f FPS", stats.frames_per_second);
    ImGui::Text("%.2f ms", stats.milliseconds_per_frame);
    ImGui::Text("%llu frames", static_cast<unsigned long long>(stats.frames));
  }
  ImGui::End();
}

// ---- Console -----------------------------------------------------------------------------------

ConsoleDialog::ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<LogCaptureSink> sink)
    : ImGuiDialog(drawer), sink_(std::move(sink)) {}

void ConsoleDialog::OnDraw(ImGuiIO& io) {
  // The size is only a starting point; FirstUseEver leaves the window alone once the user has
  // resized it.
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x * 0.6f, io.DisplaySize.y * 0.5f), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Console", nullptr, ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::InputText("Filter", &filter_);
    ImGui::Separator();
    ImGui::BeginChild("##console_lines", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    if (sink_) {
      for (const LogCaptureSink::Entry& e : sink_->Snapshot()) {
        // The filter is a plain, case-sensitive substring test; an empty filter shows all lines.
        if (!filter_.empty() && e.text.find(filter_) == std::string::npos) continue;
        ImVec4 color(0.85f, 0.85f, 0.85f, 1.0f);
        // Level 2 meets none of these tests and keeps the light grey set above.
        if (e.level >= 4) {
          color = ImVec4(1.0f, 0.4f, 0.4f, 1.0f);  // error, critical
        } else if (e.level == 3) {
          color = ImVec4(1.0f, 0.8f, 0.3f, 1.0f);  // warning
        } else if (e.level <= 1) {
          color = ImVec4(0.6f, 0.6f, 0.6f, 1.0f);  // trace, debug
        }
        // The text is passed as an argument, not as the format, so percent signs in a log line are
        // printed as they are.
        ImGui::TextColored(color, "%s", e.text.c_str());
      }
      uint64_t total = sink_->total();
      // Scrolling only when the total has changed lets the user read older lines until a new one
      // arrives.
      if (total != last_total_) {
        last_total_ = total;
        ImGui::SetScrollHereY(1.0f);  // new lines: follow the end
      }
    }
    ImGui::EndChild();
  }
  ImGui::End();
}

// ---- Settings ----------------------------------------------------------------------------------

SettingsDialog::SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path config_path)
    : ImGuiDialog(drawer), path_(std::move(config_path)) {
  Reload();
}

// Replaces the edit buffer with the file's content, so unsaved edits are lost. If the file cannot
// be opened, the buffer is emptied and false is returned.
bool SettingsDialog::Reload() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    text_.clear();
    status_ = "No configuration file yet; Save creates it.";
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  text_ = ss.str();
  status_ = "Loaded.";
  return true;
}

// Writes the buffer to a temporary file and renames it over the real one, so a failed write leaves
// the old configuration intact. With apply set, false can also mean that the file was saved but
// could not be loaded.
bool SettingsDialog::Save(bool apply) {
  std::filesystem::path tmp = path_;
  // Appending to the full path keeps the temporary file in the same directory, as config.toml.tmp
  // beside config.toml, so the rename stays within one file system.
  tmp += ".tmp";
  std::string tmp_text = tmp.string();
  int fd = ::open(tmp_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop goes on from done; an empty buffer skips
  // it and yields an empty file.
  while (ok && done < text_.size()) {
    ssize_t n = ::write(fd, text_.data() + done, text_.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Data is flushed to disk before the rename; otherwise a crash could leave the new name pointing
  // at incomplete content.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, path_, ec);
  if (!ok || ec) {
    std::filesystem::remove(tmp, ec);
    status_ = "Could not save the configuration file.";
    return false;
  }
  if (apply && !rex::cvar::LoadConfig(path_)) {
    status_ = "Saved, but the file is not valid TOML; nothing was applied.";
    return false;
  }
  status_ = apply ? "Saved and applied." : "Saved.";
  return true;
}

void SettingsDialog::OnDraw(ImGuiIO& io) {
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x * 0.6f, io.DisplaySize.y * 0.6f), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Settings", nullptr, ImGuiWindowFlags_NoSavedSettings)) {
    std::string path_text = path_.string();
    ImGui::TextUnformatted(path_text.c_str());
    if (ImGui::Button("Reload")) Reload();
    ImGui::SameLine();
    if (ImGui::Button("Save")) Save(false);
    ImGui::SameLine();
    if (ImGui::Button("Save and apply")) Save(true);
    ImGui::SameLine();
    // Drawn after the buttons, so the result of a click appears in the same frame.
    ImGui::TextUnformatted(status_.c_str());
    ImGui::InputTextMultiline("##config", &text_, ImVec2(-1.0f, -1.0f));
  }
  ImGui::End();
}

// ---- Achievements ------------------------------------------------------------------------------

AchievementsOverlayDialog::AchievementsOverlayDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer,
                                                     Runtime* runtime, system::AchievementManager* manager)
    : ImGuiDialog(drawer), manager_(manager), icons_(immediate_drawer, runtime) {}

void AchievementsOverlayDialog::OnDraw(ImGuiIO& io) {
  const Style& style = imgui_drawer()->GetStyle();
  // The pivot of 0.5 places the window's centre, not its corner, on the middle of the display.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // A display of 400 by 300 gives a window of that size; 1280 by 720 gives 560 by 460.
  ImGui::SetNextWindowSize(ImVec2(std::min(560.0f, io.DisplaySize.x), std::min(460.0f, io.DisplaySize.y)),
                           ImGuiCond_Always);
  if (ImGui::Begin("Achievements##runtime", nullptr,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_NoSavedSettings)) {
    std::vector<system::AchievementInfo> list;
    if (manager_) list = manager_->ListAchievements();
    int unlocked = 0;
    // manager_ needs no test in these loops, because without a manager the list is empty.
    for (const auto& a : list) unlocked += manager_->IsUnlocked(a.id) ? 1 : 0;
    ImGui::TextColored(style.header_color, "%d / %d unlocked", unlocked, static_cast<int>(list.size()));
    ImGui::Separator();
    for (const auto& a : list) {
      bool is_unlocked = manager_->IsUnlocked(a.id);
      // Rows repeat the same kinds of items, so the achievement's id keeps their ImGui ids apart.
      ImGui::PushID(static_cast<int>(a.id));
      ImVec2 icon(style.icon_size, style.icon_size);
      if (ImmediateTexture* tex = icons_.GetIcon(a)) {
        ImGui::Image(tex->texture_id(), icon, ImVec2(0, 0), ImVec2(1, 1),
                     is_unlocked ? style.icon_tint_unlocked : style.icon_tint_locked);
      } else {
        // Reserves the icon's space, so the text stays aligned when no icon is available.
        ImGui::Dummy(icon);
      }
      ImGui::SameLine();
      ImGui::BeginGroup();
      ImGui::TextColored(is_unlocked ? style.title_unlocked_color : style.title_locked_color, "%s %s",
                         is_unlocked ? "[*]" : "[ ]", a.name.c_str());
      ImGui::TextColored(style.gamerscore_color, "%uG", a.gamerscore);
      // A locked achievement shows its unachieved text if it has one; otherwise the normal
      // description is used.
      const std::string& text =
          !is_unlocked && !a.unachieved_description.empty() ? a.unachieved_description : a.description;
      ImGui::PushStyleColor(ImGuiCol_Text, is_unlocked ? style.text_unlocked_color : style.text_locked_color);
      ImGui::TextWrapped("%s", text.c_str());
      ImGui::PopStyleColor();
      ImGui::EndGroup();
      ImGui::Separator();
      ImGui::PopID();
    }
  }
  ImGui::End();
}

// ---- Toast -------------------------------------------------------------------------------------

struct AchievementToastDialog::Toast {
  system::AchievementInfo info;
};

AchievementToastDialog::AchievementToastDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime)
    : AchievementNotificationDialog(drawer), icons_(immediate_drawer, runtime) {}

// Defined here because Toast is complete only in this file, and the unique_ptr members need the
// full type to delete it.
AchievementToastDialog::~AchievementToastDialog() = default;

// Only queues the achievement and leaves the ImGui work to OnDraw, so it can be called from a
// thread other than the drawing one.
void AchievementToastDialog::OnAchievementUnlocked(const system::AchievementInfo& achievement) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::make_unique<Toast>(Toast{achievement}));
}

// Counts the waiting toasts only; the one on screen has already left the queue.
size_t AchievementToastDialog::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

// Returns a copy made under the lock, since OnDraw may replace the current toast right afterwards.
std::string AchievementToastDialog::current_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ ? current_->info.name : std::string();
}

void AchievementToastDialog::OnDraw(ImGuiIO& io) {
  double now = ImGui::GetTime();
  system::AchievementInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A toast shown at 12.0 s ends in the first frame at or after 12.0 + kShowSeconds, and the
    // next in the queue starts in that same frame. The time is ImGui's, so it advances by frame
    // deltas.
    if (current_ && now - shown_at_ >= kShowSeconds) current_.reset();
    if (!current_ && !queue_.empty()) {
      current_ = std::move(queue_.front());
      queue_.pop_front();
      shown_at_ = now;
    }
    if (!current_) return;
    // Copied so that the icon lookup and drawing run without the lock and do not hold up a thread
    // reporting an unlock.
    info = current_->info;
  }
  const Style& style = imgui_drawer()->GetStyle();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, 24.0f), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.85f);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                           ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs;
  if (ImGui::Begin("##achievement_toast", nullptr, flags)) {
    if (ImmediateTexture* tex = icons_.GetIcon(info)) {
      ImGui::Image(tex->texture_id(), ImVec2(style.icon_size, style.icon_size));
      ImGui::SameLine();
    }
    ImGui::BeginGroup();
    ImGui::TextColored(style.header_color, "Achievement unlocked");
    ImGui::Text("%s", info.name.c_str());
    ImGui::TextColored(style.gamerscore_color, "%uG", info.gamerscore);
    ImGui::EndGroup();
  }
  ImGui::End();
}

}  // namespace rex::ui
