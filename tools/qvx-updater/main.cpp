// The update helper: started by the launcher as `qvx-updater --job FILE` from
// the update workspace. It waits for the launcher to exit, replaces the
// installed files the manifest lists and starts the program again; when a step
// fails it puts the previous files back and starts the old program.
//
// Exit codes: 0 installed, 1 bad command line or job, 2 the launcher did not
// exit (nothing touched), 3 install failed and the previous files are back,
// 4 a previous file could not be put back (nothing started).

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "qvx/update/path_rules.h"
#include "qvx/update/update_job.h"
#include "tools/qvx-updater/install.h"

namespace {

namespace fs = std::filesystem;
using qvx::update::UpdateJob;

constexpr int kDefaultWaitSeconds = 60;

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

// Staging and backup go once the update is in, when they are the workspace's own.
void RemoveWorkFolders(const UpdateJob& job, const fs::path& job_folder) {
  for (const fs::path& folder : {job.staging_dir, job.backup_dir}) {
    std::error_code ec;
    if (qvx::update::IsPathWithin(folder, job_folder) && !fs::equivalent(folder, job_folder, ec)) {
      fs::remove_all(folder, ec);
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

  error = WaitForParent(job.parent_pid);
  if (!error.empty()) {
    log.Line(error);
    return 2;
  }

  std::vector<std::string> files;
  qvx::updater::Installation installation(job);
  std::string reason;
  if (qvx::updater::ReadManifest(job, files, reason) && installation.Install(files, reason)) {
    reason = StartProgram(job, log);
    if (reason.empty()) {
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
  const std::string start_error = StartProgram(job, log);
  if (!start_error.empty()) log.Line(start_error);
  return 3;
}
