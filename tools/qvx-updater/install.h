#pragma once

// The update helper's work once the launcher has exited: check the manifest,
// put each listed file of the staged release in place (the old one kept in the
// backup folder), and undo everything in reverse when a step fails.

#include <filesystem>
#include <string>
#include <vector>

#include "qvx/update/update_job.h"

namespace qvx::updater {

// The manifest's paths when every line is a normalised, unprotected path in
// ascending order naming a plain file of the staging folder, and the restart
// program lies inside the installation; else false with a reason.
bool ReadManifest(const qvx::update::UpdateJob& job, std::vector<std::string>& files, std::string& reason);

class Installation {
 public:
  explicit Installation(const qvx::update::UpdateJob& job) : job_(job) {}

  // Installs the files in order; false with a reason at the first failure
  // (what was done so far stays for Undo).
  bool Install(const std::vector<std::string>& files, std::string& reason);

  // Puts back what Install changed, in reverse. The count of files put back;
  // `failed` names a file that could not be.
  int Undo(std::string& failed);

 private:
  struct Done {
    std::string path;
    bool had_old = false;
  };
  bool MakeParents(const std::filesystem::path& relative, std::string& reason);

  const qvx::update::UpdateJob& job_;
  std::vector<Done> done_;
  std::vector<std::filesystem::path> created_folders_;
};

}  // namespace qvx::updater
