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
#include <list>
#include <mutex>
#include <optional>
#include <string>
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
  ConnectionSlot(std::shared_ptr<ConnectionBook> book, std::string address, std::list<ConnectionBook::Entry>::iterator entry)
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

// Each I/O thread runs an io_context of its own; a link stays on the one it was accepted onto, so its
// socket and WebSocket are only ever touched by that thread. The first context also runs the acceptor,
// the timers and the signals. The lobby state and the counts below are shared under `mutex`.
struct Server::Impl {
  Options options;
  Storage* storage;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  asio::io_context& ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::ssl::context> tls;
  asio::steady_timer tick{ioc};
  asio::signal_set signals{ioc, SIGTERM, SIGINT};
  size_t next_context = 0;
  size_t connection_capacity = 0;  // open connections of every kind, within the process's files
  std::shared_ptr<ConnectionBook> book = std::make_shared<ConnectionBook>();
  std::shared_ptr<std::atomic<int64_t>> queued_bytes = std::make_shared<std::atomic<int64_t>>(0);

  std::mutex mutex;
  std::unique_ptr<Lobby> lobby;
  std::unordered_map<std::string, int> per_address;  // WebSocket links
  int open_links = 0;
  bool stopping = false;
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
  bool walking_links = false;  // the first context's thread only
  void EndSlowestLinks();
  void Shutdown();
  void WaitForLinks(std::chrono::steady_clock::time_point deadline);

  // Under `mutex`: the lobby's pending writes are committed once the I/O thread of `executor` has run
  // what it had ready by now, together with what the other threads add meanwhile.
  bool commit_posted = false;
  template <class Executor>
  void CommitSoon(const Executor& executor) {
    if (lobby->WritesDue()) return lobby->CommitWrites();
    if (commit_posted || !lobby->WritesPending()) return;
    commit_posted = true;
    asio::post(executor, [this] {
      std::lock_guard lock(mutex);
      commit_posted = false;
      lobby->CommitWrites();
    });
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
  // Called with the server's lock held.
  WsSession(Server::Impl& server, Stream&& stream, std::string address, std::unique_ptr<ConnectionSlot> slot)
      : server_(server), ws_(std::move(stream)), address_(std::move(address)), slot_(std::move(slot)) {}

  // Gives back this link's place in the per-address and total counts; once. The server's lock is held.
  void Release() {
    if (released_) return;
    released_ = true;
    if (--server_.per_address[address_] <= 0) server_.per_address.erase(address_);
    --server_.open_links;
  }

  // The server's lock is held (the lobby's options are read).
  void Start(http::request<http::string_body> request) {
    const Options& o = server_.lobby->options();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::milliseconds(std::min<int64_t>(o.timers.handshake_ms, 5000));
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(o.limits.max_message);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tbx-lobby"); }));
    wire().SetOwner(this->weak_from_this());
    wire().SetQueueLimit(o.limits.max_text_queue, server_.queued_bytes);
    max_message_ = o.limits.max_message;
    transcript_ = o.test_admin;
    budget_ = LinkBudget(o.limits, SteadyMs());
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(request, [self = this->shared_from_this()](error_code ec) { self->OnAccept(ec); });
  }

  // The sink calls come from the lobby on any I/O thread, under the server's lock (SendBinary: under
  // the relay routes' lock).
  void SendText(std::string text) override {
    auto result = wire().AppendData(1, text.data(), text.size(), server_.lobby->options().limits.max_text_queue);
    if (result == Wire::Append::full) {
      server_.lobby->Log("link " + std::to_string(link_->id) + " does not read its messages, dropped");
      Close();
    }
  }

  // Relay frames come from another link's reader, whose read then holds the write back.
  bool SendBinary(const uint8_t* data, size_t size) override {
    return wire().AppendData(2, data, size, server_.lobby->options().limits.max_binary_queue,
                             DeferredKicks::Current()) == Wire::Append::ok;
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

  void OnAccept(error_code ec) {
    std::lock_guard lock(server_.mutex);
    if (ec || server_.stopping) {
      Release();
      return;
    }
    wire().OpenForFrames();
    link_ = server_.lobby->Open(this, address_);
    server_.sessions.insert(this);
    Read();
  }

  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (!link_) return wire().deferred().Flush();
    if (ec) {
      wire().deferred().Flush();
      bool overflowed = wire().Overflowed();
      std::lock_guard lock(server_.mutex);
      if (overflowed) server_.lobby->Log("link " + std::to_string(link_->id) + " does not read its messages, dropped");
      else if (ec == websocket::error::message_too_big) server_.lobby->OnProtocolError(link_, "message too big");
      else if (ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
               ec != websocket::error::closed)
        server_.lobby->OnProtocolError(link_, ec.message());
      Finish();
      return;
    }
    auto data = buffer_.cdata();
    std::unique_lock lock(server_.mutex, std::defer_lock);
    if (ws_.got_text()) {
      // Charged and read before the lock: a flood of large or broken texts costs the others nothing.
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      auto charge = budget_.Take(SteadyMs(), text.size());
      Lobby::Text read = charge == LinkBudget::Charge::no_bytes ? Lobby::UnreadText(text.size())
                                                                : Lobby::ReadText(text, max_message_, transcript_);
      lock.lock();
      server_.lobby->OnText(link_, std::move(read), charge == LinkBudget::Charge::ok);
      server_.CommitSoon(ws_.get_executor());
    } else if (transcript_) {
      DeferredKicks::Reading reading(wire().deferred());
      lock.lock();
      server_.lobby->OnBinary(link_, static_cast<const uint8_t*>(data.data()), data.size());
    } else {
      DeferredKicks::Reading reading(wire().deferred());
      auto relayed = server_.lobby->Relay(link_, static_cast<const uint8_t*>(data.data()), data.size());
      if (relayed == Lobby::Relayed::overloaded || relayed == Lobby::Relayed::too_many_refused) {
        // A frame goes out by the relay's routes alone; only telling or ending the sender takes the
        // lobby's lock.
        lock.lock();
        server_.lobby->AfterRelay(link_, relayed);
      }
    }
    if (!link_ || closing_) {
      wire().deferred().Flush();
      if (!lock.owns_lock()) lock.lock();
      Finish();
      return;
    }
    if (lock.owns_lock()) lock.unlock();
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

  // The server's lock is held.
  void Finish() {
    if (!link_) return;
    Link* link = link_;
    link_ = nullptr;
    server_.sessions.erase(this);
    server_.lobby->OnClosed(link);
    if (!closing_) Close();
    Release();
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
  size_t max_message_ = 0;
  bool transcript_ = false;
  Link* link_ = nullptr;  // written under the server's lock, by this link's I/O thread only
  std::atomic<bool> closing_{false};
  bool released_ = false;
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
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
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
    Json answer = Json{{"code", "bad_request"}};
    if (command.is_object()) {
      std::lock_guard lock(server_.mutex);
      answer = server_.lobby->Admin(command);
      server_.CommitSoon(beast::get_lowest_layer(stream_).get_executor());
    }
    Respond(http::status::ok, answer.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  void Upgrade(http::request<http::string_body> request) {
    std::lock_guard lock(server_.mutex);
    const Options& o = server_.lobby->options();
    if (server_.stopping) return Respond(http::status::service_unavailable, R"({"error":"stopping"})");
    if (int status = server_.lobby->RefuseUpgradeStatus()) {
      return Respond(static_cast<http::status>(status), R"({"error":"refused"})");
    }
    auto at = server_.per_address.find(address_);  // looked up, not inserted: a refusal leaves no entry
    if (at != server_.per_address.end() && at->second >= o.limits.links_per_address) {
      return Respond(http::status::too_many_requests, R"({"error":"too_many_connections"})");
    }
    if (server_.open_links >= o.limits.max_links) {
      return Respond(http::status::service_unavailable, R"({"error":"full"})");
    }
    ++server_.per_address[address_];
    ++server_.open_links;
    upgraded_ = true;
    slot_->Upgraded();
    beast::get_lowest_layer(stream_).expires_never();
    auto session = std::make_shared<WsSession<Stream>>(server_, std::move(stream_), address_, std::move(slot_));
    session->Start(std::move(request));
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
