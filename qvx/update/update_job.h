#pragma once

// The hand-over to the update helper: the job file it reads (job.txt), the
// helper's start, and the program's own command line, which becomes the
// restart arguments.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::update {

struct UpdateJob {
  std::uint32_t parent_pid = 0;
  std::filesystem::path install_dir;
  std::filesystem::path staging_dir;
  std::filesystem::path backup_dir;
  std::filesystem::path manifest;
  std::filesystem::path restart_program;
  std::filesystem::path log_file;
  std::vector<std::string> arguments;
};

// "format=1", then parent_pid, install_dir, staging_dir, backup_dir, manifest,
// restart and log, one "key=value" line each, then one "arg=" line per
// argument; line feeds only. No file is made when a value is refused.
bool WriteUpdateJob(const std::filesystem::path& file, const UpdateJob& job, std::string& error);

// The job file's bytes for `job` (what WriteUpdateJob writes), without checks.
std::string FormatUpdateJob(const UpdateJob& job);

// The reverse, strictly: exactly the lines above in that order, each key once,
// absolute paths, a parent id above 0. False with a sentence otherwise.
bool ParseUpdateJob(std::string_view text, UpdateJob& job, std::string& error);
bool ReadUpdateJob(const std::filesystem::path& file, UpdateJob& job, std::string& error);

// The quoting a Windows command-line parser undoes; the helper's log shows
// the command lines it starts in this form.
std::string QuoteWindowsArgument(std::string_view text);

// Starts `program` with `arguments` (argv[0] is the program path) in `folder`:
// its own session, the caller's environment, descriptors 0-2 only. 0, or the
// error number of the failed start.
int StartDetachedProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& folder);

// Starts the helper as {helper, "--job", job} in the job file's folder. False
// with "The update helper is missing from this installation." when either is
// not a plain file, "Could not start the program (N)." when the start fails.
bool LaunchProgram(const std::filesystem::path& helper, const std::filesystem::path& job_file, std::string& error);

// This process's arguments as started, the program name first.
std::vector<std::string> GetCommandLineUtf8();
// The same after the program name.
std::vector<std::string> GetCommandLineArgsUtf8();

}  // namespace qvx::update
