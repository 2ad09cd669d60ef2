/*
 * Writes an update job as key=value lines, reads such text back, and starts the helper program
 * that receives it. The writer checks the job, formats it and writes it; LaunchProgram then passes
 * the file's path to the helper on its command line. The parser goes by line position, so both
 * directions depend on the same key order. The job functions and LaunchProgram report failure as
 * false with a sentence in error.
 */
#include "qvx/update/update_job.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "qvx/update/path_rules.h"

extern char** environ;

namespace qvx::update {

namespace {

constexpr const char* kInvalidPath = "The update job contains an invalid path.";
constexpr const char* kInvalidArgument = "The update job contains an invalid argument.";
constexpr const char* kCannotWrite = "Cannot write the update job.";
constexpr const char* kInvalidJob = "The update job is not valid.";
constexpr const char* kCannotRead = "Cannot read the update job.";
constexpr const char* kHelperMissing = "The update helper is missing from this installation.";

// Matched by index with JobPaths and with the paths array in ParseUpdateJob; a new or moved key
// must change in all three, and the 6 and 8 in the parser's loops follow the number of keys.
constexpr const char* kPathKeys[] = {"install_dir", "staging_dir", "backup_dir", "manifest", "restart", "log"};

// A line feed inside a value would end its line early and shift what follows; a carriage return is
// refused by the parser.
bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::vector<const std::filesystem::path*> JobPaths(const UpdateJob& job) {
  return {&job.install_dir, &job.staging_dir, &job.backup_dir, &job.manifest, &job.restart_program, &job.log_file};
}

}  // namespace

std::string FormatUpdateJob(const UpdateJob& job) {
  std::string text = "format=1\nparent_pid=" + std::to_string(job.parent_pid) + "\n";
  const auto paths = JobPaths(job);
  for (std::size_t i = 0; i < paths.size(); ++i) text += std::string(kPathKeys[i]) + "=" + paths[i]->native() + "\n";
  for (const std::string& argument : job.arguments) text += "arg=" + argument + "\n";
  return text;
}

bool WriteUpdateJob(const std::filesystem::path& file, const UpdateJob& job, std::string& error) {
  error.clear();
  // Both checks run before the file is opened with trunc, so a refused job leaves an existing file
  // at that path as it was.
  for (const std::filesystem::path* path : JobPaths(job)) {
    if (path->empty() || HasLineBreak(path->native())) {
      error = kInvalidPath;
      return false;
    }
  }
  for (const std::string& argument : job.arguments) {
    if (HasLineBreak(argument)) {
      error = kInvalidArgument;
      return false;
    }
  }
  const std::string content = FormatUpdateJob(job);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = kCannotWrite;
    return false;
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a full disk may show only now; the test therefore follows the
  // close.
  out.close();
  if (!out) {
    error = kCannotWrite;
    return false;
  }
  return true;
}

bool ParseUpdateJob(std::string_view text, UpdateJob& job, std::string& error) {
  error.clear();
  job = UpdateJob();
  std::vector<std::string_view> lines;
  // The views point into the caller's text and are not copies. Empty text gives no lines and fails
  // at the format check.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {  // every line ends with a line feed
      error = kInvalidJob;
      return false;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  // Expects key at one fixed line: for index 7 and key log, the line log=/tmp/u.log yields
  // /tmp/u.log. The size test comes first so that line[key.size()] stays in range.
  auto value_of = [&](std::size_t index, std::string_view key, std::string_view& value) {
    if (index >= lines.size()) return false;
    const std::string_view line = lines[index];
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') return false;
    value = line.substr(key.size() + 1);
    return value.find('\r') == std::string_view::npos;
  };
  std::string_view value;
  // Ten digits hold the largest 32-bit id, 4294967295, and cannot overflow the 64-bit sum;
  // 9999999999 passes here and is refused by the range check after the loop.
  if (!value_of(0, "format", value) || value != "1" || !value_of(1, "parent_pid", value) || value.empty() ||
      value.size() > 10) {
    error = kInvalidJob;
    return false;
  }
  std::uint64_t pid = 0;
  for (char c : value) {
    if (c < '0' || c > '9') {
      error = kInvalidJob;
      return false;
    }
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid == 0 || pid > 0xFFFFFFFFu) {
    error = kInvalidJob;
    return false;
  }
  job.parent_pid = static_cast<std::uint32_t>(pid);
  std::filesystem::path* paths[] = {&job.install_dir, &job.staging_dir,     &job.backup_dir,
                                    &job.manifest,    &job.restart_program, &job.log_file};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!value_of(2 + i, kPathKeys[i], value) || value.empty() || value.front() != '/') {
      error = kInvalidJob;
      return false;
    }
    *paths[i] = std::filesystem::path(std::string(value));
  }
  // Two header lines and six paths take indexes 0 to 7. A bare arg= line is kept as an empty
  // argument.
  for (std::size_t i = 8; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.substr(0, 4) != "arg=" || line.find('\r') != std::string_view::npos) {
      error = kInvalidJob;
      return false;
    }
    job.arguments.emplace_back(line.substr(4));
  }
  return true;
}

bool ReadUpdateJob(const std::filesystem::path& file, UpdateJob& job, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = kCannotRead;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = kCannotRead;
    return false;
  }
  return ParseUpdateJob(text, job, error);
}

std::string QuoteWindowsArgument(std::string_view text) {
  if (text.empty()) return {};
  if (text.find_first_of(std::string_view(" \t\n\v\"", 5)) == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // A run of n backslashes before a quote mark becomes 2n+1: one becomes three, read back as one
    // backslash and a literal quote.
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
  // escape it.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

int StartDetachedProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  // Each step runs only while result is 0, so the first error number is kept and both objects are
  // still destroyed.
  int result = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The program inherits no descriptor of ours beyond the standard three.
  if (result == 0) result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (result == 0) result = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  if (result == 0) {
    // posix_spawn takes pointers to non-const characters and a null pointer as the end mark, hence
    // the copies, which must outlive the call.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

bool LaunchProgram(const std::filesystem::path& helper, const std::filesystem::path& job_file, std::string& error) {
  error.clear();
  if (!IsPlainFile(helper) || !IsPlainFile(job_file)) {
    error = kHelperMissing;
    return false;
  }
  const int result =
      StartDetachedProgram(helper, {helper.native(), "--job", job_file.native()},
                           job_file.has_parent_path() ? job_file.parent_path() : std::filesystem::path("."));
  if (result != 0) {
    error = "Could not start the program (" + std::to_string(result) + ").";
    return false;
  }
  return true;
}

std::vector<std::string> GetCommandLineUtf8() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // Arguments are separated by zero bytes. An empty argument comes out as an empty string, while
  // the final zero byte ends the loop without adding one. An unreadable file gives an empty list.
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

std::vector<std::string> GetCommandLineArgsUtf8() {
  std::vector<std::string> arguments = GetCommandLineUtf8();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace qvx::update
