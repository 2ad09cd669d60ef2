/*
 * Starts the lobby service as a child process on loopback and drives it over HTTP and WebSocket.
 * LobbyProcess spawns the program, reads the port from its first output line and later signals and
 * reaps it. WsClient gives a link one I/O thread, which files arriving messages in an inbox under
 * a mutex, while the test thread takes them out by predicate. Player puts an identity and sequence
 * numbers on top of a link, and MakeFriends and SeatPair script longer exchanges from its requests
 * and events. Connect must succeed before anything is sent, because sends are posted to the thread
 * it starts and block until they have run.
 */
#include "lobby_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

#include "online/protocol/identity.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// environment of the test.
extern char** environ;

namespace tbx::lobby::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string LobbyProgram() { return std::string(TBX_BINARY_DIR) + "/bin/tbx-lobby"; }

// ---------------------------------------------------------------------------------------------------------

LobbyProcess::LobbyProcess(std::vector<std::string> args) : LobbyProcess(std::move(args), {}) {}

// Blocks until the child has written one line or closed its stdout. A failed pipe or spawn leaves
// pid_ at -1, so callers check running() before they use the port.
LobbyProcess::LobbyProcess(std::vector<std::string> args, std::vector<std::string> prefix) {
  bool has_listen = false;
  for (const auto& a : args) has_listen |= a == "--listen";
  if (!has_listen) {
    args.insert(args.begin(), "127.0.0.1:0");
    args.insert(args.begin(), "--listen");
  }
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // log_path_ is copied only afterwards.
  char log_template[] = "/tmp/tbx-lobby-log-XXXXXX";
  int log_fd = mkstemp(log_template);
  log_path_ = log_template;
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> argv_text = prefix;
  argv_text.push_back(LobbyProgram());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, which must therefore not change or go away
  // before the spawn. The list ends with the null pointer that exec-style calls require.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe and stderr the log file, which keeps the announcement
  // line apart from the log.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] (the first word of prefix when there is one) has
  // to be a path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed before the loop below reads. While it stayed open, a
  // child that died without a line would never produce end of file and the read would hang.
  close(out[1]);
  close(log_fd);
  if (rc != 0) {
    close(out[0]);
    return;
  }
  pid_ = pid;
  // The first line is "listening on HOST:PORT".
  std::string line;
  // Reading single bytes stops exactly at the newline. The loop also ends when read returns 0
  // because the child has gone.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  first_line_ = line;
  auto colon = line.rfind(':');
  if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
    port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  // No port means the service did not come up. A child that has already exited stays a zombie
  // until Stop reaps it, so exit_status_ then holds its own exit code and not the kill.
  if (port_ == 0) Stop(SIGKILL);
}

// The log file goes away with the object, so Log() has to be read before that.
LobbyProcess::~LobbyProcess() {
  if (pid_ > 0) Stop(SIGTERM);
  if (!log_path_.empty()) unlink(log_path_.c_str());
}

// With WNOHANG, waitpid returns 0 only while the child still runs. running() differs: it stays
// true after an unexpected exit, until Stop clears pid_.
bool LobbyProcess::Alive() {
  if (pid_ <= 0) return false;
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

// Polls every 10 ms up to the limit. The result is the raw wait status, to be read with WIFEXITED
// and its relatives; without a child it is -1.
int LobbyProcess::Stop(int signal_number, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the blocking wait that follows does end. The caller gets -1,
      // while exit_status_ records the real end.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_status_ = status;
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Once the child is reaped the kernel may give its number to another process, so the pid is
  // forgotten and the destructor sends it no signal.
  pid_ = -1;
  exit_status_ = status;
  return status;
}

std::string LobbyProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  // An empty file sets failbit on s here, but str() still returns the empty text.
  s << in.rdbuf();
  return s.str();
}

bool LobbyProcess::LogShows(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The log is read again from the start on each round and searched before the clock is looked at,
  // so even a limit of zero gets one check.
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Json LobbyProcess::Admin(const Json& command) {
  HttpAnswer a = HttpPost(port_, "/admin", command.dump());
  // With exceptions off, text that is not JSON comes back as a discarded value. The HTTP status
  // then stands in as the code: a plain 404 page gives "http_404" and a failed connection
  // "http_0".
  Json j = Json::parse(a.body, nullptr, false);
  return j.is_discarded() ? Json{{"code", "http_" + std::to_string(a.status)}} : j;
}

namespace {
HttpAnswer HttpCall(uint16_t port, http::verb verb, const std::string& target, const std::string& body) {
  HttpAnswer answer;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(5s);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::user_agent, "VEVIV");
    if (verb == http::verb::post) {
      req.body() = body;
      // Sets Content-Length from the body; without it the server could not tell where the body
      // ends.
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    // Filled in only after the whole answer has been read, so an exception in any earlier step
    // leaves status 0 and an empty body.
    answer.status = static_cast<int>(res.result_int());
    answer.body = res.body();
  } catch (...) {
  }
  return answer;
}
}  // namespace

HttpAnswer HttpGet(uint16_t port, const std::string& target) { return HttpCall(port, http::verb::get, target, ""); }
HttpAnswer HttpPost(uint16_t port, const std::string& target, const std::string& body) {
  return HttpCall(port, http::verb::post, target, body);
}

int UpgradeStatus(uint16_t port) {
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(5s);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req(http::verb::get, "/", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::user_agent, "VEVIV");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(false);
    // Only the header is read: it carries the status, and after a 101 the connection switches to
    // WebSocket frames, with no HTTP body to wait for.
    http::read_header(stream, buffer, parser);
    return static_cast<int>(parser.get().result_int());
  } catch (...) {
    return 0;
  }
}

// ---------------------------------------------------------------------------------------------------------

struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  // Declared first so that it is destroyed last, after the stream and the work guard that refer to
  // it.
  asio::io_context ioc;
  // Built by Connect. Once the thread runs, the stream is touched only there, because a Beast
  // stream must not be used from two threads at once.
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::thread thread;
  // Guards inbox, pongs and ended; cv is notified whenever the I/O thread changes one of them.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Message> inbox;
  int pongs = 0;
  bool ended = false;
  // Keeps ioc.run() from returning when no read is pending, so that work posted by OnIo still runs
  // after the link has ended.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void Read() {
    // One read is outstanding at a time, and its handler holds a shared_ptr so that the Impl
    // outlives it. After an error no further read is started, so ended stays true.
    ws->async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      std::lock_guard lock(self->mutex);
      if (ec) {
        self->ended = true;
        self->cv.notify_all();
        return;
      }
      auto data = self->buffer.cdata();
      self->inbox.push_back({!self->ws->got_text(), std::string(static_cast<const char*>(data.data()), data.size())});
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      self->buffer.consume(self->buffer.size());
      self->cv.notify_all();
      // Posted and not called directly, so the next read starts after this handler has released
      // the lock.
      self->ioc.post([self] { self->Read(); });
    });
  }

  // Runs fn on the I/O thread and waits for it.
  template <class F>
  void OnIo(F fn) {
    // Capturing by reference works because this frame waits until fn has run. Calling OnIo from
    // the I/O thread itself would wait forever.
    std::promise<void> done;
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

WsClient::WsClient() : impl_(std::make_shared<Impl>()) {}

WsClient::~WsClient() {
  if (impl_->thread.joinable()) {
    // The aborted read completes and the I/O thread runs out of work; its handler held the Impl.
    Abort();
    // The guard is dropped only after Abort, which still needs the running thread. From then on
    // run() can return, and the join ends.
    impl_->work.reset();
    impl_->thread.join();
  }
}

// Works synchronously up to the handshake and starts the thread last. A joinable thread therefore
// means that the link was established, which is what Close, Abort and the destructor test.
bool WsClient::Connect(uint16_t port, int* status) {
  if (status) *status = 0;
  auto& s = *impl_;
  try {
    s.ws.emplace(s.ioc);
    auto& lowest = beast::get_lowest_layer(*s.ws);
    lowest.expires_after(5s);
    lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Clears the 5 s limit, which would otherwise carry over to the asynchronous reads of a quiet
    // link.
    lowest.expires_never();
    s.ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "VEVIV"); }));
    s.ws->read_message_max(8 * 1024 * 1024);
    // Runs on the I/O thread as part of a read, so pongs are counted only while one is pending. It
    // takes the Impl by reference because a shared_ptr stored in its own stream would keep the
    // Impl alive forever.
    s.ws->control_callback([&s](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(s.mutex);
      ++s.pongs;
      s.cv.notify_all();
    });
    websocket::response_type res;
    beast::error_code ec;
    s.ws->handshake(res, "127.0.0.1", "/", ec);
    if (ec) {
      // Beast does not hand back the refusing answer: ask once more by hand for its status.
      if (status) *status = UpgradeStatus(port);
      return false;
    }
    if (status) *status = 101;
  } catch (...) {
    return false;
  }
  // The guard and the first read are in place before the thread starts, so run() finds work at
  // once and nothing else touches the stream meanwhile.
  s.work.emplace(s.ioc.get_executor());
  s.Read();
  s.thread = std::thread([impl = impl_] { impl->ioc.run(); });
  return true;
}

bool WsClient::SendText(const std::string& text) {
  bool ok = false;
  impl_->OnIo([&] {
    beast::error_code ec;
    // Text or binary is a lasting setting of the stream, so each send sets it again.
    impl_->ws->text(true);
    impl_->ws->write(asio::buffer(text), ec);
    ok = !ec;
  });
  return ok;
}

bool WsClient::SendBinary(const std::vector<uint8_t>& bytes) {
  bool ok = false;
  impl_->OnIo([&] {
    beast::error_code ec;
    impl_->ws->binary(true);
    impl_->ws->write(asio::buffer(bytes), ec);
    ok = !ec;
  });
  return ok;
}

bool WsClient::SendPing() {
  bool ok = false;
  impl_->OnIo([&] {
    beast::error_code ec;
    impl_->ws->ping({}, ec);
    ok = !ec;
  });
  return ok;
}

bool WsClient::PongsSeen(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Counts all pongs since Connect, not since this call: after two answered pings, waiting for a
  // third takes a count of 3.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pongs >= count; });
}

void WsClient::Close() {
  if (!impl_->thread.joinable()) return;
  // Closing asynchronously leaves the I/O thread free to finish the pending read. That read fails
  // once the link is closed and sets ended; after 3 s the wait gives up silently.
  impl_->OnIo([&] { impl_->ws->async_close(websocket::close_code::normal, [](beast::error_code) {}); });
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, 3s, [&] { return impl_->ended; });
}

void WsClient::Abort() {
  if (!impl_->thread.joinable()) return;
  impl_->OnIo([&] {
    // Errors are ignored, so a socket that is already closed does no harm. The shutdown makes the
    // pending read fail, which sets ended.
    beast::error_code ec;
    beast::get_lowest_layer(*impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*impl_->ws).socket().close(ec);
  });
}

bool WsClient::closed() {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

std::optional<Message> WsClient::Take(const std::function<bool(const Message&)>& pred,
                                      std::chrono::milliseconds timeout) {
  // pred runs under this lock and must not call back into the client, as the mutex is not
  // recursive.
  std::unique_lock lock(impl_->mutex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Messages already refused are not tested again after a wake-up. The index holds only while no
  // other thread takes from this inbox. With A, B, C queued and only B matching, B is returned and
  // the next call starts at A again.
  size_t scanned = 0;
  for (;;) {
    for (; scanned < impl_->inbox.size(); ++scanned) {
      if (pred(impl_->inbox[scanned])) {
        Message m = std::move(impl_->inbox[scanned]);
        impl_->inbox.erase(impl_->inbox.begin() + static_cast<long>(scanned));
        return m;
      }
    }
    // Looked at after the scan, so messages that came before the end of the link can still be
    // taken.
    if (impl_->ended) return std::nullopt;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A message may arrive just as the deadline passes, so the new part of the inbox gets one
      // last look.
      for (; scanned < impl_->inbox.size(); ++scanned)
        if (pred(impl_->inbox[scanned])) {
          Message m = std::move(impl_->inbox[scanned]);
          impl_->inbox.erase(impl_->inbox.begin() + static_cast<long>(scanned));
          return m;
        }
      return std::nullopt;
    }
  }
}

std::optional<Json> WsClient::TakeJson(const std::function<bool(const Json&)>& pred,
                                       std::chrono::milliseconds timeout) {
  auto m = Take(
      [&](const Message& m) {
        // Binary messages and texts that are not JSON are refused here and so stay queued for
        // other calls.
        if (m.binary) return false;
        Json j = Json::parse(m.data, nullptr, false);
        return !j.is_discarded() && pred(j);
      },
      timeout);
  if (!m) return std::nullopt;
  return Json::parse(m->data);
}

std::optional<Json> WsClient::Event(const std::string& name, std::chrono::milliseconds timeout) {
  return TakeJson([&](const Json& j) { return j.is_object() && j.value("ev", "") == name; }, timeout);
}

std::optional<std::vector<uint8_t>> WsClient::Binary(std::chrono::milliseconds timeout) {
  auto m = Take([](const Message& m) { return m.binary; }, timeout);
  if (!m) return std::nullopt;
  return std::vector<uint8_t>(m->data.begin(), m->data.end());
}

bool WsClient::Sees(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds wait) {
  // Returns as soon as a match arrives and removes it from the inbox; only a false answer can take
  // the whole wait.
  return TakeJson(pred, wait).has_value();
}

std::vector<Message> WsClient::Drain() {
  std::lock_guard lock(impl_->mutex);
  std::vector<Message> out(impl_->inbox.begin(), impl_->inbox.end());
  impl_->inbox.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------------------

std::string RandomToken() {
  // Tests make players from several threads: one engine shared without a lock
  // handed two of them the same token, so that one signed the other out.
  static std::mutex mutex;
  // C++ makes the first initialisation of a static thread-safe, so only the draws below need the
  // lock.
  static std::mt19937_64 rng(std::random_device{}());
  static const char* hex = "0123456789abcdef";
  std::string token;
  std::lock_guard<std::mutex> lock(mutex);
  // Each draw gives its low four bits as one hex digit, which makes 64 digits or 256 bits.
  for (int i = 0; i < 64; ++i) token += hex[rng() & 15];
  return token;
}

Player::Player(std::string n, std::string t) : name(std::move(n)), token(t.empty() ? RandomToken() : std::move(t)) {
  // The code follows from the token alone, so two Players with the same token are one identity on
  // two links.
  code = online::FriendCodeFromToken(token);
}

bool Player::Connect(uint16_t port) { return link.Connect(port); }

Json HelloBody(const std::string& code, const std::string& token, const std::string& name, const Json& extra) {
  Json body = {{"proto", 1},
               {"game", "tumbo-racers-pc"},
               {"image", "tbx-usa-0123abcd"},
               {"build", 1},
               {"player", code},
               {"token", token},
               {"name", name},
               {"version", "0.1.0"},
               {"platform", "Linux"},
               {"presence", true},
               {"relay", true}};
  // Members of extra replace the defaults: {"presence": false} turns presence off and leaves the
  // rest as it is.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

Json Player::Hello(const Json& extra) { return Request("hello", HelloBody(code, token, name, extra)); }

Json Player::Request(const std::string& op, const Json& body, std::chrono::milliseconds timeout) {
  int64_t s = ++seq;
  Json message = {{"op", op}, {"seq", s}};
  // The body is merged last and would win over op and seq. It must not carry its own seq, since
  // the wait below looks for s.
  for (auto it = body.begin(); it != body.end(); ++it) message[it.key()] = it.value();
  if (!link.SendText(message.dump())) return Json{{"code", "send_failed"}};
  // Answers name the request in "re". Events that arrive in between stay in the inbox for later
  // Event calls.
  auto answer =
      link.TakeJson([&](const Json& j) { return j.is_object() && j.contains("re") && j["re"] == s; }, timeout);
  return answer ? *answer : Json{{"code", "no_answer"}};
}

std::vector<uint8_t> Frame(uint32_t session, uint32_t sequence, uint8_t seat, const std::vector<uint8_t>& payload) {
  // The header has 16 bytes: four fixed ones, session and sequence with the high byte first, seat,
  // a zero and the payload length. A payload of 300 bytes gives the length bytes 1 and 44; 65535
  // is the most that two bytes can hold.
  std::vector<uint8_t> f = {'T', 'B', 1, 1};
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(session >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(sequence >> shift));
  f.push_back(seat);
  f.push_back(0);
  f.push_back(static_cast<uint8_t>(payload.size() >> 8));
  f.push_back(static_cast<uint8_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Both players must have said hello. An ASSERT leaves only this function, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void MakeFriends(Player& a, Player& b) {
  Json added = a.Request("friends.add", {{"code", b.code}});
  ASSERT_EQ(added["code"], "ok") << added;
  ASSERT_EQ(added["state"], "requested");
  auto request = b.Event("friend.request");
  ASSERT_TRUE(request);
  ASSERT_EQ((*request)["player"], a.code);
  Json accepted = b.Request("friends.accept", {{"player", a.code}});
  ASSERT_EQ(accepted["code"], "ok") << accepted;
  // Takes the event out of both inboxes, so a later wait for friend.added does not find this one.
  ASSERT_TRUE(a.Event("friend.added"));
  ASSERT_TRUE(b.Event("friend.added"));
}

void SeatPair(uint16_t port, SeatedPair* pair) {
  pair->host = std::make_unique<Player>("Host");
  pair->guest = std::make_unique<Player>("Guest");
  ASSERT_TRUE(pair->host->Connect(port));
  ASSERT_TRUE(pair->guest->Connect(port));
  ASSERT_EQ(pair->host->Hello()["code"], "ok");
  ASSERT_EQ(pair->guest->Hello()["code"], "ok");
  ASSERT_NO_FATAL_FAILURE(MakeFriends(*pair->host, *pair->guest));
  Json hosted = pair->host->Request("room.host", {{"capacity", 4}, {"rules", {{"laps", 3}}}});
  ASSERT_EQ(hosted["code"], "ok") << hosted;
  pair->room = hosted["room"]["room"];
  pair->host_token = hosted["relay_token"];
  Json sent = pair->host->Request("invite.send", {{"player", pair->guest->code}});
  ASSERT_EQ(sent["code"], "ok") << sent;
  auto received = pair->guest->Event("invite.received");
  ASSERT_TRUE(received);
  // The invite's id comes from the event the guest received, so that event has to be awaited
  // first.
  Json accepted = pair->guest->Request("invite.accept", {{"invite", (*received)["invite"]["id"]}});
  ASSERT_EQ(accepted["code"], "ok") << accepted;
  pair->guest_seat = accepted["seat"];
  pair->guest_token = accepted["relay_token"];
  // Takes one update out of the host's inbox, so that a test waiting for its own change does not
  // start with this one.
  ASSERT_TRUE(pair->host->Event("room.updated"));
}

}  // namespace tbx::lobby::test
