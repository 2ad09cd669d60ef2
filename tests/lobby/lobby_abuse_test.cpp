// tbx-lobby against clients that take more than their share: links that never read or never sign in,
// floods of bad texts, piles of friend requests, idle connections up to the file limit, a full disk.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lobby_harness.h"
#include "tests/lobby/database_file.h"

namespace tbx::lobby::test {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A TCP connection to the service from the given loopback address (host order); -1 on failure.
int TcpFrom(uint32_t source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7F000001u);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A WebSocket upgraded by hand, so that the test decides what is read: the fd, or -1.
int RawLink(uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7F000001u);
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nUser-Agent: VEVIV\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  // Exactly the answer's header, byte by byte: nothing after it is read.
  std::string answer;
  char c;
  while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One masked client frame.
std::string ClientFrame(uint8_t opcode, const std::string& payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((uint64_t(n) >> shift) & 0xFF);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(mask, 4);
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ mask[i & 3]);
  return out;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Answer times of one request, sent again and again by a signed-in player while `busy` holds.
struct Bystander {
  std::vector<double> ms;
  bool all_ok = true;
  void Measure(Player& p, const std::function<bool()>& busy) {
    while (busy()) {
      auto start = std::chrono::steady_clock::now();
      Json answer = p.Request("friends.list", Json::object(), 5s);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      all_ok &= answer["code"] == "ok";
      std::this_thread::sleep_for(25ms);  // within the link's 50 requests a second
    }
  }
  double Median() {
    if (ms.empty()) return 1e9;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

TEST(LobbyAbuseIntegrationTest, LinksThatDoNotSignInOrKeepSendingBadTextsEnd) {
  LobbyProcess lobby({"--db", ":memory:", "--test-admin", "--sign-in-timeout", "0.5"});
  ASSERT_TRUE(lobby.running());
  Player player("Stays");
  ASSERT_TRUE(player.Connect(lobby.port()));
  ASSERT_EQ(player.Hello()["code"], "ok");
  WsClient silent;
  ASSERT_TRUE(silent.Connect(lobby.port()));
  EXPECT_FALSE(silent.Take([](const Message&) { return false; }, 3s));
  EXPECT_TRUE(silent.closed()) << "no hello within the sign-in time-out";
  EXPECT_EQ(player.Request("friends.list")["code"], "ok");

  // A broken hello is transcribed by its size only: its token never reaches the transcript.
  std::string broken = R"({"op":"hello","seq":3,"token":")" + player.token + R"(",)";
  ASSERT_TRUE(player.link.SendText(broken));
  ASSERT_TRUE(player.link.SendText("ping"));
  ASSERT_TRUE(player.link.Take([](const Message& m) { return m.data == "pong"; }));
  std::string transcript = lobby.Admin({{"cmd", "transcript"}, {"player", player.code}}).dump();
  EXPECT_EQ(transcript.find(player.token), std::string::npos);
  EXPECT_NE(transcript.find("<malformed, " + std::to_string(broken.size()) + " bytes>"), std::string::npos);

  // A signed-in link that keeps sending texts that are not messages is ended too.
  for (int i = 0; i < 40 && !player.link.closed(); ++i) {
    player.link.SendText(i % 2 ? "{not json" : R"({"op":"friends.list"})");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(player.link.Take([](const Message& m) { return m.data == "never"; }, 2s));
  EXPECT_TRUE(player.link.closed());
  EXPECT_TRUE(lobby.LogShows("keeps sending bad messages, dropped")) << lobby.Log();
}

TEST(LobbyAbuseIntegrationTest, IncomingFriendRequestsAreCappedAndTheAnswerIsBounded) {
  LobbyProcess lobby({"--db", ":memory:", "--hello-rate", "1000000", "--hello-burst", "1000000"});
  ASSERT_TRUE(lobby.running());
  Player victim("Victim");
  ASSERT_TRUE(victim.Connect(lobby.port()));
  ASSERT_EQ(victim.Hello()["code"], "ok");
  // 3,000 fresh identities ask, eight at a time.
  constexpr int kSenders = 3000, kThreads = 8;
  std::atomic<int> requested{0}, limited{0}, other{0}, next{0};
  std::atomic<int> first_limited{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < kSenders;) {
        Player sender("S" + std::to_string(i));
        if (!sender.Connect(lobby.port()) || sender.Hello()["code"] != "ok") {
          ++other;
          continue;
        }
        Json answer = sender.Request("friends.add", {{"code", victim.code}});
        if (answer.value("state", "") == "requested") {
          ++requested;
        } else if (answer["code"] == "limit") {
          if (limited++ == 0) first_limited = requested.load();
        } else {
          ++other;
        }
        sender.link.Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(requested, 200);
  EXPECT_EQ(limited, kSenders - 200);
  EXPECT_GE(first_limited, 200 - kThreads) << "the 201st open request is answered limit";
  auto start = std::chrono::steady_clock::now();
  Json list = victim.Request("friends.requests");
  ASSERT_EQ(list["code"], "ok") << "the answer arrives and the link stays";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_EQ(list["incoming"].size(), 200u);
  EXPECT_TRUE(list["incoming"][0]["name"].get<std::string>().rfind("S", 0) == 0);
  EXPECT_FALSE(victim.link.closed());
}

// Eight throwaway players ask one player to be friends and withdraw, over and over, some 188 requests a
// second in all. The victim's program answers each friend.request event with two refreshes beside its own
// requests: it hears of few enough of them that every one of its requests is answered.
TEST(LobbyAbuseTimingTest, FriendRequestFloodLeavesTheTargetItsOwnBudget) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  Player victim("Victim");
  ASSERT_TRUE(victim.Connect(lobby.port()));
  ASSERT_EQ(victim.Hello()["code"], "ok");
  constexpr int kSenders = 8;
  constexpr auto kPair = 85ms;  // one request and its withdrawal per sender: 2 × 8 / 85 ms, about 188 a second
  std::atomic<bool> done{false};
  std::atomic<int> flood{0}, flood_failed{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      Player sender("Sender" + std::to_string(i));
      if (!sender.Connect(lobby.port()) || sender.Hello()["code"] != "ok") {
        ++flood_failed;
        return;
      }
      for (auto next = std::chrono::steady_clock::now(); !done; next += kPair) {
        std::this_thread::sleep_until(next);
        bool ok = sender.Request("friends.add", {{"code", victim.code}})["state"] == "requested" &&
                  sender.Request("friends.decline", {{"player", victim.code}})["code"] == "ok";
        if (ok)
          flood += 2;
        else
          ++flood_failed;
      }
    });
  }
  int events = 0, answered = 0;
  std::vector<std::string> refused;
  auto ask = [&](const char* op) {
    Json answer = victim.Request(op);
    if (answer["code"] == "ok")
      ++answered;
    else
      refused.push_back(std::string(op) + ": " + answer.dump());
  };
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 5s) {
    int heard = 0;
    for (const Message& m : victim.link.Drain()) {
      Json j = Json::parse(m.data, nullptr, false);
      heard += j.is_object() && j.value("ev", "") == "friend.request";
    }
    events += heard;
    for (int i = 0; i < heard; ++i) {
      ask("friends.requests");
      ask("friends.list");
    }
    ask("friends.list");  // its own, ten a second
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(flood_failed, 0);
  EXPECT_GT(flood, 600) << "the flood went out";
  EXPECT_LE(events, 20);
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << answered + refused.size() << ", first: " << refused[0];
  EXPECT_FALSE(victim.link.closed());
}

TEST(LobbyAbuseIntegrationTest, WithTheDiskFullNothingIsClaimed) {
  std::string dir = "/tmp/tbx-lobby-full-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // A small tmpfs in a mount namespace of the service's own: full when the test fills it.
  std::string script = "mount -t tmpfs -o size=1m tmpfs '" + dir + "' && exec \"$0\" \"$@\"";
  int probe = std::system(("/usr/bin/unshare -Urm sh -c \"mount -t tmpfs tmpfs '" + dir + "'\" 2>/dev/null").c_str());
  if (probe != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no mount namespace of the test's own here (unshare -Urm failed)";
  }
  {
    LobbyProcess lobby({"--db", dir + "/lobby.sqlite"}, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script});
    ASSERT_TRUE(lobby.running()) << lobby.Log();
    Player a("Asker"), b("Target"), c("Third");
    ASSERT_TRUE(a.Connect(lobby.port()));
    ASSERT_TRUE(b.Connect(lobby.port()));
    ASSERT_TRUE(c.Connect(lobby.port()));
    ASSERT_EQ(a.Hello()["code"], "ok");
    ASSERT_EQ(b.Hello()["code"], "ok");
    ASSERT_EQ(c.Hello()["code"], "ok");
    ASSERT_EQ(a.Request("friends.add", {{"code", b.code}})["state"], "requested");
    ASSERT_TRUE(b.Event("friend.request"));

    // The log emptied first: the service copies it into the file after 100 ms without writes, and SQLite
    // then writes the next transaction over the copied frames, which needs no room; on a loaded machine
    // that copy came before the accept below, which then succeeded on the full disk.
    ASSERT_TRUE(EmptyLog(lobby.pid(), dir + "/lobby.sqlite"));
    // Fill the service's tmpfs through its own view of the file system.
    std::string fill = "/proc/" + std::to_string(lobby.pid()) + "/root" + dir + "/fill";
    {
      std::ofstream out(fill, std::ios::binary);
      ASSERT_TRUE(out.good()) << fill;
      std::string block(64 * 1024, 'x');
      for (int i = 0; i < 64 && out.good(); ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
    }

    EXPECT_EQ(b.Request("friends.accept", {{"player", a.code}})["code"], "busy");
    EXPECT_FALSE(a.link.Sees([](const Json& j) { return j.value("ev", "") == "friend.added"; }, 500ms));
    EXPECT_EQ(c.Request("friends.add", {{"code", a.code}})["code"], "busy");
    EXPECT_FALSE(a.link.Sees([](const Json& j) { return j.value("ev", "") == "friend.request"; }, 500ms));
    Player fresh("Fresh");
    ASSERT_TRUE(fresh.Connect(lobby.port()));
    EXPECT_EQ(fresh.Hello()["code"], "busy");
    EXPECT_TRUE(lobby.LogShows("storage failed op=friends.accept")) << lobby.Log();

    // Room again: what was refused can be done, and the request is still there to accept.
    std::filesystem::remove(fill);
    EXPECT_EQ(b.Request("friends.accept", {{"player", a.code}})["code"], "ok");
    EXPECT_TRUE(a.Event("friend.added"));
    Player again("Fresh", fresh.token);
    ASSERT_TRUE(again.Connect(lobby.port()));
    EXPECT_EQ(again.Hello()["code"], "ok");
  }
  std::filesystem::remove_all(dir);
}

// Four links that never sign in flood pings and read nothing: each is ended at its limit of bytes
// waiting, the service's memory stays bounded, and a signed-in player is served throughout.
TEST(LobbyAbuseTimingTest, PingFloodsFromLinksThatNeverReadEndAtTheirLimit) {
  LobbyProcess lobby({"--db", ":memory:", "--sign-in-timeout", "60"});
  ASSERT_TRUE(lobby.running());
  Player bystander("Bystander");
  ASSERT_TRUE(bystander.Connect(lobby.port()));
  ASSERT_EQ(bystander.Hello()["code"], "ok");
  std::this_thread::sleep_for(200ms);
  long rss_start = RssKiB(lobby.pid());
  ASSERT_GT(rss_start, 0);

  std::atomic<bool> done{false};
  std::atomic<long> rss_peak{rss_start};
  std::atomic<int> ended{0};
  std::vector<std::thread> flooders;
  const std::string ping = ClientFrame(0x9, std::string(125, 'p'));
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += ping;
  for (int i = 0; i < 4; ++i) {
    flooders.emplace_back([&] {
      int fd = RawLink(lobby.port(), 4096);
      if (fd < 0) return;
      timeval tv{0, 200 * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      int64_t until = NowMs() + 10'000;
      bool alive = true;
      while (alive && NowMs() < until) {
        ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) alive = false;
      }
      if (!alive) ++ended;
      ::close(fd);
    });
  }
  std::thread watch([&] {
    while (!done) {
      rss_peak = std::max(rss_peak.load(), RssKiB(lobby.pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  Bystander measured;
  int64_t until = NowMs() + 10'500;
  measured.Measure(bystander, [&] { return ended < 4 && NowMs() < until; });
  for (auto& t : flooders) t.join();
  done = true;
  watch.join();
  EXPECT_EQ(ended, 4) << "every flooding link is ended";
  EXPECT_LT(rss_peak - rss_start, 100 * 1024) << "KiB above the start";
  EXPECT_TRUE(measured.all_ok);
  EXPECT_LT(measured.Median(), 10.0);
  EXPECT_TRUE(lobby.Alive());
  EXPECT_TRUE(lobby.LogShows("does not read its messages, dropped")) << lobby.Log();
}

// Sixteen links of one address send 64 KiB texts that are not JSON as fast as they can, reconnecting
// whenever they are ended: another player's answers stay quick.
TEST(LobbyAbuseTimingTest, FloodOfLargeMalformedTextsCostsOthersNothing) {
  LobbyProcess lobby({"--db", ":memory:", "--sign-in-timeout", "60", "--links-per-address", "17"});
  ASSERT_TRUE(lobby.running());
  Player bystander("Bystander");
  ASSERT_TRUE(bystander.Connect(lobby.port()));
  ASSERT_EQ(bystander.Hello()["code"], "ok");
  const std::string frame = ClientFrame(0x1, std::string(64 * 1024 - 16, '{'));
  std::atomic<bool> done{false};
  std::atomic<long long> sent{0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 16; ++i) {
    flooders.emplace_back([&] {
      while (!done) {
        int fd = RawLink(lobby.port());
        if (fd < 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        timeval tv{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        while (!done) {
          ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
          if (n > 0) sent += n;
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        }
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  Bystander measured;
  int64_t until = NowMs() + 4000;
  measured.Measure(bystander, [&] { return NowMs() < until; });
  done = true;
  for (auto& t : flooders) t.join();
  EXPECT_GT(sent.load(), 16LL * 64 * 1024) << "the flood went out";
  EXPECT_TRUE(measured.all_ok);
  EXPECT_LT(measured.Median(), 5.0) << measured.ms.size() << " answers";
  EXPECT_TRUE(lobby.Alive());
}

// Idle TCP connections from many loopback addresses up to the service's file limit: a real player still
// signs in at once, and the health check answers.
TEST(LobbyAbuseTimingTest, IdleConnectionsUpToTheFileLimitLeaveRoomForAPlayer) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  constexpr rlim_t kServiceFiles = 1024;
  constexpr int kAddresses = 64, kPerAddress = 18;  // 1,152 connections: more than the service's files
  if (mine.rlim_max < kAddresses * kPerAddress + 256) GTEST_SKIP() << "the file limit is too low for this test";
  // The service inherits a lower limit; the test keeps its own.
  rlimit low = mine;
  low.rlim_cur = kServiceFiles;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  LobbyProcess lobby({"--db", ":memory:"});
  rlimit raised = mine;
  raised.rlim_cur = std::max<rlim_t>(mine.rlim_cur, kAddresses * kPerAddress + 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(lobby.running());

  std::vector<int> idle;
  for (int a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kPerAddress; ++i)
      if (int fd = TcpFrom(0x7F000002u + static_cast<uint32_t>(a), lobby.port()); fd >= 0) idle.push_back(fd);
  EXPECT_GE(idle.size(), kServiceFiles);
  auto start = std::chrono::steady_clock::now();
  Player player("RealPlayer");
  bool connected = player.Connect(lobby.port());
  Json hello = connected ? player.Hello(Json::object()) : Json::object();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(connected);
  EXPECT_EQ(hello.value("code", ""), "ok");
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(HttpGet(lobby.port(), "/health").status, 200);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(player.Request("friends.list")["code"], "ok");
  EXPECT_TRUE(lobby.Alive());
  setrlimit(RLIMIT_NOFILE, &mine);
}

}  // namespace
}  // namespace tbx::lobby::test
