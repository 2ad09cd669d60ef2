// The update helper: started by the launcher as `qvx-updater --job FILE` from
// the update workspace. It waits for the launcher to exit, replaces the
// installed files the manifest lists and starts the program again; when a step
// fails it puts the previous files back and starts the old program.
//
// Exit codes: 0 installed, 1 bad command line or job (a program to restart
// outside the installation among them: nothing touched, nothing started),
// 2 the launcher did not exit (nothing touched), 3 install failed and the
// previous files are back, 4 a previous file could not be put back (nothing
// started; the journal stays, so the program's next start tries again).

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "qvx/update/path_rules.h"
#include "qvx/update/update_controller.h"
#include "qvx/update/update_job.h"
#include "tools/qvx-updater/install.h"

namespace {

namespace fs = std::filesystem;
using qvx::update::UpdateJob;

constexpr int kDefaultWaitSeconds = 60;
// The launcher names the package "update" with the release asset's extension.
constexpr const char* kPackagePrefix = "update.";

class Log {
 public:
  explicit Log(const fs::path& file) : file_(std::fopen(file.c_str(), "ab")) {}
  ~Log() {
    if (file_) std::fclose(file_);
  }
  void Line(const std::string& text) {
    std::time_t now = std::time(nullptr);
    char stamp[32] = {};
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    const std::string line = std::string(stamp) + " " + text + "\n";
    if (file_) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::FILE* file_;
};

// Test switch: end abruptly once this many files are in place.
std::optional<std::size_t> StopAfterForTest() {
  const char* text = std::getenv("QVX_UPDATER_TEST_STOP_AFTER");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || text[0] == '-') return std::nullopt;
  return static_cast<std::size_t>(value);
}

int WaitSeconds() {
  const char* text = std::getenv("QVX_UPDATER_WAIT_SECONDS");
  if (!text || !*text) return kDefaultWaitSeconds;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > kDefaultWaitSeconds) return kDefaultWaitSeconds;
  return static_cast<int>(value);
}

// Empty when the launcher has ended, else the sentence why waiting failed.
std::string WaitForParent(std::uint32_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH ? std::string() : "The launcher process could not be opened.";
  pollfd p{fd, POLLIN, 0};
  int result;
  do {
    result = ::poll(&p, 1, WaitSeconds() * 1000);
  } while (result < 0 && errno == EINTR);
  ::close(fd);
  if (result < 0) return "Waiting for the launcher failed.";
  if (result == 0) return "The launcher did not exit in time.";
  return {};
}

std::vector<std::string> ProgramArguments(const UpdateJob& job) {
  std::vector<std::string> arguments{job.restart_program.native()};
  arguments.insert(arguments.end(), job.arguments.begin(), job.arguments.end());
  return arguments;
}

std::string CommandLineText(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += argument.empty() ? "\"\"" : qvx::update::QuoteWindowsArgument(argument);
  }
  return text;
}

// Starts the installed program; empty on success.
std::string StartProgram(const UpdateJob& job, Log& log) {
  const std::vector<std::string> arguments = ProgramArguments(job);
  log.Line("Starting " + CommandLineText(arguments));
  const int error = qvx::update::StartDetachedProgram(job.restart_program, arguments, job.install_dir);
  return error == 0 ? std::string() : "Could not start the program (" + std::to_string(error) + ").";
}

// Staging and backup go once the update is in, when they are the workspace's
// own, and so does the downloaded package ("update.zip", as large as a
// release); the rest of the workspace is left for the launcher's sweep.
void RemoveWorkFolders(const UpdateJob& job, const fs::path& job_folder) {
  for (const fs::path& folder : {job.staging_dir, job.backup_dir}) {
    std::error_code ec;
    if (qvx::update::IsPathWithin(folder, job_folder) && !fs::equivalent(folder, job_folder, ec)) {
      fs::remove_all(folder, ec);
    }
  }
  // Only in a folder the launcher made for the update.
  if (job_folder.filename().native().rfind(qvx::update::kWorkspacePrefix, 0) != 0) return;
  std::error_code ec;
  fs::directory_iterator it(job_folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code status_error;
    if (name.rfind(kPackagePrefix, 0) == 0 && it->symlink_status(status_error).type() == fs::file_type::regular) {
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--job") {
    std::fprintf(stderr, "usage: qvx-updater --job FILE\n");
    return 1;
  }
  const fs::path job_file = argv[2];
  UpdateJob job;
  std::string error;
  if (!job_file.is_absolute() || !qvx::update::ReadUpdateJob(job_file, job, error)) {
    std::fprintf(stderr, "qvx-updater: %s\n", error.empty() ? "The update job is not valid." : error.c_str());
    return 1;
  }
  Log log(job.log_file);
  log.Line("Update helper started for " + job.install_dir.native());
  // Refused before anything else: the failure path would start it too.
  if (!qvx::update::IsPathWithin(job.restart_program, job.install_dir)) {
    log.Line("The program to restart is outside the installation.");
    return 1;
  }

  error = WaitForParent(job.parent_pid);
  if (!error.empty()) {
    log.Line(error);
    return 2;
  }

  std::vector<std::string> files;
  qvx::updater::Installation installation(job, job_file.parent_path(), StopAfterForTest());
  std::string reason;
  if (qvx::updater::ReadManifest(job, files, reason) && installation.Install(files, reason)) {
    reason = StartProgram(job, log);
    if (reason.empty()) {
      if (!installation.Settle()) log.Line("Cannot remove the install journal.");
      log.Line("Update installed: " + std::to_string(files.size()) + " files");
      RemoveWorkFolders(job, job_file.parent_path());
      return 0;
    }
  }
  log.Line("Install failed: " + reason);
  std::string failed;
  const int restored = installation.Undo(failed);
  log.Line("Previous files restored: " + std::to_string(restored));
  if (!failed.empty()) {
    log.Line("Rollback incomplete: " + failed);
    return 4;
  }
  if (!installation.Settle()) log.Line("Cannot remove the install journal.");
  const std::string start_error = StartProgram(job, log);
  if (!start_error.empty()) log.Line(start_error);
  return 3;
}
