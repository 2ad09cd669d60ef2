/*
 * Fetches a web resource with libcurl, either into a string or through it into a file.
 * DownloadToFile calls DownloadToMemory, which checks the headers and then picks who follows
 * redirects: HttpGetOnce itself when there is no allow-list, or its own loop, which asks the
 * allow-list before each request. HttpGetOnce hands libcurl a Transfer that the header, body and
 * progress callbacks share; a callback that stops the transfer leaves its reason there, and that
 * reason outranks whatever status arrived. An empty error text means success at each level.
 */
#include "qvx/downloader.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "qvx/file_helpers.h"
#include "qvx/task.h"

namespace qvx {

namespace {

constexpr const char* kInvalidHeaders = "The request headers are not valid.";
constexpr const char* kTooManyRedirects = "The server redirected too many times.";
constexpr const char* kNotAllowed = "The download address is not allowed.";
constexpr const char* kInvalidRedirect = "The server sent an invalid redirect.";
constexpr const char* kInvalidAddress = "Not a valid web address.";
constexpr const char* kNotWebAddress = "Only web addresses can be downloaded.";
constexpr const char* kCannotStart = "Could not start the download.";
constexpr const char* kUnreachable = "Could not reach the server. Check your internet connection and try again.";
constexpr const char* kCancelled = "Cancelled.";
constexpr const char* kTooSlow = "The server took too long to answer.";
constexpr const char* kTooLarge = "The server sent more data than expected.";
constexpr const char* kInterrupted = "The download was interrupted.";

constexpr int kMaxRedirects = 5;
// Redirects the library follows on its own when no allow-list is given.
constexpr int kMaxAutoRedirects = 10;

// Other 3xx answers, such as 304, are not followed and end as a plain "The server answered"
// failure.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers are sent as "name: value" lines, so a line break inside a value would start another
// header. Names are limited to letters, digits, "_" and "-". HttpGetOnce does not repeat this
// check; direct callers must pass valid headers.
bool ValidHeaders(const HttpOptions& options) {
  if (options.user_agent.find_first_of("\r\n") != std::string::npos) return false;
  for (const auto& [name, value] : options.headers) {
    if (name.empty()) return false;
    for (char c : name) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    // The length 3 is needed: built from a plain C string, the set would end at its leading NUL
    // and be empty.
    if (value.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
  }
  return true;
}

// Downloads can start on several threads at once, so call_once makes the library's global setup
// run a single time and the others wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Splits an address with the URL parser; empty scheme when it cannot.
bool ParseAddress(const std::string& address, std::string& scheme) {
  CURLU* url = curl_url();
  if (!url) return false;
  // Accepting schemes libcurl cannot transfer lets the parse succeed for them, so the caller can
  // answer kNotWebAddress rather than kInvalidAddress.
  bool ok = curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
    scheme = part;
    curl_free(part);
  } else {
    ok = false;
  }
  // A host is required only for web schemes; other schemes pass here and are turned down by the
  // caller.
  if (ok && (scheme == "http" || scheme == "https")) {
    char* host = nullptr;
    ok = curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl_free(host);
  }
  curl_url_cleanup(url);
  return ok;
}

// State of one request, shared by the callbacks. HttpGetOnce makes a new one for each hop, so
// flags and error from a redirect answer do not carry over. It owns nothing: task may be null, the
// other pointers must outlive the transfer.
struct Transfer {
  Task* task = nullptr;
  const HttpOptions* options = nullptr;
  std::string* body = nullptr;
  CURL* curl = nullptr;
  std::string error;  // set when the transfer was stopped on purpose
  bool body_started = false;
  bool headers_done = false;
  bool ok_status = false;
  std::chrono::steady_clock::time_point body_start;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A blank line ends a header block (there is one per response of the chain).
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx answers also end with a blank line; skipping them keeps the body clock from
    // starting before the final answer.
    if (status >= 200) {
      t->headers_done = true;
      t->ok_status = status == 200;
      t->body_start = std::chrono::steady_clock::now();
    }
  }
  // Returning anything but the full size would make libcurl abort the transfer.
  return n;
}

// The clock starts when the final headers end, so connecting and waiting for the answer do not
// count. A limit of zero or less turns it off.
bool TimedOut(const Transfer& t) {
  if (t.options->total_timeout_ms <= 0 || !t.headers_done) return false;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.body_start);
  return elapsed.count() > t.options->total_timeout_ms;
}

// Cancel and the body time limit, checked before each block and while waiting.
bool ShouldStop(Transfer& t) {
  if (t.task && t.task->cancel) {
    t.error = kCancelled;
    return true;
  }
  if (TimedOut(t)) {
    t.error = kTooSlow;
    return true;
  }
  return false;
}

// Returning 0 for a block that holds data makes libcurl end the transfer with a write error. For a
// status other than 200 no error text is set, so HttpGetOnce goes on to judge the status itself.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->ok_status) return n ? 0 : n;  // another status: the body is not wanted
  if (ShouldStop(*t)) return 0;
  const std::int64_t max = t->options->max_bytes;
  // Checked before appending, so the body never grows past the limit: with a maximum of 100, 90
  // bytes held and 20 arriving, 110 is too many and the body stays at 90.
  if (max > 0 && static_cast<std::int64_t>(t->body->size() + n) > max) {
    t->error = kTooLarge;
    return 0;
  }
  t->body->append(data, n);
  t->body_started = true;
  if (t->task) {
    // The caller's expected size wins over the Content-Length; -1 tells the task that the total is
    // unknown.
    std::int64_t total = -1;
    if (t->options->expected_bytes > 0) {
      total = t->options->expected_bytes;
    } else {
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        total = length;
    }
    t->task->done = static_cast<std::int64_t>(t->body->size());
    t->task->total = total;
  }
  return n;
}

// Called by the library while it waits too: cancel and the body time limit
// take effect even when no data arrives.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return ShouldStop(*static_cast<Transfer*>(user)) ? 1 : 0;
}

}  // namespace

// A target such as "page2", with neither a scheme nor a leading slash, gives an empty result,
// which DownloadToMemory reports as kInvalidRedirect.
std::string ResolveRedirect(const std::string& current, const std::string& location) {
  if (location.rfind("https://", 0) == 0 || location.rfind("http://", 0) == 0) return location;
  const std::size_t scheme_end = current.size() < 3 ? std::string::npos : current.find("://");
  if (scheme_end == std::string::npos) return {};
  // Keeps the scheme and its colon: for https the "://" is at index 5, so the first six
  // characters, "https:", are put before the location.
  if (location.rfind("//", 0) == 0) return current.substr(0, scheme_end + 1) + location;
  if (location.rfind("/", 0) == 0) {
    // Searching three characters past the scheme's end skips the slashes of "://" and finds the
    // first slash after the host. Without one, the whole current address is the base.
    const std::size_t path = current.find('/', scheme_end + 3);
    return (path == std::string::npos ? current : current.substr(0, path)) + location;
  }
  return {};
}

std::string HttpGetOnce(const std::string& address, std::string& body, Task* task, const HttpOptions& options,
                        bool auto_redirect, std::string& location) {
  body.clear();
  location.clear();
  if (address.empty() || options.user_agent.empty()) return kInvalidAddress;
  std::string scheme;
  if (!ParseAddress(address, scheme)) return kInvalidAddress;
  if (scheme != "http" && scheme != "https") return kNotWebAddress;

  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return kCannotStart;

  // libcurl keeps a pointer to this list rather than a copy, so it is freed only after the last
  // hop.
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : options.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }

  std::string current = address;
  std::string error;
  for (int redirects = 0;; ++redirects) {
    Transfer t;
    t.task = task;
    t.options = &options;
    t.body = &body;
    t.curl = curl;
    // Drops anything gathered on an earlier hop, so the caller gets the final answer's body alone.
    body.clear();

    // Reset clears the options, including pointers to the previous hop's Transfer, but keeps open
    // connections for reuse. Every option must therefore be set again below.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (header_list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    // Redirects come back as answers, so the code below can check each target before requesting
    // it.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl may use signals for timeouts, which does not work with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!options.ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
      // Clears the default certificate folder, which could otherwise still be consulted beside the
      // given file.
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
    // Each wait for data is bounded: no byte for this long ends the request.
    const long receive_seconds = options.receive_timeout_ms > 0 ? (options.receive_timeout_ms + 999) / 1000 : 0;
    // The option takes whole seconds, so milliseconds are rounded up: 1500 becomes 2. Rounding
    // down would turn 500 into 0, which means no limit.
    if (receive_seconds > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, receive_seconds);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // The progress callback is off by default; without this line OnProgress would not run and a
    // stalled download could not be cancelled.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    // The order matters. A deliberate stop comes first, since a 200 may already have arrived;
    // status 0 means no answer came at all. The library's result code counts only for 200, because
    // OnBody itself aborts the bodies of other answers.
    if (!t.error.empty()) {
      error = t.error;
    } else if (status == 0) {
      error = kUnreachable;
    } else if (IsRedirect(status)) {
      char* target = nullptr;
      // libcurl gives the target already resolved to an absolute address. The string belongs to
      // the handle, so it is copied before the next reset.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
      if (!auto_redirect) {
        char* raw = nullptr;
        // The Location header as sent; the caller resolves it itself.
        curl_header* h = nullptr;
        if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h && h->value) raw = h->value;
        location = raw ? raw : "";
        error = location.empty() ? kInvalidRedirect : "";
      } else {
        // Followed like the system would: never from https down to http.
        std::string next = target ? target : "";
        std::string next_scheme;
        const bool downgrade = scheme == "https" && next.rfind("http://", 0) == 0;
        if (!next.empty() && !downgrade && redirects < kMaxAutoRedirects && ParseAddress(next, next_scheme) &&
            (next_scheme == "http" || next_scheme == "https")) {
          current = next;
          scheme = next_scheme;
          continue;
        }
        error = "The server answered " + std::to_string(status) + ".";
      }
    } else if (status == 200) {
      // A body cut short or a failed read is never a complete download.
      error = code == CURLE_OK ? "" : kInterrupted;
    } else {
      error = "The server answered " + std::to_string(status) + ".";
    }
    break;
  }
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  return error;
}

// With an allow-list, an empty error means either a finished download or a redirect; a filled
// location tells them apart.
std::string DownloadToMemory(const std::string& address, std::string& body, Task* task, const HttpOptions& options) {
  body.clear();
  if (!ValidHeaders(options)) return kInvalidHeaders;
  std::string location;
  if (!options.allowed) return HttpGetOnce(address, body, task, options, true, location);

  std::string current = address;
  for (int redirects = 0;; ++redirects) {
    // Redirects 0 to 5 are requested, the first address plus five targets; a sixth redirect ends
    // here before the allow-list is asked.
    if (redirects > kMaxRedirects) return kTooManyRedirects;
    if (!options.allowed(current)) return kNotAllowed;
    const std::string error = HttpGetOnce(current, body, task, options, false, location);
    if (!error.empty()) return error;
    if (location.empty()) return {};
    const std::string next = ResolveRedirect(current, location);
    if (next.empty()) return kInvalidRedirect;
    current = next;
  }
}

std::string DownloadToFile(Task* task, const std::string& address, const std::string& file,
                           const HttpOptions& options) {
  // The whole body is held in memory first, so a failed download touches neither the part file nor
  // the existing one.
  std::string body;
  const std::string error = DownloadToMemory(address, body, task, options);
  if (!error.empty()) return error;
  const std::string part = file + ".part";
  const std::string failure = "Cannot write " + file + ".";
  std::FILE* out = OpenFileUtf8(part, "wb");
  if (!out) return failure;
  const bool written = std::fwrite(body.data(), 1, body.size(), out) == body.size();
  // Closing writes out buffered data and can fail even when fwrite succeeded, so both results must
  // be good before the part file replaces the target.
  const bool closed = std::fclose(out) == 0;
  if (written && closed && ReplaceFileUtf8(part, file)) return {};
  RemoveFileUtf8(part);
  return failure;
}

}  // namespace qvx
