/*
 * Replaces the title's achievements menu with a callback and draws an ImGui overlay listing the
 * achievements. The title's call lands in AchievementsMenuHook, which runs the stored callback, or
 * the title's own function when none is set. The overlay rebuilds its rows from the manager on
 * each draw, so unlocks show up while it is open. The callback is shared between threads and
 * guarded by CallbackMutex; on_closed_ runs when the overlay is destroyed.
 */
#include "patches/achievements_menu.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "patches/achievement_rows.h"
#include "platform/core_log.h"
#include "qvx/ui_fonts.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/ui/achievement_icon_cache.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/imgui_keys.h"
#include "settings/text_translation.h"
#include "title/guest_addresses.h"

namespace tbx {

namespace {

namespace key = rex::ui::key;

constexpr float kScrollPixelsPerSecond = 480.0f;
constexpr float kStickDeadZone = 0.25f;
constexpr ImGuiWindowFlags kWindowFlags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
// Pins the combined value, so a change of ImGui's flag bits stops the build.
static_assert(kWindowFlags == 0x126);

// Kept for the whole process: the title's threads may ask while the app goes.
std::mutex& CallbackMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
// Hold CallbackMutex while using the returned reference.
std::function<void()>& StoredCallback() {
  static auto* callback = new std::function<void()>();
  return *callback;
}

ImVec4 WithAlpha(ImVec4 colour, float alpha) {
  colour.w = alpha;
  return colour;
}

// -1 up, +1 down, with its speed 0..1: keys first, the left stick when both or
// neither direction is held.
float ScrollStep() {
  const bool up = rex::ui::IsKeyDown(key::GamepadDpadUp) || rex::ui::IsKeyDown(key::UpArrow);
  const bool down = rex::ui::IsKeyDown(key::GamepadDpadDown) || rex::ui::IsKeyDown(key::DownArrow);
  // Exactly one direction is held; opposite keys cancel out and fall through to the stick.
  if (up != down) return up ? -1.0f : 1.0f;
  const float d = rex::ui::GetKeyAnalogValue(key::GamepadLStickUp) - rex::ui::GetKeyAnalogValue(key::GamepadLStickDown);
  if (std::fabs(d) <= kStickDeadZone) return 0.0f;
  // Rescaled so that speed starts from 0 at the edge of the dead zone: a deflection of 0.625 gives
  // (0.625 - 0.25) / 0.75 = 0.5.
  const float speed = std::min((std::fabs(d) - kStickDeadZone) / (1.0f - kStickDeadZone), 1.0f);
  // Stick up is positive but scrolling up lowers the offset, hence the sign flip.
  return d > 0.0f ? -speed : speed;
}

}  // namespace

void SetAchievementsMenuCallback(std::function<void()> callback) {
  std::lock_guard lock(CallbackMutex());
  StoredCallback() = std::move(callback);
}

void AchievementsMenuHook(rex::PPCContext& ctx, uint8_t* base) {
  std::function<void()> callback;
  {
    std::lock_guard lock(CallbackMutex());
    // Copied under the lock and called after it is released, so the callback may itself call
    // SetAchievementsMenuCallback without deadlocking.
    callback = StoredCallback();
  }
  if (!callback) {
    rex::runtime::CallReplaced(kAchievementsMenuAddress, ctx, base);
    return;
  }
  REX_LOG(CoreLogCategory(), info, "[Achievement] game menu requested the achievements UI");
  callback();
  // r3 carries the return value in the PowerPC calling convention, so the title receives 0.
  ctx.r3.u64 = 0;
}

// The manager is a borrowed pointer and must outlive the overlay; null gives an empty list. The
// icon cache is owned here.
AchievementsOverlay::AchievementsOverlay(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate_drawer,
                                         rex::Runtime* runtime, rex::system::AchievementManager* manager,
                                         std::function<void()> on_closed)
    : ModalDialog(drawer),
      manager_(manager),
      icons_(std::make_unique<rex::ui::AchievementIconCache>(immediate_drawer, runtime)),
      on_closed_(std::move(on_closed)) {}

// The callback runs in the middle of destruction, so it must not delete the overlay again. The
// icons are released after it.
AchievementsOverlay::~AchievementsOverlay() {
  if (on_closed_) {
    on_closed_();
    on_closed_ = nullptr;
  }
  icons_.reset();
}

void AchievementsOverlay::DrawContent(ImGuiIO& io) {
  const rex::ui::Style& style = imgui_drawer()->GetStyle();
  // ImGui 1.86 fonts have one baked size: the window scales the regular font to its own size.
  ImFont* font = UiFonts().regular;
  // A font baked at 32 with a wanted size of 16 gives 0.5; with no font the scale stays 1.
  const float font_scale = font != nullptr && font->FontSize > 0.0f ? UiFonts().size / font->FontSize : 1.0f;
  if (font != nullptr) ImGui::PushFont(font);

  const ImVec2 display = io.DisplaySize;
  ImVec2 size(std::clamp(display.x * 0.7f, 420.0f, 560.0f), std::clamp(display.y * 0.7f, 320.0f, 460.0f));
  // The display limit comes after the minimum size and wins over it: a width of 400 gives 280,
  // raised to 420, then cut to 368. The outer max keeps tiny displays from going negative.
  size.x = std::max(0.0f, std::min(size.x, display.x - 32.0f));
  size.y = std::max(0.0f, std::min(size.y, display.y - 32.0f));
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.92f);
  // Focus is taken on the first draw only; asking each frame would keep pulling it back from other
  // windows.
  if (!focused_once_) {
    ImGui::SetNextWindowFocus();
    focused_once_ = true;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, style.window_padding);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, style.item_spacing);
  // ImGui hides the text from ## on but uses the whole string as the window's identity.
  if (ImGui::Begin(TranslateText("Achievements##overlay"), nullptr, kWindowFlags)) {
    ImGui::SetWindowFontScale(font_scale);
    const float content_top = ImGui::GetCursorPosY();
    const std::vector<AchievementRow> rows =
        manager_ != nullptr ? BuildAchievementRows(*manager_) : std::vector<AchievementRow>{};
    const AchievementTotals totals = SummarizeAchievements(rows);

    // The translated text is the format string, so a translation must keep both %d in this order.
    ImGui::TextColored(style.header_color, TranslateText("%d / %d unlocked"), totals.unlocked_count,
                       totals.total_count);
    ImGui::SameLine();
    ImGui::TextColored(style.gamerscore_color, "%dG / %dG", totals.unlocked_gamerscore, totals.total_gamerscore);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, style.accent_color);
    // An empty list would otherwise divide 0 by 0.
    const float fraction = totals.total_count < 1
                               ? 0.0f
                               : static_cast<float>(totals.unlocked_count) / static_cast<float>(totals.total_count);
    ImGui::ProgressBar(fraction, ImVec2(-1.0f, 6.0f), "");
    ImGui::PopStyleColor();
    ImGui::TextDisabled("%s", TranslateText("Unlock progress is saved automatically"));
    ImGui::Separator();
    ImGui::Spacing();

    // The close button is placed out of flow in the top-right corner; the saved position lets the
    // list continue below the separator.
    const ImVec2 resume = ImGui::GetCursorPos();
    // Centres the 22-pixel button on the first text line, then lifts it by 2: with a line height
    // of 18 it starts 4 pixels above content_top.
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() - style.window_padding.x - 22.0f,
                               content_top + (ImGui::GetTextLineHeight() - 22.0f) * 0.5f - 2.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, style.accent_color);
    ImGui::PushStyleColor(ImGuiCol_Border, style.accent_color);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithAlpha(style.accent_color, 0.3f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithAlpha(style.accent_color, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    if (ImGui::Button("X##close_achievements", ImVec2(22.0f, 22.0f))) RequestClose();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(5);
    ImGui::SetCursorPos(resume);

    // Space kept below the list: two item gaps, the 3-pixel spacer and one text line at 1.2 scale.
    // Keep it in step with the drawing after EndChild, or the footer is cut off or leaves a gap.
    const float footer = 2.0f * style.item_spacing.y + 1.2f * ImGui::GetFontSize() + 3.0f;
    if (ImGui::BeginChild("##achlist", ImVec2(0.0f, -footer), false)) {
      const float step = ScrollStep();
      if (step != 0.0f) {
        // DeltaTime makes the speed independent of the frame rate: a full step moves 480 pixels
        // per second, or 8 in a frame of 1/60 s.
        const float scroll = ImGui::GetScrollY() + step * kScrollPixelsPerSecond * io.DeltaTime;
        ImGui::SetScrollY(std::clamp(scroll, 0.0f, ImGui::GetScrollMaxY()));
      }
      ImDrawList* draw = ImGui::GetWindowDrawList();
      for (const AchievementRow& row : rows) {
        ImGui::PushID(static_cast<int>(row.id));
        // The background needs the row's height, known only after its content is laid out. Content
        // therefore goes to channel 1 and the background later to channel 0, which the merge puts
        // underneath.
        draw->ChannelsSplit(2);
        draw->ChannelsSetCurrent(1);
        const float top = ImGui::GetCursorScreenPos().y;
        ImGui::Dummy(ImVec2(0.0f, 2.0f));
        const ImVec2 icon_size(style.icon_size, style.icon_size);
        if (rex::ui::ImmediateTexture* icon = icons_->GetIcon(ToAchievementInfo(row))) {
          ImGui::Image(icon->texture_id(), icon_size, ImVec2(0, 0), ImVec2(1, 1),
                       row.unlocked ? style.icon_tint_unlocked : style.icon_tint_locked, ImVec4(0, 0, 0, 0));
        } else {
          // Reserves the same space when there is no icon, so the text column stays aligned.
          ImGui::Dummy(icon_size);
        }
        ImGui::SameLine();
        ImGui::BeginGroup();
        const ImVec4& title = row.unlocked ? style.title_unlocked_color : style.title_locked_color;
        ImGui::TextColored(title, "%s", row.unlocked ? "[*]" : "[ ]");
        ImGui::SameLine();
        ImGui::TextColored(style.gamerscore_color, "%dG", static_cast<int>(row.gamerscore));
        ImGui::SameLine();
        ImGui::TextColored(title, "%s", row.name.c_str());
        // A locked row without its own locked text falls back to the normal description.
        const std::string& text =
            !row.unlocked && !row.locked_description.empty() ? row.locked_description : row.description;
        ImGui::PushStyleColor(ImGuiCol_Text, row.unlocked ? style.text_unlocked_color : style.text_locked_color);
        // 0 wraps at the right edge of the content region.
        ImGui::PushTextWrapPos(0.0f);
        // Drawn without formatting, so a % in a description is shown as it is.
        ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::EndGroup();
        ImGui::Dummy(ImVec2(0.0f, 2.0f));
        // The bottom of the spacer just drawn, which closes the row's extent.
        const float bottom = ImGui::GetItemRectMax().y;
        if (row.unlocked) {
          draw->ChannelsSetCurrent(0);
          const ImVec2 origin = ImGui::GetWindowPos();
          draw->AddRectFilled(ImVec2(origin.x + 2.0f, top), ImVec2(origin.x + ImGui::GetWindowWidth() - 2.0f, bottom),
                              ImGui::ColorConvertFloat4ToU32(style.unlocked_row_color), style.row_rounding);
        }
        // Needed for locked rows too, since each row splits the channels again.
        draw->ChannelsMerge();
        ImGui::Separator();
        ImGui::PopID();
      }
    }
    // ImGui requires EndChild even when BeginChild returned false; End below follows the same rule
    // for Begin.
    ImGui::EndChild();

    ImGui::Dummy(ImVec2(0.0f, 3.0f));
    ImGui::SetWindowFontScale(font_scale * 1.2f);
    ImGui::TextColored(style.header_color, "%s", TranslateText("B  Back"));
    ImGui::SetWindowFontScale(font_scale);
  }
  ImGui::End();
  // Outside the if because both style values were pushed before Begin; the font is popped under
  // the same condition that pushed it.
  ImGui::PopStyleVar(2);
  if (font != nullptr) ImGui::PopFont();
}

}  // namespace tbx

REX_FUNCTION_OVERRIDE(tbx::kAchievementsMenuAddress, tbx::AchievementsMenuHook);
