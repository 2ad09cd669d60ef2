/*
 * Gathers the settings and machine facts into one StartupSummary, then renders that summary twice:
 * as log lines and as a short digest for crash reports. Launcher choices come from the settings
 * store, while values in force come from the runtime's flags, so the two can differ. Flags such as
 * d3d12_adapter and user_language are written by the Apply functions in settings_at_start.cpp, so
 * those have to run first for the summary to show their results. The formatting functions work on
 * the summary alone and read no settings themselves.
 */
#include "settings/startup_diagnostics.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/crash_report.h"
#include "title/game_manifest.h"
#include "title/title_image.h"
#include "platform/graphics_adapters.h"
#include "rex/cvar.h"
#include "settings/settings_at_start.h"
#include "settings/settings_log.h"
#include "platform/startup_banner.h"

namespace fs = std::filesystem;

namespace tbx {

namespace {

constexpr std::int32_t kGuestWidth = 1280;
constexpr std::int32_t kGuestHeight = 720;

const char* OnOff(bool on) { return on ? "On" : "Off"; }

std::string RuntimeText(const char* key) { return rex::cvar::GetFlagByName(key); }

// Text that does not start with a number, the empty text included, gives 0; callers treat that as
// a setting that is not set.
int AtoiText(const std::string& text) { return std::atoi(text.c_str()); }

// Accepts only the listed rates and falls back to 60 for everything else: "144" gives 144, while
// "100", "60fps" and an empty text give 60.
std::int32_t FrameRateSetting(const GameSettings& store) {
  const std::string text = store.Get("tbx_frame_rate", "60");
  if (text.empty()) return 60;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The end pointer must reach the end of the text, which refuses trailing characters; errno
  // catches numbers too large for long.
  if (errno != 0 || end != text.c_str() + text.size() || value < 0 || value > 100000) return 60;
  // 0 is a valid choice, shown as "Unlimited" by FrameRateText, so it must not be taken for a
  // missing value.
  for (const long allowed : {30L, 60L, 90L, 120L, 144L, 165L, 240L, 0L}) {
    if (value == allowed) return static_cast<std::int32_t>(value);
  }
  return 60;
}

std::string FrameRateText(std::int32_t rate) {
  if (rate == 30) return "30 Original";
  if (rate == 0) return "Unlimited";
  return std::to_string(rate);
}

// Uses the same ChooseGraphicsCard rule as ApplyGraphicsAdapter, so an unknown index is labelled
// as the first card here too. The empty check has to come first because that function needs at
// least one card.
std::string SelectedCardText(const GameSettings& store) {
  const std::vector<GraphicsAdapterEntry> cards = EnumerateGraphicsAdapters();
  if (cards.empty()) return "Unavailable";
  return GraphicsCardLabel(cards, ChooseGraphicsCard(cards, store.Get("tbx_graphics_adapter", "")));
}

std::string AntiAliasingText(const std::string& effect) {
  if (effect == "fxaa") return "FXAA";
  if (effect == "fxaa_extreme") return "FXAA Extreme";
  return "Off";
}

// The stored value is a step, not the factor: 2 means 2x, and each step up to 5 doubles it, so "4"
// shows as "8x". Values not listed, "1" among them, are shown unchanged.
std::string TextureFilteringText(const std::string& value) {
  if (value == "-1") return "Game";
  if (value == "0") return "Off";
  if (value == "2") return "2x";
  if (value == "3") return "4x";
  if (value == "4") return "8x";
  if (value == "5") return "16x";
  return value;
}

std::string GameFilesStatusText(GameFilesStatus status) {
  switch (status) {
    case GameFilesStatus::kReady:
      return "verified";
    case GameFilesStatus::kMissing:
      return "missing";
    case GameFilesStatus::kIncomplete:
      return "incomplete";
    case GameFilesStatus::kUnsupportedVersion:
      return "unsupported version";
    default:
      return "unknown";
  }
}

// sysconf returns -1 on failure, hence the second source, which may itself return 0 when the count
// is not known.
std::int32_t LogicalProcessorCount() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::int32_t>(online);
  return static_cast<std::int32_t>(std::thread::hardware_concurrency());
}

// The text after the last separator, trailing separators ignored.
std::string FileNameOf(std::string text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  const auto at = text.find_last_of("/\\");
  if (at != std::string::npos) text.erase(0, at + 1);
  // A text that is empty or made only of separators ends up empty and is shown as "unknown".
  return text.empty() ? "unknown" : text;
}

}  // namespace

// Fills the summary in one pass, so that the log lines and the crash digest agree. Some later
// fields are computed from earlier ones, such as host_quarters from quarters and render_scale, so
// keep that order when moving lines.
StartupSummary BuildStartupSummary(const GameSettings& store, const MonitorInfo& monitor, std::int32_t monitor_index,
                                   const fs::path& game_folder, const LaunchWindowInfo& window) {
  StartupSummary s;

  const std::int32_t frame_rate = FrameRateSetting(store);
  s.frame_rate = FrameRateText(frame_rate);
  s.runtime_frame_rate = s.frame_rate;

  const int raw_scale = AtoiText(RuntimeText("resolution_scale"));
  // Values below 2, including the 0 from an empty text, count as a scale of 1, so the sizes
  // computed from it are never zero.
  const int render_scale = raw_scale >= 2 ? raw_scale : 1;
  const int internal = AtoiText(RuntimeText("tbx_internal_render_scale"));
  // Only 50 and 75 are reduced scales; any other number counts as 100. The percentage therefore
  // always divides evenly by 25, giving 2, 3 or 4 quarters.
  s.internal_percent = internal == 50 || internal == 75 ? internal : 100;
  const int quarters = s.internal_percent / 25;

  const LanguageOption& language = SelectLanguageOption(store.Get("tbx_language", "en-US"));
  s.language = language.display_name;
  s.runtime_language = language.display_name;
  s.package = language.package;
  s.language_code = language.code;

  s.graphics_card = SelectedCardText(store);

  s.render_width = kGuestWidth * render_scale;
  s.render_height = kGuestHeight * render_scale;
  // A scale of 3 reads "3x (3840x2160)"; 1 or less reads "Original (1280x720)".
  s.render_resolution = raw_scale <= 1 ? fmt::format("Original ({}x{})", s.render_width, s.render_height)
                                       : fmt::format("{}x ({}x{})", raw_scale, s.render_width, s.render_height);

  std::string adapter_text = RuntimeText("d3d12_adapter");
  // An unset adapter flag becomes -1 rather than the 0 that AtoiText would give, because 0 can be
  // a real adapter index.
  if (adapter_text.empty()) adapter_text = "-1";
  const GraphicsAdapterInfo adapter = FindGraphicsAdapter(AtoiText(adapter_text));
  s.gpu_description = adapter.name;
  s.adapter_index = adapter.index;
  s.vendor_id = adapter.vendor_id;
  s.device_id = adapter.device_id;
  s.adapter_found = adapter.found;

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(game_folder / "default.xex", ec);
  // With an error code, file_size does not throw but returns the largest possible value, so
  // failure is turned into 0, which FormatSettingsSummary leaves out.
  s.executable_size = ec ? 0 : static_cast<std::uint64_t>(size);
  const GameCheckResult check = CheckGameFiles(game_folder, SupportedGameManifest());
  s.executable_digest = check.xex_sha256;
  s.game_files_status = GameFilesStatusText(check.status);

  // The present mode follows the runtime's flag, whereas the VSync text further down follows the
  // stored setting of the same name.
  std::string tearing = RuntimeText("d3d12_allow_variable_refresh_rate_and_tearing");
  if (tearing.empty()) tearing = "false";
  s.present_mode = tearing == "true" ? "immediate flip | host Immediate (tearing allowed)"
                                     : "immediate flip | host VBlank (VSync On)";

  s.display_mode = store.GetBool("fullscreen", false) ? "Borderless Fullscreen" : "Windowed";
  // A negative requested size stands for the actual window size, judged separately for width and
  // height. A requested 0 is kept and makes the text "Default".
  const std::int32_t width = window.requested_width < 0 ? window.window_width : window.requested_width;
  const std::int32_t height = window.requested_height < 0 ? window.window_height : window.requested_height;
  s.window_size = width < 1 || height < 1 ? std::string("Default") : fmt::format("{}x{}", width, height);
  s.monitor = monitor_index < 1 ? std::string("Default (primary)") : fmt::format("Display {}", monitor_index);
  // The setting allows tearing, so its sense is the reverse of VSync: on means VSync "Off".
  s.vsync = store.GetBool("d3d12_allow_variable_refresh_rate_and_tearing", false) ? "Off" : "On";
  s.skip_intro = OnOff(store.GetBool("tbx_skip_intro", false));
  s.unlock_secret_characters = OnOff(store.GetBool("tbx_unlock_secret_characters", false));
  s.unlock_race_tracks = OnOff(store.GetBool("tbx_unlock_race_tracks", false));
  s.frame_rate_in_title = OnOff(store.GetBool("tbx_show_fps", true));
  s.render_resolution_in_title = OnOff(store.GetBool("tbx_show_render_resolution", false));
  s.frame_counter = store.GetBool("tbx_show_frame_counter", false) ? "Shown" : "Hidden";
  s.internal_render_resolution = s.internal_percent == 75   ? "75% Performance"
                                 : s.internal_percent == 50 ? "50% Low-end"
                                                            : "100% Native";
  s.anti_aliasing = AntiAliasingText(store.Get("swap_post_effect", "none"));
  s.runtime_anti_aliasing = s.anti_aliasing;
  // One setting feeds two texts: the longer for the launcher line, the shorter for the renderer
  // line and the crash digest.
  const bool compatibility = store.GetBool("tbx_msaa_compatibility", false);
  s.multisampling = compatibility ? "4x MSAA (Compatibility)" : "2x MSAA";
  s.msaa_mode = compatibility ? "4x compatibility" : "2x native";
  s.texture_filtering = TextureFilteringText(store.Get("anisotropic_override", "-1"));
  s.runtime_texture_filtering = s.texture_filtering;

  s.os = WindowsVersionText();
  s.cpu = CpuBrandText();
  s.logical_processors = LogicalProcessorCount();

  s.monitor_index = monitor_index;
  s.monitor_width = monitor.width;
  s.monitor_height = monitor.height;
  s.refresh_rate = static_cast<std::int32_t>(monitor.refresh_rate);
  // Rounded, not cut off: a float scale of 1.15 is stored slightly low, and truncating the product
  // would report 114% instead of 115%.
  s.scale_percent = static_cast<std::int32_t>(std::lround(static_cast<double>(monitor.scale) * 100.0));
  s.fullscreen = window.fullscreen;
  s.window_width = window.window_width;
  s.window_height = window.window_height;
  s.output_width = window.output_width;
  s.output_height = window.output_height;

  s.title_id = kTitleId;
  s.title_executable = "default.xex";
  s.fingerprint = "version 0.0.0.3";

  std::string user_language = RuntimeText("user_language");
  std::string user_country = RuntimeText("user_country");
  s.user_language = AtoiText(user_language.empty() ? "0" : user_language);
  s.user_country = AtoiText(user_country.empty() ? "0" : user_country);

  s.guest_width = kGuestWidth;
  s.guest_height = kGuestHeight;
  // The size of the rendered image in quarters of the guest size: 75% at render scale 2 is 3 * 2 =
  // 6 quarters, or 1.5 times.
  s.host_quarters = quarters * render_scale;
  // Rounds up to whole multiples of the guest size: 6 quarters give (6 + 3) / 4 = 2, and 2
  // quarters give 5 / 4 = 1.
  s.resolve_factor = (s.host_quarters + 3) / 4;
  s.render_target_path = RuntimeText("render_target_path_d3d12");
  if (s.render_target_path.empty()) s.render_target_path = "default";
  s.keyboard_mode = OnOff(store.GetBool("mnk_mode", true));
  s.controllers = window.controllers;
  s.online_enabled = store.GetBool("tbx_online_enabled", false);
  return s;
}

// The "Launcher" lines show the player's choices and the "Runtime" lines what the run uses.
// Optional parts are added only when they hold a value, so a field may be absent from a line, but
// the order of lines is fixed.
std::vector<std::string> FormatSettingsSummary(const StartupSummary& s) {
  std::vector<std::string> lines;
  lines.push_back("Runtime configuration:");
  lines.push_back(fmt::format("Launcher Display: Display mode={} | Window size={} | Monitor={} | VSync={}",
                              s.display_mode, s.window_size, s.monitor, s.vsync));
  lines.push_back(fmt::format(
      "Launcher Gameplay: Language={} | Skip intro={} | Unlock secret characters={} | Unlock race tracks={} | "
      "Frame rate={} | Frame rate in title={} | Render resolution in title={} | Frame counter={}",
      s.language, s.skip_intro, s.unlock_secret_characters, s.unlock_race_tracks, s.frame_rate, s.frame_rate_in_title,
      s.render_resolution_in_title, s.frame_counter));
  lines.push_back(
      fmt::format("Launcher Graphics: Graphics card={} | Render resolution={} | Internal render resolution={} | "
                  "Anti-aliasing={} | Multisampling={} | Texture filtering={}",
                  s.graphics_card, s.render_resolution, s.internal_render_resolution, s.anti_aliasing, s.multisampling,
                  s.texture_filtering));
  lines.push_back("Runtime OS: " + s.os);
  lines.push_back(fmt::format("Runtime CPU: {} | logical processors={}", s.cpu, s.logical_processors));

  std::string gpu = "Runtime GPU: ";
  // Needs both a found adapter and a name, so the line does not end in an empty description.
  gpu += s.adapter_found && !s.gpu_description.empty() ? s.gpu_description : std::string("unknown");
  // Index 0 is a real adapter and is printed; only negative values are left out.
  if (s.adapter_index >= 0) gpu += fmt::format(" | adapter={}", s.adapter_index);
  // One nonzero ID is enough to print both, each padded to at least four hex digits, so 0x1A
  // appears as 001A.
  if (s.vendor_id != 0 || s.device_id != 0)
    gpu += fmt::format(" | vendor/device={:04X}/{:04X}", s.vendor_id, s.device_id);
  lines.push_back(std::move(gpu));

  std::string display = fmt::format("Runtime display: {}x{}", s.monitor_width, s.monitor_height);
  if (s.refresh_rate > 0) display += fmt::format("@{}Hz", s.refresh_rate);
  display += fmt::format(" | scale={}%", s.scale_percent);
  // Display numbers start at 1; anything lower means the primary monitor, as in the launcher text.
  display += s.monitor_index < 1 ? std::string(" | monitor=primary") : fmt::format(" | monitor={}", s.monitor_index);
  display += s.fullscreen ? " | fullscreen" : " | windowed";
  // Both sides must be positive, so a window whose size is not known is left out instead of shown
  // as 0x0.
  if (s.window_width > 0 && s.window_height > 0)
    display += fmt::format(" | window={}x{}", s.window_width, s.window_height);
  if (s.output_width > 0 && s.output_height > 0)
    display += fmt::format(" | output={}x{}", s.output_width, s.output_height);
  lines.push_back(std::move(display));

  std::string game = fmt::format("Runtime game: title_id={:08X} | {}", s.title_id, FileNameOf(s.title_executable));
  if (s.executable_size != 0) game += fmt::format(" | size={}", s.executable_size);
  if (!s.fingerprint.empty()) game += " | fingerprint=" + s.fingerprint;
  if (!s.game_files_status.empty()) game += " | status=" + s.game_files_status;
  lines.push_back(std::move(game));
  // The digest gets a line of its own, and none at all when it is empty.
  if (!s.executable_digest.empty()) lines.push_back("Runtime game sha256: " + s.executable_digest);

  // Printed as unsigned, so a negative ID would show as a large number: -1 becomes 4294967295.
  lines.push_back(fmt::format("Runtime language: {} | package={} | user_language={} | user_country={}",
                              s.runtime_language, s.package, static_cast<std::uint32_t>(s.user_language),
                              static_cast<std::uint32_t>(s.user_country)));
  lines.push_back(
      fmt::format("Runtime frame pacing: frame rate={} | simulation=real-time delta | interpolation=off | present={}",
                  s.runtime_frame_rate, s.present_mode));

  std::string renderer = fmt::format("Runtime renderer: render={}x{} | guest={}x{}", s.render_width, s.render_height,
                                     s.guest_width, s.guest_height);
  // BuildStartupSummary gives at least 2 here; 0 occurs only in a summary where the field was left
  // at its default. At 75% and render scale 1 the part reads "internal=75% (host 3/4, resolve
  // 1x)".
  if (s.host_quarters > 0) {
    renderer +=
        fmt::format(" | internal={}% (host {}/4, resolve {}x)", s.internal_percent, s.host_quarters, s.resolve_factor);
  }
  if (!s.msaa_mode.empty()) renderer += " | msaa=" + s.msaa_mode;
  if (!s.runtime_anti_aliasing.empty()) renderer += " | anti-aliasing=" + s.runtime_anti_aliasing;
  if (!s.runtime_texture_filtering.empty()) renderer += " | texture filtering=" + s.runtime_texture_filtering;
  if (!s.render_target_path.empty()) renderer += " | target=" + s.render_target_path;
  lines.push_back(std::move(renderer));

  std::string input = "Runtime input: keyboard_mode=" + s.keyboard_mode;
  if (!s.controllers.empty()) input += " | controller=" + s.controllers;
  lines.push_back(std::move(input));
  return lines;
}

// Condenses the summary into seven texts. Unlike the log's display line, the display text includes
// window and output sizes even when they are 0.
CrashDigest BuildCrashDigest(const StartupSummary& s) {
  CrashDigest d;
  d.gpu = s.adapter_found ? s.gpu_description : std::string("unknown");
  d.selected_adapter = s.graphics_card;
  d.display = fmt::format("{}x{} | {} | window={}x{} | output={}x{}", s.monitor_width, s.monitor_height,
                          s.fullscreen ? "borderless fullscreen" : "windowed", s.window_width, s.window_height,
                          s.output_width, s.output_height);
  d.timing = "frame_rate=" + s.frame_rate + " | " + s.present_mode;
  d.renderer =
      fmt::format("render={}x{} | internal={}% | msaa={} | anti-aliasing={} | texture filtering={}", s.render_width,
                  s.render_height, s.internal_percent, s.msaa_mode, s.anti_aliasing, s.texture_filtering);
  // Uses the code, such as "pt-BR", where the log lines use the display name.
  d.language = s.language_code;
  d.online = s.online_enabled ? "enabled" : "disabled";
  return d;
}

// Builds the summary once and uses it for both outputs, so a crash report and the log describe the
// same state. The lines go out one by one at info level and are filtered by the logger's level,
// but the digest is handed over either way.
void LogStartupDiagnostics(const GameSettings& store, const MonitorInfo& monitor, std::int32_t monitor_index,
                           const fs::path& game_folder, const LaunchWindowInfo& window) {
  const StartupSummary summary = BuildStartupSummary(store, monitor, monitor_index, game_folder, window);
  for (const std::string& line : FormatSettingsSummary(summary)) TBX_SETTINGS_LOG(info, "{}", line);
  const CrashDigest digest = BuildCrashDigest(summary);
  // The state only borrows the characters of digest, so digest must stay a named local that
  // outlives the call below. The pointers are matched by position, so their order must follow the
  // fields of CrashRuntimeState.
  const CrashRuntimeState state{digest.gpu.c_str(),    digest.selected_adapter.c_str(), digest.display.c_str(),
                                digest.timing.c_str(), digest.renderer.c_str(),         digest.language.c_str(),
                                digest.online.c_str()};
  SetCrashRuntimeState(state);
}

}  // namespace tbx
