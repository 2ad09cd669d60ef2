#pragma once
// The server's shared state and its sessions: an HTTP session per accepted connection (health, test
// control, the upgrade) and a WebSocket session per link. Included by server.cpp only.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lobby/link_budget.h"
#include "lobby/lobby.h"
#include "lobby/server.h"
#include "lobby/wire_stream.h"

namespace tbx::lobby {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection that has not upgraded yet and can be ended to make room for a new one.
class PendingConnection {
 public:
  virtual ~PendingConnection() = default;
  virtual void Evict() = 0;  // any thread
};

// Every accepted TCP connection, from accept until its socket is gone: counted per address and in all,
// with the ones that have not upgraded yet in order of arrival. Its own lock is never held while the
// server's is taken, nor while a session is let go.
struct ConnectionBook {
  struct Entry {
    std::weak_ptr<PendingConnection> connection;
    bool evicted = false;
  };
  std::mutex mutex;
  std::unordered_map<std::string, int> per_address;
  size_t open = 0;
  size_t evicting = 0;       // evicted, still open
  std::list<Entry> pending;  // oldest first; each entry is removed by its own slot

  // The oldest connection still waiting for its first request, marked as evicted; null when none.
  std::shared_ptr<PendingConnection> TakeOldestPending() {
    for (auto& entry : pending) {
      if (entry.evicted) continue;
      auto connection = entry.connection.lock();
      if (!connection) continue;
      entry.evicted = true;
      ++evicting;
      return connection;
    }
    return nullptr;
  }
};

// One connection's place in the book, given back when its last owner lets it go.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionBook> book, std::string address,
                 std::list<ConnectionBook::Entry>::iterator entry)
      : book_(std::move(book)), address_(std::move(address)), entry_(entry), pending_(true) {}
  ~ConnectionSlot() {
    std::lock_guard lock(book_->mutex);
    if (pending_ && entry_->evicted) --book_->evicting;
    Upgraded(lock);
    if (--book_->per_address[address_] <= 0) book_->per_address.erase(address_);
    --book_->open;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  void Upgraded() {
    std::lock_guard lock(book_->mutex);
    Upgraded(lock);
  }

 private:
  void Upgraded(const std::lock_guard<std::mutex>&) {
    if (!pending_) return;
    if (entry_->evicted) --book_->evicting;
    book_->pending.erase(entry_);
    pending_ = false;
  }
  std::shared_ptr<ConnectionBook> book_;
  std::string address_;
  std::list<ConnectionBook::Entry>::iterator entry_;
  bool pending_;
};

// Writes the service's log lines to stderr on a thread of its own, so that a slow reader of stderr
// never holds up the thread that logs. Past kMaxPendingBytes lines are dropped and counted.
class LogWriter {
 public:
  LogWriter();
  ~LogWriter();  // writes what is left
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  void Write(const std::string& line);  // any thread; stamps the line now

 private:
  static constexpr size_t kMaxPendingBytes = 8 << 20;
  void Run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  uint64_t dropped_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// What a new link takes from the lobby's options when it is admitted.
struct LinkSettings {
  Limits limits;
  int64_t handshake_ms = 0;
  bool transcript = false;
};

// Each I/O thread runs an io_context of its own; a link stays on the one it was accepted onto, so its
// socket and WebSocket are only ever touched by that thread. The first context also runs the acceptor.
// The Lobby lives on a thread of its own (`lobby_ioc`): the I/O threads read and parse each text and post
// it there, and the lobby answers through the links' writers. Everything below `lobby_ioc` is touched by
// the lobby thread only, the timers and the signals included; the I/O threads take no lock for a text.
struct Server::Impl {
  LogWriter log;  // first made, last gone
  Options options;
  Storage* storage;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  asio::io_context& ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::ssl::context> tls;
  size_t next_context = 0;
  size_t connection_capacity = 0;  // open connections of every kind, within the process's files
  std::shared_ptr<ConnectionBook> book = std::make_shared<ConnectionBook>();
  std::shared_ptr<std::atomic<int64_t>> queued_bytes = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<bool> stopping{false};
  // What the acceptor reads of the lobby's options, kept up to date by the lobby thread.
  std::atomic<int> admit_per_address{0};
  std::atomic<int64_t> first_request_ms{0};

  asio::io_context lobby_ioc{1};
  asio::steady_timer tick{lobby_ioc};
  asio::signal_set signals{lobby_ioc, SIGTERM, SIGINT};
  std::unique_ptr<Lobby> lobby;
  // The lobby's reads and writes of players and friends; stopped at the end of Run, before the storage
  // closes, with everything queued run and committed.
  std::unique_ptr<StorageThread> storage_thread;
  std::unordered_map<std::string, int> per_address;  // WebSocket links
  int open_links = 0;
  std::unordered_set<LinkSink*> sessions;  // open WebSocket sessions, for shutdown and the byte ceiling

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<asio::io_context>> list;
    for (int i = 0; i < std::max(count, 1); ++i) list.push_back(std::make_unique<asio::io_context>(1));
    return list;
  }

  Impl(Options o, Storage* s)
      : options(std::move(o)), storage(s), contexts(MakeContexts(options.io_threads)), ioc(*contexts.front()) {}

  void Accept();
  void Admit(tcp::socket socket);
  void Tick();
  void WalkLinks(size_t cursor);
  bool walking_links = false;
  void EndSlowestLinks();
  void Shutdown();
  void WaitForLinks(std::chrono::steady_clock::time_point deadline);
  void OptionsChanged();  // after test control

  // Runs `step` on the lobby thread.
  template <class Step>
  void OnLobby(Step&& step) {
    asio::post(lobby_ioc, std::forward<Step>(step));
  }
};

// What the server asks of a WebSocket session whatever its stream.
class LinkSession : public LinkSink {
 public:
  virtual void CloseGoingAway() = 0;  // any thread
  virtual size_t Queued() = 0;        // any thread
};

template <class Stream>
class WsSession final : public LinkSession, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Server::Impl& server, Stream&& stream, std::string address, std::unique_ptr<ConnectionSlot> slot)
      : server_(server), ws_(std::move(stream)), address_(std::move(address)), slot_(std::move(slot)) {}

  // Gives back this link's place in the per-address and total counts; once. On the lobby thread.
  void Release() {
    if (released_) return;
    released_ = true;
    if (--server_.per_address[address_] <= 0) server_.per_address.erase(address_);
    --server_.open_links;
  }

  // On the link's own thread, with what the lobby thread admitted it with.
  void Start(http::request<http::string_body> request, const LinkSettings& settings) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::milliseconds(std::min<int64_t>(settings.handshake_ms, 5000));
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(settings.limits.max_message);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tbx-lobby"); }));
    wire().SetOwner(this->weak_from_this());
    wire().SetQueueLimit(settings.limits.max_text_queue, server_.queued_bytes);
    max_message_ = settings.limits.max_message;
    max_text_queue_ = settings.limits.max_text_queue;
    max_binary_queue_ = settings.limits.max_binary_queue;
    transcript_ = settings.transcript;
    budget_ = LinkBudget(settings.limits, SteadyMs());
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(request, [self = this->shared_from_this()](error_code ec) { self->OnAccept(ec); });
  }

  // From the lobby, on the lobby thread.
  void SendText(std::string text) override {
    auto result = wire().AppendData(1, text.data(), text.size(), max_text_queue_);
    if (result == Wire::Append::full) {
      server_.lobby->Log("link " + std::to_string(link_id_) + " does not read its messages, dropped");
      Close();
    }
  }

  // Relay frames come from another link's reader, whose read then holds the write back. A link that is
  // already closing drops the frame without calling it an overload: its room is rerouted a moment later,
  // and the sender did nothing wrong.
  bool SendBinary(const uint8_t* data, size_t size) override {
    return wire().AppendData(2, data, size, max_binary_queue_, DeferredKicks::Current()) != Wire::Append::full;
  }

  void Close() override {
    if (closing_.exchange(true)) return;
    wire().DropPending();
    // A hard close: the link is ended at once, as a lost connection would be.
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  void CloseGoingAway() override {
    if (closing_.exchange(true)) return;
    wire().DropPending();
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
      // A timer of its own ends a link whose close handshake does not finish: the stream's own timer
      // cannot be set while a read and a write are pending on it.
      self->close_timer_ = std::make_unique<asio::steady_timer>(self->ws_.get_executor());
      self->close_timer_->expires_after(std::chrono::seconds(2));
      self->close_timer_->async_wait([self](error_code ec) {
        if (!ec) self->CloseSocket();
      });
      self->ws_.async_close(websocket::close_code::going_away, [self](error_code) {
        self->close_timer_->cancel();
        self->CloseSocket();
      });
    });
  }

  size_t Queued() override { return wire().Queued(); }

 private:
  using Wire = WireStream<Stream>;
  Wire& wire() { return ws_.next_layer(); }

  // On the link's own thread.
  void CloseSocket() {
    if (read_timer_) read_timer_->cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  // The link is made here, so that its relay frames can be routed from the first; the lobby takes it
  // over before any text of it, since everything this thread posts runs in order.
  void OnAccept(error_code ec) {
    if (ec || server_.stopping) {
      server_.OnLobby([self = this->shared_from_this()] { self->Release(); });
      return;
    }
    wire().OpenForFrames();
    auto owned = std::make_shared<std::unique_ptr<Link>>(server_.lobby->NewLink(this, address_));
    link_ = owned->get();
    link_id_ = link_->id;
    server_.OnLobby([self = this->shared_from_this(), owned] {
      Server::Impl& server = self->server_;
      server.lobby->Adopt(std::move(*owned));
      server.sessions.insert(self.get());
      if (server.stopping) self->CloseGoingAway();  // the shutdown's walk over the sessions came first
    });
    Read();
  }

  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (!link_) return wire().deferred().Flush();
    if (ec) {
      wire().deferred().Flush();
      const char* why = nullptr;
      std::string protocol_error;
      if (wire().Overflowed())
        why = "does not read its messages, dropped";
      else if (ec == websocket::error::message_too_big)
        protocol_error = "message too big";
      else if (ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
               ec != websocket::error::closed)
        protocol_error = ec.message();
      Finish([why, protocol_error](Server::Impl& server, Link* link) {
        if (why)
          server.lobby->Log("link " + std::to_string(link->id) + " " + why);
        else if (!protocol_error.empty())
          server.lobby->OnProtocolError(link, protocol_error);
      });
      return;
    }
    auto data = buffer_.cdata();
    Link* link = link_;
    if (ws_.got_text()) {
      // Charged and read here: a flood of large or broken texts costs the lobby thread nothing.
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      auto charge = budget_.Take(SteadyMs(), text.size());
      Lobby::Text read = charge == LinkBudget::Charge::no_bytes ? Lobby::UnreadText(text.size())
                                                                : Lobby::ReadText(text, max_message_, transcript_);
      bool within_budget = charge == LinkBudget::Charge::ok;
      server_.OnLobby([self = this->shared_from_this(), link, read = std::move(read), within_budget]() mutable {
        // A text of a link the lobby has ended meanwhile is dropped.
        if (link->closing || self->closing_) return;
        self->server_.lobby->OnText(link, std::move(read), within_budget);
      });
    } else if (transcript_) {
      std::vector<uint8_t> frame(static_cast<const uint8_t*>(data.data()),
                                 static_cast<const uint8_t*>(data.data()) + data.size());
      server_.OnLobby([self = this->shared_from_this(), link, frame = std::move(frame)] {
        if (link->closing || self->closing_) return;
        self->server_.lobby->OnBinary(link, frame.data(), frame.size());
      });
    } else {
      DeferredKicks::Reading reading(wire().deferred());
      auto relayed = server_.lobby->Relay(link, static_cast<const uint8_t*>(data.data()), data.size());
      if (relayed == Lobby::Relayed::overloaded || relayed == Lobby::Relayed::too_many_refused) {
        // A frame goes out by the relay's routes alone; only telling or ending the sender is the lobby's.
        server_.OnLobby(
            [self = this->shared_from_this(), link, relayed] { self->server_.lobby->AfterRelay(link, relayed); });
      }
    }
    if (closing_) {
      wire().deferred().Flush();
      Finish(nullptr);
      return;
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();  // one large message must not pin memory
    if (int64_t pause = budget_.PauseMs(max_message_); pause > 0) {
      wire().deferred().Flush();
      if (!read_timer_) read_timer_ = std::make_unique<asio::steady_timer>(ws_.get_executor());
      read_timer_->expires_after(std::chrono::milliseconds(pause));
      // Read again even when the wait was cut short: on a closed link the read fails and ends it.
      read_timer_->async_wait([self = this->shared_from_this()](error_code) { self->Read(); });
      return;
    }
    Read();
  }

  // On the link's own thread: its last post to the lobby, which first runs `last` (may be null) and then
  // lets the link go. The session lives until then, so that the lobby's routes never hold a freed sink.
  template <class Last>
  void Finish(Last last) {
    if (!link_) return;
    Link* link = link_;
    link_ = nullptr;
    if (!closing_) Close();
    server_.OnLobby([self = this->shared_from_this(), link, last] {
      Server::Impl& server = self->server_;
      if constexpr (!std::is_same_v<Last, std::nullptr_t>) {
        last(server, link);
      } else {
        (void)last;  // nothing to run first
      }
      server.sessions.erase(self.get());
      server.lobby->OnClosed(link);
      self->Release();
    });
  }

  Server::Impl& server_;
  websocket::stream<Wire> ws_;
  std::string address_;
  std::unique_ptr<ConnectionSlot> slot_;
  // Made when first needed: most links never use them.
  std::unique_ptr<asio::steady_timer> close_timer_;
  std::unique_ptr<asio::steady_timer> read_timer_;  // a link past its text budget is read again when it fits
  beast::flat_buffer buffer_;
  LinkBudget budget_;  // this link's thread only
  size_t max_message_ = 0, max_text_queue_ = 0, max_binary_queue_ = 0;
  bool transcript_ = false;
  Link* link_ = nullptr;  // this link's I/O thread only; the lobby owns the Link from its Adopt
  uint64_t link_id_ = 0;
  std::atomic<bool> closing_{false};
  bool released_ = false;  // the lobby thread only
};

template <class Stream>
class HttpSession : public PendingConnection, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server::Impl& server, Stream&& stream, std::string address, std::unique_ptr<ConnectionSlot> slot)
      : server_(server), stream_(std::move(stream)), address_(std::move(address)), slot_(std::move(slot)) {}

  // The first request, TLS handshake included, must come in soon: an idle connection holds a file.
  void Start(int64_t first_request_ms) {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(first_request_ms));
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (!ec) self->Read();
      });
    } else {
      Read();
    }
  }

  void Evict() override {
    asio::post(beast::get_lowest_layer(stream_).get_executor(), [self = this->shared_from_this()] {
      if (self->upgraded_) return;
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  void Read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(64 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(error_code ec) {
    if (ec) return;
    auto request = parser_->release();
    if (websocket::is_upgrade(request)) {
      Upgrade(std::move(request));
      return;
    }
    std::string target(request.target());
    if (request.method() == http::verb::get && (target == "/health" || target.rfind("/health?", 0) == 0)) {
      Respond(http::status::ok, R"({"service":"tbx-lobby","protocol":1})");
    } else if (target == "/admin" && request.method() == http::verb::post) {
      Admin(request.body());
    } else {
      Respond(http::status::not_found, R"({"error":"not_found"})");
    }
  }

  void Admin(const std::string& body) {
    bool allowed = server_.options.test_admin && IsLoopbackHost(address_);
    if (!allowed) {
      Respond(http::status::not_found, R"({"error":"not_found"})");
      return;
    }
    Json command = Json::parse(body, nullptr, false);
    if (!command.is_object()) return Respond(http::status::ok, R"({"code":"bad_request"})");
    server_.OnLobby([self = this->shared_from_this(), command = std::move(command)] {
      Server::Impl& server = self->server_;
      server.lobby->Admin(command, [self](Json answer) {
        self->server_.OptionsChanged();
        std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
        asio::post(beast::get_lowest_layer(self->stream_).get_executor(),
                   [self, text = std::move(text)]() mutable { self->Respond(http::status::ok, std::move(text)); });
      });
    });
  }

  // The lobby thread decides, with the counts and switches it keeps; the link starts on this thread.
  void Upgrade(http::request<http::string_body> request) {
    auto shared = std::make_shared<http::request<http::string_body>>(std::move(request));
    server_.OnLobby([self = this->shared_from_this(), shared] {
      Server::Impl& server = self->server_;
      auto answer = [&](http::status status, const char* body) {
        asio::post(beast::get_lowest_layer(self->stream_).get_executor(),
                   [self, status, body] { self->Respond(status, body); });
      };
      const Options& o = server.lobby->options();
      if (server.stopping) return answer(http::status::service_unavailable, R"({"error":"stopping"})");
      if (int status = server.lobby->RefuseUpgradeStatus()) {
        return answer(static_cast<http::status>(status), R"({"error":"refused"})");
      }
      auto at = server.per_address.find(self->address_);  // looked up, not inserted: a refusal leaves no entry
      if (at != server.per_address.end() && at->second >= o.limits.links_per_address) {
        return answer(http::status::too_many_requests, R"({"error":"too_many_connections"})");
      }
      if (server.open_links >= o.limits.max_links) {
        return answer(http::status::service_unavailable, R"({"error":"full"})");
      }
      ++server.per_address[self->address_];
      ++server.open_links;
      LinkSettings settings{o.limits, o.timers.handshake_ms, o.test_admin};
      asio::post(beast::get_lowest_layer(self->stream_).get_executor(),
                 [self, shared, settings] { self->Upgraded(std::move(*shared), settings); });
    });
  }

  void Upgraded(http::request<http::string_body> request, const LinkSettings& settings) {
    upgraded_ = true;
    slot_->Upgraded();
    beast::get_lowest_layer(stream_).expires_never();
    auto session = std::make_shared<WsSession<Stream>>(server_, std::move(stream_), address_, std::move(slot_));
    session->Start(std::move(request), settings);
  }

  void Respond(http::status status, std::string body) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::server, "tbx-lobby");
    response->set(http::field::content_type, "application/json");
    response->keep_alive(false);
    response->body() = std::move(body);
    response->prepare_payload();
    http::async_write(stream_, *response, [self = this->shared_from_this(), response](error_code, size_t) {
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  Server::Impl& server_;
  Stream stream_;
  std::string address_;
  std::unique_ptr<ConnectionSlot> slot_;
  bool upgraded_ = false;  // this session's thread only
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace tbx::lobby
