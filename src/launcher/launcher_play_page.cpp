// The Play page: the game files' state, installing them from the player's disc
// image on the dialog's background task, and whether PLAY may start now.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/hard_exit.h"
#include "title/game_manifest.h"
#include "launcher/game_install.h"
#include "launcher/launcher_dialog.h"
#include "qvx/file_helpers.h"
#include "qvx/settings_rows.h"
#include "rex/filesystem.h"
#include "rex/logging.h"
#include "settings/text_translation.h"
#include "platform/core_log.h"

namespace tbx {

namespace {

// Kept in English: the log and the stored title take it as it is, and it is translated only when
// shown.
constexpr const char* kFilePickerMissing =
    "Could not open the file picker. Install xdg-desktop-portal, zenity, or kdialog.";

constexpr const char* kChoosingDiscImage = "Choosing a disc image...";

}  // namespace

// Turns an install code into a title and a detail line, both in English for the caller to
// translate. An empty code stands for a job that never reached its end; it and any code without a
// case of its own get the plain "Install failed" with no detail.
InstallResultText DescribeInstallResult(std::optional<InstallCode> code) {
  if (!code) return {"Install failed", ""};
  switch (*code) {
    case InstallCode::kInstalled:
      return {"Game installed", "Press Play to start the game."};
    case InstallCode::kCancelled:
      return {"Install cancelled", "The game files were not changed."};
    case InstallCode::kNoGameFolder:
      return {"No game folder", "Start the game with --game_data_root to choose where the game files go."};
    case InstallCode::kFolderNotReplaceable:
      return {"Game folder not empty", "The game folder holds other files, so it was not replaced."};
    case InstallCode::kImageInGameFolder:
      return {"Disc image in the game folder", "Move the disc image out of the game folder and try again."};
    case InstallCode::kImageCannotOpen:
      return {"Could not open the file", "Check that the file exists and that it is not in use."};
    case InstallCode::kNotDiscImage:
      return {"Not an Xbox 360 disc image", "Select the .iso image of your Tumbo Racers Xbox 360 disc."};
    case InstallCode::kImageLacksGame:
      return {"Wrong disc image", "This is not an Tumbo Racers disc image."};
    case InstallCode::kDamagedImage:
      return {"Damaged disc image", "The image is damaged or incomplete. Check the file and try again."};
    case InstallCode::kNotEnoughSpace:
      return {"Not enough disk space", "About 2 GB is needed next to the game files. Free up space and try again."};
    case InstallCode::kWriteFailed:
      return {"Could not write the game files", "Check that the game folder is writable and not in use."};
    case InstallCode::kOtherGameVersion:
      return {"Different version of the game",
              "This port supports the Tumbo Racers (USA) Xbox 360 disc, game version 0.0.0.3."};
    case InstallCode::kCopyIncomplete:
      return {"Game files missing", "The disc image does not contain all of the game files this port needs."};
    default:
      return {"Install failed", ""};
  }
}

// Returns only once the install is no longer running; otherwise the process is ended. The job
// works through a reference to the task, so the launcher must not be torn down under it.
void StopInstallForQuit(qvx::Task& task, std::chrono::milliseconds limit) {
  if (task.state.load() != qvx::Task::kRunning) return;
  // Set before the wait, since the job stops early only when it sees this flag; waiting first
  // would just use up the limit.
  task.cancel = true;
  if (task.WaitUntilEnded(limit)) return;
  REX_LOG(CoreLogCategory(), warn,
          "The game install did not stop within {} ms of closing the launcher; ending the process", limit.count());
  HardExit("Launcher closed during a game install");
}

void LauncherDialog::DrawPlayPage(qvx::Ui& ui) {
  if (install_running()) {
    // The other cards pass -1 as their last value, so a negative progress is raised to 0 here to
    // keep the busy card from getting such a value.
    ui.StatusCard(qvx::Ui::kCardBusy, "Installing game files", "", std::max(0.0f, install_task_.Progress()));
  } else {
    switch (game_files_status_) {
      case GameFilesStatus::kReady:
        ui.StatusCard(qvx::Ui::kCardOk, "Ready to play", PathToUtf8(paths_.game_folder), -1.0f);
        break;
      case GameFilesStatus::kMissing:
        ui.StatusCard(qvx::Ui::kCardWarning, "Game files needed",
                      "This port requires your own Tumbo Racers Xbox 360 disc image.", -1.0f);
        break;
      case GameFilesStatus::kIncomplete:
        ui.StatusCard(qvx::Ui::kCardWarning, "Game files incomplete",
                      "Some game files are missing or damaged. Install the game again from your disc image.", -1.0f);
        break;
      default:
        ui.StatusCard(qvx::Ui::kCardWarning, "Different version of the game",
                      "This port supports the Tumbo Racers (USA) Xbox 360 disc, game version 0.0.0.3.", -1.0f);
        break;
    }
  }

  // Holds the last failure and stays on the page until another install starts. Successful and
  // cancelled installs report through a notice only and leave it empty.
  if (!last_install_title_.empty()) {
    ui.Spacing(4);
    ImGui::PushStyleColor(ImGuiCol_Text, ui.Palette().warning_strong);
    ImGui::TextUnformatted(TranslateText(last_install_title_.c_str()));
    ImGui::PopStyleColor();
    ui.Note(last_install_detail_);
    ui.Spacing(4);
  }

  if (!paths_.game_folder.empty()) {
    ui.BeginRows("Game disc image",
                 "Tumbo Racers (USA), title 5C3E91A4. No game files are included with this port; the disc's files "
                 "(about 2 GB) are copied next to the program.");
    if (file_picker_open()) {
      // The picker shows in a window of its own; the row says what it waits for.
      ImGui::BeginDisabled();
      ImGui::Button(TranslateText(kChoosingDiscImage), ImVec2(-FLT_MIN, 0));
      ImGui::EndDisabled();
    } else if (!ui.TaskProgress(install_task_)) {
      bool clicked = false;
      // The prominent button is used while the game cannot be played yet; once the files are
      // ready, installing again is a secondary action with a plain button.
      if (game_files_status_ != GameFilesStatus::kReady) {
        clicked = ui.PrimaryButton("Install from disc image...", ImVec2(-FLT_MIN, 0));
      } else {
        clicked = ImGui::Button(TranslateText("Reinstall from disc image..."), ImVec2(-FLT_MIN, 0));
      }
      if (clicked) BrowseAndInstall();
    }
  } else {
    ui.Note("No game folder was given: start the game with --game_data_root.");
  }

  ui.StartupToggleRow("tbx_launcher");
  ui.EndRows();
}

// Starts the file picker on its own task and returns at once. The answer comes back through
// PollFilePicker, which hands the chosen path to InstallFromImage.
void LauncherDialog::BrowseAndInstall() {
  // Collects an install that has just ended, so that its outcome is reported before a new one can
  // take its place.
  PollInstall();
  // The picker's task can be null: StopFilePicker gives it up when the dialog does not close in
  // time.
  if (install_running() || file_picker_open() || !file_picker_task_ || paths_.game_folder.empty()) return;
  // The dialog program blocks until the player chooses: on the picker's own
  // thread, so that the launcher keeps drawing and Quit can end it.
  auto pick = std::make_shared<DiscImagePick>();
  // The dialog and the worker share the pick. The dialog needs it to cancel, and the worker's own
  // reference keeps it alive after the dialog lets go.
  disc_image_pick_ = pick;
  // Translated here and copied into the job, so the worker needs nothing from the dialog object.
  const std::string title = TranslateText("Select your Tumbo Racers Xbox 360 disc image");
  const std::vector<qvx::FileFilter> filters = {{TranslateText("Xbox 360 disc image"), "*.iso"}};
  auto job = [pick, title, filters](qvx::Task&) {
    pick->image = qvx::OpenFileDialog(title, filters, &pick->not_shown, &pick->cancel);
    // Set last, after the picker has returned. If the call throws, it stays false, and
    // PollFilePicker then shows the task's error text instead of reading an answer.
    pick->answered = true;
    return std::string();
  };
  // A worker that cannot start leaves the task failed with its sentence, which
  // the next poll shows.
  file_picker_task_->Start(kChoosingDiscImage, job);
}

// Collects the picker's answer once its task has ended. There are three outcomes: the worker
// failed, no picker could be shown, or a path came back.
void LauncherDialog::PollFilePicker() {
  if (!file_picker_task_) return;
  std::string task_text;
  // Idle means there is nothing to collect yet, so this can be called repeatedly while the picker
  // is open.
  if (file_picker_task_->TakeResult(&task_text) == qvx::Task::kIdle) return;
  std::shared_ptr<DiscImagePick> pick = std::move(disc_image_pick_);
  disc_image_pick_.reset();
  // StopFilePicker drops the pick, so a result without one has nobody waiting for it.
  if (!pick) return;
  if (!pick->answered) {
    // No dialog was asked for: its worker did not start, or the dialog threw.
    REX_LOG(CoreLogCategory(), warn, "{}", task_text);
    launcher_->ShowNotice(task_text, 8.0);
    return;
  }
  if (pick->not_shown) {
    // Nothing appeared: say why rather than leave the button looking dead.
    const char* sentence = kFilePickerMissing;
    REX_LOG(CoreLogCategory(), warn, "{}", sentence);
    last_install_title_ = sentence;
    last_install_detail_.clear();
    launcher_->ShowNotice(TranslateText(sentence), 8.0);
    return;
  }
  // The path may be empty when no file was chosen; InstallFromImage then returns before it changes
  // anything.
  InstallFromImage(pick->image);
}

// Closes an open picker when the launcher quits, waiting no longer than kFilePickerQuitWait.
void LauncherDialog::StopFilePicker() {
  if (!file_picker_open() || !file_picker_task_) return;
  // Cancel while the dialog still holds the pick. Dropping the dialog's reference afterwards does
  // not free it under the worker, whose job has a reference of its own.
  disc_image_pick_->cancel.Cancel();
  disc_image_pick_.reset();
  if (file_picker_task_->WaitUntilEnded(kFilePickerQuitWait)) {
    // The result is taken and thrown away so that no later poll acts on it.
    file_picker_task_->TakeResult(nullptr);
    return;
  }
  // Past the wait, the task object is released rather than destroyed, because its thread may still
  // be using it. The pointer is null from then on, which the other picker methods check.
  REX_LOG(CoreLogCategory(), warn, "The file picker did not close within {} ms of closing the launcher",
          kFilePickerQuitWait.count());
  // Its worker holds only the pick: it may run on until the process ends.
  (void)file_picker_task_.release();
}

// Starts the install on install_task_ and returns. PollInstall later reads what the job left in
// the shared outcome.
void LauncherDialog::InstallFromImage(const std::string& image) {
  if (image.empty()) return;
  // The old failure is cleared only after the empty-path check, so closing the picker without a
  // choice leaves it on the page.
  last_install_title_.clear();
  last_install_detail_.clear();
  DropLauncherAchievements();
  auto outcome = std::make_shared<InstallOutcome>();
  // Stored before the task starts, so that a poll finds the outcome however quickly the job ends.
  install_outcome_ = outcome;
  // The paths are copied into the job, so the worker does not read paths_ from another thread.
  const std::filesystem::path image_path = Utf8ToPath(image);
  const std::filesystem::path game_folder = paths_.game_folder;
  const std::filesystem::path user_data_folder = paths_.user_data_folder;
  const std::filesystem::path logs_folder = paths_.logs_folder;
  LauncherDialog* self = this;
  auto job = [self, outcome, image_path, game_folder, user_data_folder, logs_folder](qvx::Task& task) {
    return self->RunInstallTask(task, outcome, image_path, game_folder, user_data_folder, logs_folder);
  };
  if (install_task_.Start("Reading disc image...", job)) {
    REX_LOG(CoreLogCategory(), info, "Installing game files from {}", image);
    return;
  }
  // No worker: the task has ended with its own sentence, which the page shows.
  std::string sentence;
  // Taking the result here settles the failed start at once; otherwise the next PollInstall would
  // report it a second time.
  install_task_.TakeResult(&sentence);
  install_outcome_.reset();
  REX_LOG(CoreLogCategory(), warn, "{}", sentence);
  last_install_title_ = sentence;
  launcher_->ShowNotice(TranslateText(sentence), 8.0);
}

// Runs on the install task's worker thread, so it touches no dialog state and reports through the
// task and the outcome. The returned text becomes the task's sentence: empty after a successful
// install, otherwise the failure's title.
std::string LauncherDialog::RunInstallTask(qvx::Task& task, const std::shared_ptr<InstallOutcome>& outcome,
                                           const std::filesystem::path& image, const std::filesystem::path& game_folder,
                                           const std::filesystem::path& user_data_folder,
                                           const std::filesystem::path& logs_folder) {
  InstallOptions options;
  options.on_status = [&task](const char* text) {
    task.SetStatus(text ? text : "");
    // The counts belong to one step, so they go back to zero when the status changes; the new step
    // would otherwise start with the previous step's progress.
    task.done.store(0);
    task.total.store(0);
  };
  options.on_progress = [&task](std::uint64_t done, std::uint64_t total) {
    task.done.store(static_cast<std::int64_t>(done));
    task.total.store(static_cast<std::int64_t>(total));
    // Returning false asks the installer to stop. It also gets the same flag directly through
    // options.cancel below.
    return !task.cancel.load();
  };
  options.user_data_folder = user_data_folder;
  options.program_folder = rex::filesystem::GetExecutableFolder();
  options.logs_folder = logs_folder;
  options.cancel = &task.cancel;
  const InstallResult result = InstallGameFromImage(image, game_folder, options, SupportedGameManifest());
  outcome->code = result.code;
  outcome->message = result.message;
  outcome->bytes = result.bytes;
  outcome->files = result.files;
  if (result.code == InstallCode::kInstalled) {
    // Checks the files actually on disk rather than taking a successful copy as proof that they
    // are ready. Done here so the check does not hold up drawing.
    outcome->status_after = CheckGameFiles(game_folder, SupportedGameManifest()).status;
  }
  // Must come after the other fields: PollInstall ignores the code and message of an outcome that
  // is not marked complete.
  outcome->completed = true;
  if (result.code == InstallCode::kInstalled) return "";
  return DescribeInstallResult(result.code).title;
}

// Collects a finished install exactly once, then updates the page, the log and the notice. While
// nothing has ended it returns without changing anything.
void LauncherDialog::PollInstall() {
  std::string task_text;
  if (install_task_.TakeResult(&task_text) == qvx::Task::kIdle) return;
  std::shared_ptr<InstallOutcome> outcome = std::move(install_outcome_);
  install_outcome_.reset();
  if (!outcome) return;
  // A job that never reached its end (it threw, or its worker could not start)
  // is a failure, not a success.
  std::optional<InstallCode> code = outcome->code;
  std::string message = outcome->message;
  if (!outcome->completed) {
    code.reset();
    message = task_text;
  }
  // An empty code equals neither this nor kCancelled, so a job that broke off falls through to the
  // failure text at the end.
  if (code == InstallCode::kInstalled) {
    // The status comes from the check after the copy, so Play stays blocked if that check did not
    // find the files ready.
    game_files_status_ = outcome->status_after;
    REX_LOG(CoreLogCategory(), info, "Game files installed: {} files, {} bytes", outcome->files, outcome->bytes);
    launcher_->ShowNotice(
        std::string(TranslateText("Game installed")) + ". " + TranslateText("Press Play to start the game."), 6.0);
    return;
  }
  if (code == InstallCode::kCancelled) {
    REX_LOG(CoreLogCategory(), info, "Game install cancelled");
    launcher_->ShowNotice(
        std::string(TranslateText("Install cancelled")) + ". " + TranslateText("The game files were not changed."),
        6.0);
    return;
  }
  // The installer's own message goes to the log only; the player sees the fixed text. With
  // kNotEnoughSpace, the notice reads "Install failed: Not enough disk space".
  const InstallResultText text = DescribeInstallResult(code);
  REX_LOG(CoreLogCategory(), warn, "Game install failed: {} ({})", text.title, message);
  last_install_title_ = text.title;
  last_install_detail_ = text.detail;
  launcher_->ShowNotice(std::string(TranslateText("Install failed:")) + " " + TranslateText(text.title.c_str()), 8.0);
}

// Gives the first reason that blocks Play, in order: a running install, game files that are not
// ready, then the online check. The last value is the page that goes with the reason, or -1 when
// Play is allowed.
qvx::PlayCheck LauncherDialog::PlayCheck() {
  if (install_running()) return {false, "Wait for the install to finish.", 0};
  if (game_files_status_ != GameFilesStatus::kReady) {
    return {false, "The game files are not ready: see the Play page.", 0};
  }
  // True from the online page means that Play must wait, not that the check passed.
  if (online_page_.PlayCheck(*settings_)) {
    return {false, "Run the Connection test on the Online page before playing online.",
            launcher_ ? launcher_->FindPage("Online") : 0};
  }
  return {true, "", -1};
}

}  // namespace tbx
