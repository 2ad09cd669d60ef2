#pragma once

// HTTP GET of one web resource into memory or into a file, on the calling
// thread (normally a Task worker). Only http and https; redirects followed by
// hand so every address can be checked; status 200 only; byte and time
// limits; progress and cancel through the task. Every failure is an English
// sentence for the player, success an empty text.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qvx {

class Task;

struct HttpOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent = "QVX-Launcher/1.1";
  std::int32_t connect_timeout_ms = 15000;
  std::int32_t receive_timeout_ms = 30000;
  std::int32_t total_timeout_ms = 0;  // > 0: longest body transfer
  std::int64_t max_bytes = 0;         // > 0: largest body accepted
  std::int64_t expected_bytes = 0;    // > 0: reported as the task's total
  // When set, redirects are followed here and every address is asked first.
  std::function<bool(const std::string& address)> allowed;
  // When set, a PEM file of the certificates trusted instead of the system's.
  std::string ca_file;
};

std::string DownloadToMemory(const std::string& address, std::string& body, Task* task, const HttpOptions& options);

// Downloads into memory, then writes "<file>.part" and moves it over `file`.
std::string DownloadToFile(Task* task, const std::string& address, const std::string& file, const HttpOptions& options);

// One request. With auto_redirect false a redirect's target goes to
// `location` and the body is not read.
std::string HttpGetOnce(const std::string& address, std::string& body, Task* task, const HttpOptions& options,
                        bool auto_redirect, std::string& location);

// The target of a redirect resolved against the current address (absolute,
// "//"-relative or "/"-relative); empty when it cannot be resolved.
std::string ResolveRedirect(const std::string& current, const std::string& location);

}  // namespace qvx
