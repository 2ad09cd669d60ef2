#pragma once

// The update helper's work once the launcher has exited: check the manifest,
// put each listed file of the staged release in place (the old one kept in the
// backup folder, each change in the workspace's journal first), and undo
// everything in reverse when a step fails.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qvx/update/install_journal.h"
#include "qvx/update/update_job.h"

namespace qvx::updater {

// The manifest's paths when every line is a normalised, unprotected path in
// ascending order naming a plain file of the staging folder; else false with a
// reason.
bool ReadManifest(const qvx::update::UpdateJob& job, std::vector<std::string>& files, std::string& reason);

class Installation {
 public:
  // The journal is made in `workspace`. `stop_after` is a test's: the helper
  // ends at once (SIGKILL) once that many files are in place, the next one's
  // copy written beside it.
  Installation(const qvx::update::UpdateJob& job, std::filesystem::path workspace,
               std::optional<std::size_t> stop_after = std::nullopt)
      : job_(job), workspace_(std::move(workspace)), stop_after_(stop_after) {}

  // Installs the files in order; false with a reason at the first failure
  // (what was done so far stays for Undo).
  bool Install(const std::vector<std::string>& files, std::string& reason);

  // Puts back what Install changed, in reverse. The count of files put back;
  // `failed` names a file that could not be.
  int Undo(std::string& failed);

  // The outcome is settled (installed and started, or undone): the journal
  // goes. False when it could not be removed.
  bool Settle();

 private:
  bool MakeParents(const std::filesystem::path& relative, std::string& reason);
  void StopHereForTest(std::size_t placed) const;

  const qvx::update::UpdateJob& job_;
  std::filesystem::path workspace_;
  std::optional<std::size_t> stop_after_;
  qvx::update::InstallJournalWriter journal_;
  // Only what is done: a file is recorded once it is in place.
  std::vector<qvx::update::InstallStep> done_;
};

}  // namespace qvx::updater
