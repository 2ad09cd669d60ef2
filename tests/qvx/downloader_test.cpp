/*
 * Checks the downloader against small HTTP servers in the same process. Each server is a function
 * from request to response, and the tests compare the returned error text, where an empty string
 * means success. They cover refusals before any request, redirects with an allow-list, size and
 * time limits, and cancelling. File downloads must leave the old file whole when they fail, and no
 * ".part" file behind.
 */
#include "qvx/downloader.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "qvx/task.h"
#include "tests/fixtures/disc_image_writer.h"
#include "tests/fixtures/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using tbx_test::HttpTestRequest;
using tbx_test::HttpTestResponse;
using tbx_test::HttpTestServer;

// An empty location leaves the header out altogether, which is how a redirect without a target is
// produced.
HttpTestResponse Redirect(const std::string& location, int status = 302) {
  HttpTestResponse r;
  r.status = status;
  if (!location.empty()) r.headers.push_back({"Location", location});
  return r;
}

HttpTestResponse Body(std::string body) {
  HttpTestResponse r;
  r.body = std::move(body);
  return r;
}

// "/p" keeps scheme, host and port but drops the old path and query; "//host" keeps only the
// scheme. A relative name such as page.html is not supported and gives an empty result, as does a
// current address that has no scheme.
TEST(DownloaderTest, RedirectResolution) {
  const struct {
    const char* current;
    const char* location;
    const char* expected;
  } cases[] = {
      {"http://a.test:81/x/y?q=1", "/z?w=2", "http://a.test:81/z?w=2"},
      {"https://a.test/x", "//b.test:9/p", "https://b.test:9/p"},
      {"http://a.test", "/p", "http://a.test/p"},
      {"http://a.test/x", "https://c.test/", "https://c.test/"},
      {"http://a.test/x", "page.html", ""},
      {"http://a.test/x", "", ""},
      {"ab", "/p", ""},
      {"a.test/x", "/p", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvx::ResolveRedirect(c.current, c.location), c.expected) << c.current << " + " << c.location;
  }
}

TEST(DownloaderIntegrationTest, RequestsRefusedBeforeAnyNetworkAccess) {
  // It would answer any request with success, so the final count of 0 proves that the refusals
  // happen on the client's side.
  HttpTestServer server([](const HttpTestRequest&) { return Body("x"); });
  const std::string url = server.Url("/f");
  struct Case {
    const char* name;
    std::string address;
    qvx::HttpOptions options;
    const char* error;
  };
  std::vector<Case> cases;
  // Each case starts from default options and edit changes just the one field under test, so an
  // expected error can be traced to that field.
  auto add = [&](const char* name, std::string address, auto edit, const char* error) {
    Case c{name, std::move(address), {}, error};
    edit(c.options);
    cases.push_back(std::move(c));
  };
  auto none = [](qvx::HttpOptions&) {};
  add(
      "space in header name", url,
      [](qvx::HttpOptions& o) {
        o.headers = {{"X Bad", "v"}};
      },
      "The request headers are not valid.");
  add(
      "empty header name", url,
      [](qvx::HttpOptions& o) {
        o.headers = {{"", "v"}};
      },
      "The request headers are not valid.");
  add(
      "line feed in value", url,
      [](qvx::HttpOptions& o) {
        // A line feed would end the header and turn the rest of the value into a header of its
        // own.
        o.headers = {{"X-A", "v\nInjected: 1"}};
      },
      "The request headers are not valid.");
  add(
      "user agent line feed", url, [](qvx::HttpOptions& o) { o.user_agent = "Agent\n"; },
      "The request headers are not valid.");
  add(
      "empty user agent", url, [](qvx::HttpOptions& o) { o.user_agent.clear(); }, "Not a valid web address.");
  add("empty address", "", none, "Not a valid web address.");
  add("not an address", "just words", none, "Not a valid web address.");
  add("scheme alone", "http://", none, "Not a valid web address.");
  add("file scheme", "file:///etc/hostname", none, "Only web addresses can be downloaded.");
  add("ftp scheme", "ftp://127.0.0.1/x", none, "Only web addresses can be downloaded.");
  // The address itself is valid and the server is running, so only the callback can cause this
  // refusal. It is consulted for the first address too, not just for redirects.
  add(
      "refused by the allow-list", url,
      [](qvx::HttpOptions& o) { o.allowed = [](const std::string&) { return false; }; },
      "The download address is not allowed.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old content must not survive a refused download, or a caller could mistake it for the
    // answer.
    std::string body = "stale";
    EXPECT_EQ(qvx::DownloadToMemory(c.address, body, nullptr, c.options), c.error);
    EXPECT_EQ(body, "");
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(DownloaderIntegrationTest, BodiesStatusesAndProgress) {
  HttpTestServer server([](const HttpTestRequest& req) {
    if (req.target == "/ok") return Body("hello world");
    if (req.target == "/nolength") {
      HttpTestResponse r = Body("no length here");
      r.send_content_length = false;
      return r;
    }
    // The server stores header names in lower case, so the client's "X-Token" is found as
    // "x-token".
    if (req.target == "/headers") return Body(req.headers.count("x-token") ? req.headers.at("x-token") : "none");
    if (req.target == "/agent") return Body(req.headers.at("user-agent"));
    HttpTestResponse r;
    r.status = 404;
    r.body = "missing";
    return r;
  });
  qvx::Task task;
  std::string body;
  qvx::HttpOptions options;
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/ok"), body, &task, options), "");
  EXPECT_EQ(body, "hello world");
  // "hello world" is 11 bytes, and the total comes from the Content-Length header.
  EXPECT_EQ(task.done.load(), 11);
  EXPECT_EQ(task.total.load(), 11);

  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/nolength"), body, &task, options), "");
  EXPECT_EQ(body, "no length here");
  // Without a Content-Length the total is unknown and reported as -1, replacing the 11 left by the
  // previous download.
  EXPECT_EQ(task.total.load(), -1);

  // The caller's figure takes precedence over the Content-Length of 11. It serves progress only: a
  // body of another size is still a success.
  options.expected_bytes = 500;
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/ok"), body, &task, options), "");
  EXPECT_EQ(task.total.load(), 500);

  options = {};
  options.headers = {{"X-Token", "abc_1-2"}};
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/headers"), body, nullptr, options), "");
  EXPECT_EQ(body, "abc_1-2");
  // Default options send a user agent of their own, and the server reads it with at(), which would
  // throw if the header were missing.
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/agent"), body, nullptr, {}), "");
  EXPECT_EQ(body, "QVX-Launcher/1.1");

  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/absent"), body, nullptr, {}), "The server answered 404.");
}

TEST(DownloaderIntegrationTest, FiveRedirectsPassAndASixthFails) {
  // /r<n> redirects to /r<n-1>; /r0 answers.
  HttpTestServer server([](const HttpTestRequest& req) {
    // Drops the leading "/r", so "/r5" gives 5.
    const int n = std::stoi(req.target.substr(2));
    // Odd steps answer 302 and even ones 307, so a single chain exercises both kinds of redirect.
    return n == 0 ? Body("arrived") : Redirect("/r" + std::to_string(n - 1), n % 2 ? 302 : 307);
  });
  qvx::HttpOptions options;
  std::vector<std::string> asked;
  // Records every address it is asked about. The sizes below show that it is called once per
  // request, the first address included.
  options.allowed = [&](const std::string& address) {
    asked.push_back(address);
    return true;
  };
  std::string body;
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/r5"), body, nullptr, options), "");
  EXPECT_EQ(body, "arrived");
  // Five redirects mean six requests, /r5 down to /r0.
  EXPECT_EQ(server.RequestCount(), 6u);
  EXPECT_EQ(asked.size(), 6u);
  // The Location was only "/r0", so the callback receives the resolved, complete address.
  EXPECT_EQ(asked.back(), server.Url("/r0"));

  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/r6"), body, nullptr, options), "The server redirected too many times.");
  // The second run asks for /r6 down to /r1, which adds six to the earlier six.
  EXPECT_EQ(server.RequestCount(), 12u);  // six requests, the sixth redirect is not followed

  // Without an allow-list the library follows them on its own.
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/r6"), body, nullptr, {}), "");
  EXPECT_EQ(body, "arrived");
}

TEST(DownloaderIntegrationTest, RedirectOffTheAllowListIsNeverRequested) {
  HttpTestServer other([](const HttpTestRequest&) { return Body("should not be fetched"); });
  const std::string other_url = other.Url("/evil", "localhost");
  HttpTestServer server([&](const HttpTestRequest& req) {
    if (req.target == "/away") return Redirect(other_url);
    if (req.target == "/protocol-relative") return Redirect("//localhost:" + std::to_string(other.port()) + "/x");
    if (req.target == "/bare") return Redirect("next.html");
    if (req.target == "/nolocation") return Redirect("");
    if (req.target == "/local") return Redirect("/final?x=1", 301);
    return Body(req.target);
  });
  // The closing slash matters for the prefix test: without it, a prefix ending in port 4000 would
  // also match port 40001.
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  qvx::HttpOptions options;
  options.allowed = [&](const std::string& address) { return address.rfind(own, 0) == 0; };
  std::string body;
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/away"), body, nullptr, options), "The download address is not allowed.");
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/protocol-relative"), body, nullptr, options),
            "The download address is not allowed.");
  // A refused target must not see even a connection's first request; checking after the fetch
  // would be too late.
  EXPECT_EQ(other.RequestCount(), 0u);

  // A relative name and a missing Location are both unusable and share one message.
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/bare"), body, nullptr, options), "The server sent an invalid redirect.");
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/nolocation"), body, nullptr, options),
            "The server sent an invalid redirect.");
  // A path starting with a slash resolves to the server's own address and so passes the
  // allow-list, query included.
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/local"), body, nullptr, options), "");
  EXPECT_EQ(body, "/final?x=1");
  for (const HttpTestRequest& r : server.Requests()) EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(server.port()));
}

TEST(DownloaderIntegrationTest, ByteLimitAndCutShortBodies) {
  HttpTestServer server([](const HttpTestRequest& req) {
    if (req.target == "/1000") return Body(std::string(1000, 'a'));
    if (req.target == "/1001") return Body(std::string(1001, 'a'));
    HttpTestResponse r = Body(std::string(100000, 'c'));
    // The response announces 100000 bytes but the connection ends after 4000, which must not be
    // taken for a complete body.
    r.cut_after = 4000;
    return r;
  });
  qvx::HttpOptions options;
  // The limit is inclusive: 1000 bytes pass and 1001 fail.
  options.max_bytes = 1000;
  std::string body;
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/1000"), body, nullptr, options), "");
  EXPECT_EQ(body.size(), 1000u);
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/1001"), body, nullptr, options),
            "The server sent more data than expected.");
  // Uses default options, since the limit of 1000 bytes would otherwise stop this download first
  // with a different error.
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/cut"), body, nullptr, {}), "The download was interrupted.");

  tbx_test::TempFolder dir;
  const std::string file = (dir / "release.zip").string();
  // The existing file must outlive a failed download, so the new data may replace it only once
  // complete.
  tbx_test::WriteTestFile(file, "old release");
  EXPECT_EQ(qvx::DownloadToFile(nullptr, server.Url("/cut"), file, {}), "The download was interrupted.");
  EXPECT_EQ(tbx::test::ReadFileBytes(file), "old release");
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

TEST(DownloaderIntegrationTest, CancelKeepsTheOldFile) {
  HttpTestServer server([](const HttpTestRequest&) {
    HttpTestResponse r = Body(std::string(64 * 1024, 'n'));
    // 64 pieces with 50 ms between them take about 3 s, so the cancel below arrives while the body
    // is still coming in.
    r.piece_size = 1024;
    r.piece_delay_ms = 50;
    return r;
  });
  tbx_test::TempFolder dir;
  const std::string file = (dir / "release.zip").string();
  tbx_test::WriteTestFile(file, "old release");
  // Declared after the server, the folder and the file name, so it is destroyed before them; the
  // download's lambda uses them by reference.
  qvx::Task task;
  ASSERT_TRUE(
      task.Start("Downloading", [&](qvx::Task& t) { return qvx::DownloadToFile(&t, server.Url("/slow"), file, {}); }));
  // One deadline covers both polling loops, so a download that hangs fails the test instead of
  // blocking the run.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (task.done.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // Some data must have arrived; otherwise the cancel would test a download that had not begun.
  EXPECT_GT(task.done.load(), 0);
  task.cancel = true;
  std::string text;
  int state = 0;
  // TakeResult gives 0 while the task is still running, and a cancelled one ends in state 4.
  while (!(state = task.TakeResult(&text)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(state, 4);
  EXPECT_EQ(text, "Cancelled.");
  EXPECT_EQ(tbx::test::ReadFileBytes(file), "old release");
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

TEST(DownloaderIntegrationTest, BodyTimeLimit) {
  HttpTestServer server([](const HttpTestRequest&) {
    HttpTestResponse r = Body(std::string(40 * 1024, 's'));
    // 40 pieces at 50 ms each need about 2 s, ten times the limit set below. Data keeps arriving
    // all the while, so a limit on silence alone would not end this download.
    r.piece_size = 1024;
    r.piece_delay_ms = 50;
    return r;
  });
  qvx::HttpOptions options;
  options.total_timeout_ms = 200;
  std::string body;
  EXPECT_EQ(qvx::DownloadToMemory(server.Url("/slow"), body, nullptr, options), "The server took too long to answer.");
}

TEST(DownloaderIntegrationTest, FileDownloadAndUnreachableServer) {
  HttpTestServer server([](const HttpTestRequest&) { return Body("new release"); });
  tbx_test::TempFolder dir;
  const std::string file = (dir / "release.zip").string();
  tbx_test::WriteTestFile(file, "old");
  EXPECT_EQ(qvx::DownloadToFile(nullptr, server.Url("/r"), file, {}), "");
  EXPECT_EQ(tbx::test::ReadFileBytes(file), "new release");
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));

  // The folder does not exist and is not created by the download; the error names the full target
  // path.
  const std::string nowhere = (dir / "missing" / "release.zip").string();
  EXPECT_EQ(qvx::DownloadToFile(nullptr, server.Url("/r"), nowhere, {}), "Cannot write " + nowhere + ".");

  // A loopback port nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The assigned port has to be read before the socket is closed. The socket was bound but never
  // listened, so a later connection to that port is refused.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  std::string body;
  EXPECT_EQ(qvx::DownloadToMemory("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", body, nullptr, {}),
            "Could not reach the server. Check your internet connection and try again.");
}

}  // namespace
