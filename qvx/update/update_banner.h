#pragma once

// The update card at the launcher window's top-right corner, drawn every frame
// from the controller's status; it returns the button the player pressed.

#include <imgui.h>

#include <string>

#include "qvx/launcher_frame.h"
#include "qvx/update/update_controller.h"

namespace qvx::update {

enum BannerAction : int { kBannerNothing = 0, kBannerUpdateNow = 1, kBannerRetry = 2, kBannerRestart = 3 };

// Inside an ImGui frame; kBannerNothing when nothing was pressed or no card is shown.
BannerAction DrawUpdateBanner(const UpdateStatus& status, const ColorPalette& palette, const LauncherFonts& fonts);

// A full-width accent button of the card.
bool BannerButton(const char* label, const ColorPalette& palette, const ImVec2& size, float scale);

// The translated message: whole, or its fixed beginning translated and the
// variable rest kept (a reason in parentheses translated too).
std::string LocalizeUpdateMessage(const std::string& message);

}  // namespace qvx::update
