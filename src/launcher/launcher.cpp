// The launcher dialog: its configuration, header picture, per-frame step, the
// start sequence after PLAY, the update banner and the way it closes.
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "title/game_manifest.h"
#include "launcher/launcher_achievements.h"
#include "launcher/launcher_dialog.h"
#include "launcher/launcher_services.h"
#include "online/runtime/online_runtime.h"
#include "qvx/ui_fonts.h"
#include "qvx/update/update_banner.h"
#include "rex/filesystem.h"
#include "rex/logging.h"
#include "rex/ui/imgui_keys.h"
#include "settings/settings.h"
#include "settings/settings_at_start.h"
#include "settings/text_translation.h"
#include "update/update_config.h"
#include "shell/window_host.h"
#include "platform/core_log.h"

namespace tbx {

namespace {

// The constructor passes this function to qvx::SetTranslator, so the launcher's own texts go
// through TranslateText.
const char* TranslateForLauncher(const char* text) { return TranslateText(text); }

// Only an exact "pt-BR" turns translation on; any other stored value leaves it off. It runs in the
// constructor and again at the start of each drawn frame, so a language picked on a page takes
// effect from the next frame.
void SetTranslationFromStore(const GameSettings& settings) {
  TranslationEnabled.store(settings.Get("tbx_language", "en-US") == "pt-BR");
}

// The windows ImGui built in this frame, for the first frame's diagnostic line.
std::string ActiveWindowNames() {
  std::string names;
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (!context) return names;
  for (ImGuiWindow* window : context->Windows) {
    // The context also keeps windows from earlier frames; Active is set only for those begun in
    // this one.
    if (!window->Active) continue;
    if (!names.empty()) names += ", ";
    names += window->Name;
  }
  return names;
}

// Seconds between PLAY and the first start step, which leave time for the "Starting game..." text
// to be seen.
constexpr double kStartDelay = 0.4;
// Seconds the start waits for the window to leave fullscreen before it goes on regardless.
constexpr double kLeaveFullscreenLimit = 1.5;

}  // namespace

// Logs a description only for an incomplete or unsupported game; any other status is returned
// without a log line, and the caller decides what to do with it.
GameFilesStatus CheckAndLogGameFiles(const std::filesystem::path& game_folder) {
  GameCheckResult result = CheckGameFiles(game_folder, SupportedGameManifest());
  if (result.status == GameFilesStatus::kIncomplete || result.status == GameFilesStatus::kUnsupportedVersion) {
    REX_LOG(CoreLogCategory(), warn, "{}", DescribeGameFiles(result));
  }
  return result.status;
}

// Gives null without a drawer, without the file or when decoding fails, and the header is then
// painted as a plain gradient. Only the failed decode is logged; a missing picture passes
// silently.
std::unique_ptr<rex::ui::ImmediateTexture> LoadHeaderArt(rex::ui::ImmediateDrawer* drawer) {
  if (!drawer) return nullptr;
  const std::filesystem::path path = rex::filesystem::GetExecutableFolder() / "assets" / "launcher" / "header-art.png";
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels = rex::ui::DecodeImageRGBA(bytes.data(), bytes.size(), width, height);
  if (width < 1 || height < 1 || pixels.empty()) {
    REX_LOG(CoreLogCategory(), warn, "Launcher header art could not be decoded: {}", PathToUtf8(path));
    return nullptr;
  }
  return drawer->CreateTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1, false, pixels.data());
}

// The painter copies the texture id, not the texture, so header_texture_ has to stay alive as long
// as the launcher that paints with it. Colours are packed with red in the lowest byte: 0xFF5C2812
// is red 0x12, green 0x28, blue 0x5C, opaque.
std::function<void(const qvx::HeaderContext&)> LauncherHeader(ImTextureID texture, float aspect) {
  return [texture, aspect](const qvx::HeaderContext& header) {
    if (!header.draw_list) return;
    header.draw_list->AddRectFilledMultiColor(header.min, header.max, 0xFF5C2812u, 0xFF96521Cu, 0xFF764010u,
                                              0xFF3C180Au);
    if (texture) {
      // The picture fills the header's height and is aligned to its right edge. A header 90 high
      // with an aspect of 8.888889 gives a picture about 800 wide, starting 800 left of max.x.
      const float left = header.max.x - (header.max.y - header.min.y) * aspect;
      header.draw_list->AddImage(texture, ImVec2(left, header.min.y), header.max, ImVec2(0, 0), ImVec2(1, 1),
                                 0xFFFFFFFFu);
    }
  };
}

// The order of the steps matters: the header texture has to be loaded before MakeConfig reads its
// id and size, and the translation state is set before the first page is drawn.
LauncherDialog::LauncherDialog(rex::ui::ImGuiDrawer* drawer, LauncherPaths paths, GameSettings& settings,
                               LauncherCallbacks callbacks)
    : rex::ui::ImGuiDialog(drawer), paths_(std::move(paths)), callbacks_(std::move(callbacks)), settings_(&settings) {
  game_files_status_ = CheckAndLogGameFiles(paths_.game_folder);
  monitors_ = ListMonitors();
  adapters_ = EnumerateGraphicsAdapters();
  window_.fullscreen_wish = FLAGS_tbx_launcher_fullscreen_storage_().load();
  qvx::SetTranslator(&TranslateForLauncher);
  SetTranslationFromStore(*settings_);
  if (paths_.immediate_drawer) header_texture_ = LoadHeaderArt(paths_.immediate_drawer);
  online::SetOnlineUserFolder(paths_.user_data_folder);
  // The lambda captures the store's pointer rather than the dialog, and writes its single pair at
  // once through SaveNow instead of leaving it for the launcher's Save.
  GameSettings* store = settings_;
  online_page_.save_setting = [store](std::string_view key, std::string value) {
    GameSettings::Pairs pairs;
    pairs.emplace(std::string(key), std::move(value));
    return store->SaveNow(pairs);
  };
  launcher_ = std::make_unique<qvx::Launcher>(MakeConfig());
  update_controller_ =
      std::make_unique<qvx::update::UpdateController>(MakeUpdateConfig(rex::filesystem::GetExecutableFolder()));
  update_controller_->StartCheck(false);
  // When the window is already fullscreen, the launcher asks to leave that mode first and does not
  // apply its placement here.
  if (callbacks_.is_fullscreen && callbacks_.is_fullscreen()) {
    window_.startup_fullscreen_exit = true;
    RequestFullscreenTransition(false);
  } else {
    ApplyLauncherPlacement();
  }
}

// Members go in the reverse of their order: achievements, Online page, the
// file picker's task, the install task (cancelled and joined by its own
// destructor), the install texts, the update controller, the gamepad feed, the
// launcher, the header texture.
LauncherDialog::~LauncherDialog() {
  // Finish has normally stopped the picker already; this call covers a dialog destroyed without
  // it. Both stops run before any member is destroyed.
  StopFilePicker();
  StopInstallForQuit(install_task_, kInstallQuitWait);
}

// The page and play-check lambdas hold a raw pointer to the dialog, so the configuration may not
// outlive it; launcher_, which takes it, is a member. A page's optional last function reports a
// condition: game files not ready for Play, waiting friend requests for Online.
qvx::LauncherConfig LauncherDialog::MakeConfig() {
  qvx::LauncherConfig config;
  config.title = "TUMBO RACERS";
  config.subtitle = "PC PORT   \u00B7   LAUNCHER";
  // The team has no web page of its own yet: the credit carries no address.
  config.credits = {{"PC PORT", ""},
                    {"   \u00B7   ", ""},
                    {"v" + ProgramVersionString() + "   \u00B7   ", ""},
                    {"BY THE TUMBO RACERS PORT TEAM", ""}};
  config.logo = nullptr;
  // This aspect goes unused unless a texture exists, since the painter draws no picture without
  // one. Below, the casts keep the fraction: 1600 by 180 gives 8.888889, where integer division
  // would give 8.
  float aspect = 8.888889f;
  ImTextureID texture = nullptr;
  if (header_texture_ && header_texture_->height() > 0) {
    texture = header_texture_->texture_id();
    aspect = static_cast<float>(header_texture_->width()) / static_cast<float>(header_texture_->height());
  }
  config.header_painter = LauncherHeader(texture, aspect);
  config.shade_left = true;
  config.shade_bottom = true;
  config.title_shadow = 0x96000000u;
  // The style call returns a complete palette derived from the accent colour; the assignments
  // after it replace single tints, so they have to follow it.
  qvx::ColorPalette palette = qvx::ApplyLauncherStyle(qvx::LauncherPalette2(), ImVec4(0.949f, 0.765f, 0.094f, 1.0f));
  palette.accent_hovered = ImVec4(0.954f, 0.788f, 0.185f, 1.0f);
  palette.good = ImVec4(0.12f, 0.40f, 0.22f, 1.0f);
  palette.accent_active = ImVec4(0.759f, 0.612f, 0.075f, 1.0f);
  palette.accent_outline = ImVec4(0.851f, 0.282f, 0.122f, 1.0f);
  palette.highlight = ImVec4(1.0f, 0.439f, 0.290f, 1.0f);
  config.palette = palette;
  config.fonts = UiFonts();
  config.settings = settings_;

  LauncherDialog* self = this;
  config.pages = {
      {"Play", "Check the game files and start playing.", [self](qvx::Ui& ui) { self->DrawPlayPage(ui); },
       [self] { return self->game_files_status_ != GameFilesStatus::kReady; }},
      {"Display", "Window, monitor and VSync.", [self](qvx::Ui& ui) { self->DrawDisplayPage(ui); }, {}},
      {"Graphics",
       "Graphics card, render resolution, anti-aliasing and texture filtering.",
       [self](qvx::Ui& ui) { self->DrawGraphicsPage(ui); },
       {}},
      {"Gameplay",
       "Language, and what the window shows while you play.",
       [](qvx::Ui& ui) { LauncherDialog::DrawGameplayPage(ui); },
       {}},
      {"Achievements", "Your achievements on this PC.", [self](qvx::Ui& ui) { self->DrawAchievementsPage(ui); }, {}},
      {"Online", "Online play, friends and the connection test.", [self](qvx::Ui& ui) { self->online_page_.Draw(ui); },
       [] {
         online::Snapshot snapshot = online::GetOnlineRuntime()->GetSnapshot();
         return !snapshot.incoming_requests.empty();
       }},
      {"Controls", "Controller and keyboard.", [](qvx::Ui& ui) { LauncherDialog::DrawControlsPage(ui); }, {}},
      {"About",
       "About this port, and where your files and settings live.",
       [self](qvx::Ui& ui) { self->DrawAboutPage(ui); },
       {}},
  };
  config.initial_page = 0;
  config.play_check = [self] { return self->PlayCheck(); };
  config.footer_hint = "Enter  Play     Alt+F4  Quit     Ctrl+S  Save";
  config.footer_status = "Play applies the changes. Save keeps them without starting.";
  // OnDraw calls SaveSettings itself when PLAY is pressed, because the result decides whether the
  // start sequence begins.
  config.save_on_play = false;
  return config;
}

// The target and the pending flag are recorded before the callback runs, so code it triggers at
// once already sees the transition. While the flag is set, OnDraw ignores F11.
void LauncherDialog::RequestFullscreenTransition(bool target) {
  window_.fullscreen_target = target;
  window_.transition_pending = true;
  window_.start_recorded = false;
  if (callbacks_.set_fullscreen) callbacks_.set_fullscreen(target);
}

// One frame: poll the background work, step the window state, prepare input, advance a running
// start, draw the launcher, then the update banner, and last act on Quit or PLAY. Several steps
// can call Finish, after which the frame has to return without touching the launcher again.
void LauncherDialog::OnDraw(ImGuiIO& io) {
  if (finished_) return;
  SetTranslationFromStore(*settings_);
  PollFilePicker();
  PollInstall();
  if (update_controller_) update_controller_->Poll();
  const double now = ImGui::GetTime();
  WindowStateStep(now);

  // The old flags are saved once, before the launcher sets its own; saving them later would make
  // OnClose restore the launcher's bits instead of the previous ones.
  if (!navigation_set_up_) {
    navigation_set_up_ = true;
    saved_config_nav_bits_ = io.ConfigFlags & (ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
    saved_backend_gamepad_bit_ = io.BackendFlags & ImGuiBackendFlags_HasGamepad;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  }
  gamepad_navigation_.Feed(io, InputFocusActive().load());

  if (start_state_ != StartState::kIdle) {
    // With PLAY pressed at 10.0, the first step runs at about 10.4 and is repeated each frame
    // until it returns true, which ends the frame at once.
    if (now - start_time_ >= kStartDelay && RunStartStep(now)) return;
    if (start_state_ != StartState::kIdle) {
      // While the start is running, keys and clicks are dropped before the launcher sees them, so
      // no page can change settings that were just saved.
      rex::ui::ClearInputKeys(io);
      rex::ui::ClearInputMouse(io);
    }
  } else if (rex::ui::IsKeyPressed(rex::ui::key::F11, false) && !window_.transition_pending) {
    ToggleLauncherFullscreen();
  }

  online_page_.window_handle = callbacks_.native_window ? callbacks_.native_window() : nullptr;
  for (const std::string& notice : online_page_.Update(*settings_)) launcher_->ShowNotice(notice, 6.0);

  // Begin and End are called in every frame, even with false, because ImGui requires them to be
  // paired.
  ImGui::BeginDisabled(start_state_ != StartState::kIdle);
  const int result = launcher_->DrawFrame();
  ImGui::EndDisabled();
  // Logged after DrawFrame, so that the windows of this frame are in the list; the page index is
  // checked against the range before it is used.
  if (!first_frame_logged_) {
    first_frame_logged_ = true;
    const int page = launcher_->current_page();
    const auto& pages = launcher_->config().pages;
    REX_LOG(CoreLogCategory(), info, "Launcher first frame: page {} of {}; windows: {}",
            page >= 0 && page < static_cast<int>(pages.size()) ? pages[page].title : std::string("none"), pages.size(),
            ActiveWindowNames());
  }

  // The banner is left out when the frame already returned Quit or PLAY, so two actions cannot be
  // started in one frame.
  if (result == qvx::Launcher::kNothing && start_state_ == StartState::kIdle && update_controller_) {
    using qvx::update::UpdateController;
    const qvx::update::BannerAction action =
        qvx::update::DrawUpdateBanner(update_controller_->status(), launcher_->palette(), launcher_->fonts());
    // The lambdas below use this raw pointer only inside RestartForUpdate, which calls them before
    // Finish gives up the controller.
    UpdateController* controller = update_controller_.get();
    if (action == qvx::update::kBannerUpdateNow) {
      controller->StartDownload();
    } else if (action == qvx::update::kBannerRetry) {
      // A failed install is retried by the helper, which needs the program to end.
      if (controller->status().state == qvx::update::UpdateStatus::kFailed &&
          controller->failed_step() == UpdateController::kInstallStep) {
        RestartForUpdate([controller] { return controller->Retry(); });
      } else {
        controller->Retry();
      }
    } else if (action == qvx::update::kBannerRestart) {
      RestartForUpdate([controller] { return controller->InstallAndRestart(); });
    }
    // RestartForUpdate may have closed the dialog.
    if (finished_) return;
  }

  // Centred over all windows through the foreground draw list: a text 400 wide in a viewport of
  // 1280 starts 440 from its left edge. It first appears in the frame after PLAY, because the
  // state is set further down.
  if (start_state_ != StartState::kIdle) {
    const char* text = TranslateText("Settings saved. Starting game...");
    ImFont* font = launcher_->fonts().semibold ? launcher_->fonts().semibold : ImGui::GetFont();
    const float size = 1.25f * UiFonts().size;
    const ImVec2 text_size = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 position(viewport->Pos.x + (viewport->Size.x - text_size.x) * 0.5f,
                          viewport->Pos.y + (viewport->Size.y - text_size.y) * 0.5f);
    ImGui::GetForegroundDrawList()->AddText(font, size, position,
                                            ImGui::GetColorU32(ImVec4(0.949f, 0.765f, 0.094f, 1.0f)), text);
  }

  if (result == qvx::Launcher::kQuit) {
    // Escape reaches the frame as a quit request; only the Quit button ends the launcher.
    if (start_state_ == StartState::kIdle && !rex::ui::IsKeyPressed(rex::ui::key::Escape, false))
      Finish(callbacks_.quit);
  } else if (result == qvx::Launcher::kPlay) {
    // SaveSettings comes last in the condition, so PLAY writes nothing while an install is running
    // or the game is not ready. A failed save leaves the launcher idle and open.
    if (start_state_ == StartState::kIdle && !install_running() && game_files_status_ == GameFilesStatus::kReady &&
        launcher_->SaveSettings()) {
      start_state_ = StartState::kStarting;
      start_time_ = now;
      launcher_->ShowNotice("", 0.0);
    }
  }
}

// Returns true when the frame must end, either because the launcher closed or because the relaunch
// failed, and false while it still waits for fullscreen to end.
bool LauncherDialog::RunStartStep(double now) {
  const bool fullscreen = callbacks_.is_fullscreen && callbacks_.is_fullscreen();
  // The request is made once. If it goes out at 12.0 and the window stays fullscreen, the start
  // goes on at 13.5; if the window leaves earlier, the next frame skips this block.
  if (fullscreen && !leave_fullscreen_done_) {
    if (!leave_fullscreen_started_) {
      leave_fullscreen_started_ = true;
      leave_fullscreen_start_ = now;
      RequestFullscreenTransition(false);
    }
    if (now - leave_fullscreen_start_ < kLeaveFullscreenLimit) return false;
    leave_fullscreen_done_ = true;
  }
  // The achievements page holds a runtime with the game's image loaded; it is destroyed before a
  // relaunch or the game's start.
  DropLauncherAchievements();
  // A successful relaunch closes this launcher with nothing to run afterwards. A failed one resets
  // the start and fullscreen fields, so that the next PLAY goes through every step again.
  if (callbacks_.needs_restart && callbacks_.needs_restart()) {
    if (callbacks_.relaunch && callbacks_.relaunch()) {
      Finish({});
      return true;
    }
    start_state_ = StartState::kIdle;
    leave_fullscreen_started_ = false;
    leave_fullscreen_done_ = false;
    leave_fullscreen_start_ = 0.0;
    launcher_->ShowNotice("Could not start the game in a new window. Press Play to try again.", 8.0);
    return true;
  }
  // Has to come before Finish, which runs start_game itself.
  RestoreGameWindow();
  Finish(callbacks_.start_game);
  return true;
}

// Saves settings and placement before the controller is called, and closes only if that call
// returns true; otherwise the launcher stays open. closing_for_update_ keeps Finish from saving
// the placement a second time.
void LauncherDialog::RestartForUpdate(const std::function<bool()>& controller_call) {
  if (install_running()) {
    launcher_->ShowNotice("Wait for the current install to finish.", 5.0);
    return;
  }
  if (!launcher_->SaveSettings()) return;
  FinalPlacementSave();
  if (controller_call()) {
    closing_for_update_ = true;
    Finish(callbacks_.quit);
  }
}

// Called by both Finish and OnClose. A controller already given up is null and skipped; one with
// no running task stays owned and is destroyed with the dialog.
void LauncherDialog::ReleaseUpdateController() {
  if (!update_controller_) return;
  // Cancel is requested before the state is read, so a task that is left running has still been
  // told to stop.
  update_controller_->task().cancel.store(true);
  if (update_controller_->task().state.load() == qvx::Task::kRunning) {
    // Closing never waits for a transfer: the controller lives on until the process ends.
    (void)update_controller_.release();
  }
}

// finished_ is set first, which turns any later OnDraw into a no-op, and next runs last, after the
// placement is saved and the dialog closed. An empty next is allowed.
void LauncherDialog::Finish(std::function<void()> next) {
  finished_ = true;
  // A picker left open would outlive the launcher, and its answer would have no page to go to.
  StopFilePicker();
  ReleaseUpdateController();
  if (!closing_for_update_) FinalPlacementSave();
  REX_LOG(CoreLogCategory(), info, "Launcher closed");
  Close();
  if (next) next();
}

void LauncherDialog::OnClose() {
  ReleaseUpdateController();
  ImGuiIO& io = GetIO();
  gamepad_navigation_.ReleaseAll(io);
  // If no frame was drawn, nothing was saved and the flags are left alone. Otherwise only the
  // navigation and gamepad bits go back: with keyboard navigation on and gamepad off beforehand,
  // that pair returns, while changes to other flags are kept.
  if (navigation_set_up_) {
    const int nav_bits = ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.ConfigFlags = (io.ConfigFlags & ~nav_bits) | saved_config_nav_bits_;
    io.BackendFlags = (io.BackendFlags & ~ImGuiBackendFlags_HasGamepad) | saved_backend_gamepad_bit_;
  }
}

// Paths and callbacks are copied into the dialog, but settings is held by pointer and has to
// outlive it.
void OpenLauncherDialog(rex::ui::ImGuiDrawer* drawer, const LauncherPaths& paths, GameSettings& settings,
                        const LauncherCallbacks& callbacks) {
  // Registered with the drawer, which destroys it once it has closed.
  new LauncherDialog(drawer, paths, settings, callbacks);
}

}  // namespace tbx
