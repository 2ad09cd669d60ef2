/*
 * Draws the update card from an UpdateStatus and reports which button was pressed, without
 * starting any work itself. DrawUpdateBanner first asks Visible whether there is a card, then
 * takes its title from TitleFor and its body from a switch on the same state, so a new state has
 * to be considered in all three places. Buttons go through BannerButton and come back as a
 * BannerAction for the caller to carry out; the release notes link is opened directly. Failure
 * texts arrive in English and pass through LocalizeUpdateMessage, which matches them against fixed
 * beginnings.
 */
#include "qvx/update/update_banner.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstring>
#include <string_view>

#include "qvx/file_helpers.h"

namespace qvx::update {

namespace {

// The leading space is part of the translation key and separates this sentence from the message
// before it.
constexpr std::string_view kAppImageTail = " The previous AppImage could not be restored.";

// Each entry must match the start of a message byte for byte, including the final space or
// bracket, and is itself a translation key. Order does not matter because the longest match wins.
// The array size has to follow the number of entries: too small does not compile, and too large
// adds empty views, which never match.
constexpr std::array<std::string_view, 18> kBeginnings = {
    "The latest release does not include ",
    "The server answered ",
    "Cannot write the update file ",
    "Cannot write ",
    "Cannot read ",
    "Could not start the program (",
    "The release response is missing ",
    "The release response has an invalid ",
    "The release tag is not a semantic version: ",
    "The update archive contains an unsafe path (",
    "The update archive contains a protected path: ",
    "The update archive contains the same path twice: ",
    "The update archive contains a symbolic link: ",
    "The update does not contain ",
    "The update staging folder contains an unsafe path (",
    "The update staging folder contains a protected path: ",
    "The updater requires an invalid file: ",
    "The update is missing ",
};

std::string Tr(const std::string& text) { return Translate(text.c_str()); }

const char* TitleFor(const UpdateStatus& status) {
  switch (status.state) {
    case UpdateStatus::kChecking:
      return "Checking for updates";
    case UpdateStatus::kAvailable:
      return "Update available";
    case UpdateStatus::kDownloading:
      return "Downloading update";
    case UpdateStatus::kVerifying:
      return "Verifying update";
    case UpdateStatus::kReady:
      return "Update ready";
    default:
      return status.check_failed ? "Update check failed" : "Update failed";
  }
}

// A check shows a card only if the user asked for it. The default hides the idle and up-to-date
// states, so TitleFor can use its own default for failures.
bool Visible(const UpdateStatus& status) {
  switch (status.state) {
    case UpdateStatus::kAvailable:
    case UpdateStatus::kDownloading:
    case UpdateStatus::kVerifying:
    case UpdateStatus::kReady:
    case UpdateStatus::kFailed:
      return true;
    case UpdateStatus::kChecking:
      return status.user_started;
    default:
      return false;
  }
}

ImVec4 WithAlpha(ImVec4 color, float alpha) {
  color.w = alpha;
  return color;
}

}  // namespace

std::string LocalizeUpdateMessage(const std::string& message) {
  const std::string whole = Tr(message);
  // An unchanged text means no translation was found for the whole sentence, so the pieces are
  // tried next.
  if (whole != message) return whole;
  // The tail follows another complete message, so it is cut off and the front is translated by the
  // same rules. The strict size comparison leaves a non-empty front, and each recursion works on a
  // shorter string.
  if (message.size() > kAppImageTail.size() &&
      std::string_view(message).substr(message.size() - kAppImageTail.size()) == kAppImageTail) {
    return LocalizeUpdateMessage(message.substr(0, message.size() - kAppImageTail.size())) +
           Tr(std::string(kAppImageTail));
  }
  std::string_view beginning;
  // "Cannot write the update file x" matches both "Cannot write " and "Cannot write the update
  // file "; keeping the longer one leaves only "x" as the untranslated rest.
  for (std::string_view candidate : kBeginnings) {
    if (candidate.size() > beginning.size() && std::string_view(message).substr(0, candidate.size()) == candidate)
      beginning = candidate;
  }
  if (beginning.empty()) return message;
  std::string rest = message.substr(beginning.size());
  // For a beginning that ends in a bracket, a rest of "bad name)." is split into "bad name", which
  // is translated, and ").", which is put back. Other rests, such as paths and versions, stay as
  // they are.
  if (beginning.back() == '(' && rest.size() > 2 && rest.compare(rest.size() - 2, 2, ").") == 0)
    rest = Tr(rest.substr(0, rest.size() - 2)) + ").";
  return Tr(std::string(beginning)) + rest;
}

bool BannerButton(const char* label, const ColorPalette& palette, const ImVec2& size, float scale) {
  ImGui::PushStyleColor(ImGuiCol_Button, palette.accent);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette.accent_hovered);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive,
                        IsColorSet(palette.accent_active) ? palette.accent_active : palette.accent_hovered);
  ImGui::PushStyleColor(ImGuiCol_Text, palette.on_accent);
  const bool border = IsColorSet(palette.accent_outline);
  ImGui::PushStyleColor(ImGuiCol_Border, border ? palette.accent_outline : ImVec4(0, 0, 0, 0));
  // An outline is at least one pixel wide at small scales; without an outline colour the width is
  // 0, which also overrides a border set by the surrounding style.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, border ? std::max(1.5f * scale, 1.0f) : 0.0f);
  const bool clicked = ImGui::Button(label, size);
  ImGui::PopStyleVar();
  // Five colours and one style variable were pushed above; these counts must change together with
  // the pushes, or the ImGui stacks go out of balance.
  ImGui::PopStyleColor(5);
  return clicked;
}

BannerAction DrawUpdateBanner(const UpdateStatus& status, const ColorPalette& palette, const LauncherFonts& fonts) {
  if (!Visible(status)) return kBannerNothing;
  const float base = fonts.size > 0.0f ? fonts.size : 18.0f;
  ImFont* regular = fonts.regular ? fonts.regular : ImGui::GetFont();
  ImFont* semibold = fonts.semibold ? fonts.semibold : regular;

  PushFontAtSize(regular, base);
  // The scale compares the font size actually in effect with the nominal one and does not drop
  // below 0.75. Every measure below is multiplied by it.
  const float s = std::max(ImGui::GetFontSize() / base, 0.75f);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // The card takes 42 percent of the viewport width, held between 260 and 400 units. At scale 1, a
  // width of 1280 gives 537.6 and so 400, 800 gives 336, and 500 gives 210 and so 260.
  const float width = std::min(400.0f * s, std::max(260.0f * s, 0.42f * viewport->Size.x));
  const float band = std::clamp(0.2f * viewport->Size.y, 120.0f * s, 190.0f * s);
  // At scale 1 in a 1280 by 720 viewport, band is 144, so the card starts at y = (144 - 104) / 2 =
  // 20 and x = 1280 - 400 - 22 = 858.
  const ImVec2 position(viewport->Pos.x + viewport->Size.x - width - 22.0f * s,
                        viewport->Pos.y + std::max((band - 104.0f * s) / 2.0f, 8.0f * s));
  ImGui::SetNextWindowPos(position, ImGuiCond_Always, ImVec2(0, 0));
  // Equal minimum and maximum widths fix the width, while the height follows the content through
  // the auto-resize flag.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14.0f * s, 8.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, s);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f * s, 2.0f * s));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, WithAlpha(palette.panel, 0.96f));
  ImGui::PushStyleColor(ImGuiCol_Border, WithAlpha(palette.accent, 0.55f));
  ImGui::PushStyleColor(ImGuiCol_Text, palette.text);
  const ImVec4 link_color = IsColorSet(palette.highlight) ? palette.highlight : palette.accent;

  BannerAction result = kBannerNothing;
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
      ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("##qvx_update_banner", nullptr, flags)) {
    PushFontAtSize(semibold, 16.0f * s);
    ImGui::TextUnformatted(Translate(TitleFor(status)));
    PopFontAtSize();
    if (status.state == UpdateStatus::kAvailable && !status.notes_url.empty()) {
      const char* link = Translate("Release notes");
      PushFontAtSize(regular, 11.5f * s);
      const float link_width = ImGui::CalcTextSize(link).x;
      // Places the link so that it ends at the right padding; a link too long for that starts at
      // the left padding.
      ImGui::SameLine(std::max(width - 14.0f * s - link_width, 14.0f * s));
      ImGui::PushStyleColor(ImGuiCol_Text, link_color);
      ImGui::TextUnformatted(link);
      ImGui::PopStyleColor();
      // The hover and click tests refer to the last item submitted, so no other item may come
      // between the link text and them.
      if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (ImGui::IsItemClicked()) OpenWebAddress(status.notes_url);
      PopFontAtSize();
    }

    PushFontAtSize(regular, 13.0f * s);
    ImGui::PushStyleColor(ImGuiCol_Text, palette.text_muted);
    ImGui::PushTextWrapPos(width - 28.0f * s);
    const ImVec2 button_size(width - 28.0f * s, 28.0f * s);
    auto button = [&](const char* label, BannerAction action) {
      ImGui::Dummy(ImVec2(0, 4.0f * s));
      if (BannerButton(Translate(label), palette, button_size, s)) result = action;
    };
    switch (status.state) {
      case UpdateStatus::kChecking:
        ImGui::TextUnformatted(Translate("Contacting GitHub..."));
        break;
      case UpdateStatus::kAvailable:
        ImGui::TextUnformatted((Tr("Version ") + status.latest_version + Tr(" is available")).c_str());
        ImGui::TextUnformatted((Tr("You are using ") + status.current_version).c_str());
        if (status.helper_available) {
          button("UPDATE NOW", kBannerUpdateNow);
        } else {
          const std::string text = status.helper_missing_text.empty()
                                       ? Tr("Automatic installation is not available.")
                                       : LocalizeUpdateMessage(status.helper_missing_text);
          ImGui::TextUnformatted(text.c_str());
        }
        break;
      case UpdateStatus::kDownloading: {
        // Negative progress means the amount is unknown, so no percentage is shown. Otherwise it
        // is capped at 1 and rounded: 0.426 becomes 43.1 and is shown as 43.
        if (status.progress >= 0.0f) {
          const int percent = static_cast<int>(std::min(status.progress, 1.0f) * 100.0f + 0.5f);
          ImGui::TextUnformatted((Tr("Downloading update ") + std::to_string(percent) + "%").c_str());
        } else {
          ImGui::TextUnformatted(Translate("Downloading update"));
        }
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, palette.accent);
        // The empty overlay text suppresses the percentage ImGui would otherwise draw on the bar;
        // unknown progress is clamped to an empty bar.
        ImGui::ProgressBar(std::clamp(status.progress, 0.0f, 1.0f), ImVec2(width - 28.0f * s, 6.0f * s), "");
        ImGui::PopStyleColor();
        break;
      }
      case UpdateStatus::kVerifying:
        ImGui::TextUnformatted(Translate("Checking the download and preparing the files."));
        break;
      case UpdateStatus::kReady:
        ImGui::TextUnformatted(
            (Tr("Version ") + status.latest_version + Tr(" is ready. The launcher will restart.")).c_str());
        button("RESTART TO UPDATE", kBannerRestart);
        break;
      default:
        // The temporary string behind c_str() lives until the end of this statement, long enough
        // for the call; storing the pointer for later use would leave it dangling.
        ImGui::TextUnformatted(status.check_failed ? Translate("Check your connection and try again.")
                                                   : LocalizeUpdateMessage(status.message).c_str());
        if (status.can_retry) button("RETRY", kBannerRetry);
        break;
    }
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    PopFontAtSize();
  }
  // ImGui requires End after Begin even when Begin returns false, so this and the pops below stay
  // outside the if. They undo three colours, five style variables and the first font.
  ImGui::End();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(5);
  PopFontAtSize();
  return result;
}

}  // namespace qvx::update
