// The About page: what the port is, the folders and files it uses, detailed
// logging, the bug report and the versions; and the logs folder it opens.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "launcher/launcher_dialog.h"
#include "platform/platform.h"
#include "qvx/file_helpers.h"
#include "qvx/settings_rows.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "platform/session_log.h"
#include "platform/startup_banner.h"
#include "platform/core_log.h"

#ifndef TBX_REPOSITORY_ADDRESS
#error "TBX_REPOSITORY_ADDRESS is set by the build (src/CMakeLists.txt)"
#endif

namespace tbx {

namespace {

// The project's source repository; its issue tracker takes new issues at
// "<address>/issues/new".
constexpr const char* kRepositoryAddress = TBX_REPOSITORY_ADDRESS;

constexpr const char* kNoOpenerSentence =
    "Could not open it: no program to open files and links was found. Install xdg-utils.";

const char* UserDataStatusTexts(UserDataStatus status) {
  switch (status) {
    case UserDataStatus::kMigrationFailed:
      return "Saves, achievements and settings are stored in the previous system folder, because moving them "
             "into the portable user_data folder failed. It is tried again at the next start";
    case UserDataStatus::kPortableUnusable:
      return "Saves, achievements and settings are stored in the system user data folder, because the portable "
             "user_data folder is not writable";
    case UserDataStatus::kUserDataRootGiven:
      return "Saves, achievements and settings are stored in the folder given by --user_data_root";
    default:
      return "Saves, achievements and settings are stored in the portable user_data folder";
  }
}

// Byte by byte: letters, digits and "-._~" stay, everything else is %XX.
std::string PercentEncode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      encoded += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    }
  }
  return encoded;
}

std::string WithoutScheme(const std::string& address) {
  const size_t at = address.find("://");
  return at == std::string::npos ? address : address.substr(at + 3);
}

// Without a program to open folders and links the buttons would look dead:
// the log and the launcher's notice say what is missing.
void SayWhenNothingCouldOpen(qvx::Launcher& launcher, std::optional<qvx::ShellOpenResult> result) {
  if (result != qvx::ShellOpenResult::kNoOpener) return;
  REX_LOG(CoreLogCategory(), warn, "{}", kNoOpenerSentence);
  launcher.ShowNotice(kNoOpenerSentence, 8.0);
}

// Shows the newest log (or the logs folder) and opens a new issue pre-filled
// with the versions; nothing is sent by the program.
qvx::ShellOpenResult OpenBugReport(const std::filesystem::path& logs_folder, const std::filesystem::path& current_log) {
  const std::string system = WindowsVersionText();
  const std::string& version = ProgramVersionString();
  const std::filesystem::path newest = FindNewestLogFile(logs_folder, current_log, kSessionLogPrefix);
  const std::string text = "**Port version:** " + version + "\n**Operating system:** " + system +
                           "\n\n**What happened?**\n\n\n**Steps to reproduce**\n\n\n" +
                           "Please attach the log file the launcher just showed you.\n";
  const std::string address = std::string(kRepositoryAddress) + "/issues/new?body=" + PercentEncode(text);
  const qvx::ShellOpenResult shown = qvx::RevealInExplorer(PathToUtf8(newest.empty() ? logs_folder : newest));
  const qvx::ShellOpenResult opened = qvx::OpenWebAddress(address);
  return shown == qvx::ShellOpenResult::kNoOpener ? shown : opened;
}

}  // namespace

void LauncherDialog::DrawAboutPage(qvx::Ui& ui) {
  ui.Paragraph(
      "Tumbo Racers for Xbox 360, statically recompiled to run natively on PC with the ReXGlue SDK. No game code "
      "or assets are included: the game runs from your own game files.");
  ui.Spacing(4);
  if (!paths_.game_folder.empty()) {
    SayWhenNothingCouldOpen(*launcher_, ui.RevealButtonRow("Game files", "Where the game data is read from.",
                                                           "Open game folder", PathToUtf8(paths_.game_folder)));
  }
  SayWhenNothingCouldOpen(*launcher_,
                          ui.RevealButtonRow("Saves and settings", UserDataStatusTexts(paths_.user_data_status),
                                             "Open data folder", PathToUtf8(paths_.user_data_folder)));
  if (ui.ButtonRow("Settings file", "Your launcher choices, as plain text. Loaded after tumbo_racers.toml.",
                   "Show settings file", false)) {
    // Pending changes go to the file first; a failed save shows its notice and opens nothing.
    if (launcher_->SaveSettings()) {
      std::error_code ec;
      const bool exists = std::filesystem::exists(paths_.settings_file, ec);
      SayWhenNothingCouldOpen(
          *launcher_, qvx::RevealInExplorer(PathToUtf8(exists ? paths_.settings_file : paths_.user_data_folder)));
    }
  }
  ui.ResetAllSettingsRow();

  ui.Section("Diagnostics");
  if (ui.ToggleRow("Detailed logging", "Keeps logs for normal sessions. Crash diagnostics are always preserved.",
                   "detailed_logging", true, "Off", "On")) {
    // Takes effect for this session's log now, not at PLAY.
    rex::cvar::SetFlagByName("detailed_logging", settings_->Get("detailed_logging", "true"));
    ConfigureSessionLogging();
  }
  if (ui.ButtonRow("Logs folder", "Open the folder containing session and crash logs", "Open logs folder", false)) {
    SayWhenNothingCouldOpen(*launcher_, qvx::RevealInExplorer(PathToUtf8(ReadyLogsFolder())));
  }
  if (ui.ButtonRow("Bug report",
                   "Shows the newest log and opens the project's issue page. Nothing is uploaded: check the log, "
                   "then attach it yourself.",
                   "Report a bug", false)) {
    SayWhenNothingCouldOpen(*launcher_, OpenBugReport(ReadyLogsFolder(), paths_.current_log_file));
  }
  ui.InfoRow("Port version", ProgramVersionString());
  ui.InfoRow("Libraries", "ReXGlue SDK 0.10.0   \u00B7   QVX Launcher 1.1.0");
  ui.InfoRow("Game", "Tumbo Racers (USA), Xbox 360 disc, title 5C3E91A4, game version 0.0.0.3");
  ui.LinkText(WithoutScheme(kRepositoryAddress), kRepositoryAddress);
}

std::filesystem::path LauncherDialog::ReadyLogsFolder() {
  const std::filesystem::path folder = paths_.logs_folder;
  std::error_code create_error;
  std::filesystem::create_directories(folder, create_error);  // judged by what is there afterwards
  std::error_code status_error;
  const std::filesystem::file_status status = std::filesystem::status(folder, status_error);
  if (!status_error && std::filesystem::is_directory(status)) return folder;
  // A path that exists but is no folder reads fine: the creation's error says why.
  const std::error_code& reason = status_error ? status_error : create_error;
  REX_LOG(CoreLogCategory(), warn, "Could not create the logs folder: {}",
          reason ? reason.message() : std::string("not a folder"));
  return folder.parent_path();
}

}  // namespace tbx
