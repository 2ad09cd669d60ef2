#include "lobby/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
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
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lobby/lobby.h"
#include "lobby/storage.h"
#include "lobby/wire_stream.h"

namespace tbx::lobby {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

void LogLine(const std::string& line) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::fprintf(stderr, "%s.%03dZ %s\n", stamp, ms, line.c_str());
}

std::string AddressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

}  // namespace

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

  std::mutex mutex;
  std::unique_ptr<Lobby> lobby;
  std::unordered_map<std::string, int> per_address;
  int open_links = 0;
  bool stopping = false;
  std::unordered_set<LinkSink*> sessions;  // open WebSocket sessions, for shutdown

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<asio::io_context>> list;
    for (int i = 0; i < std::max(count, 1); ++i) list.push_back(std::make_unique<asio::io_context>(1));
    return list;
  }

  Impl(Options o, Storage* s)
      : options(std::move(o)), storage(s), contexts(MakeContexts(options.io_threads)), ioc(*contexts.front()) {}

  void Accept();
  void Tick();
  void Shutdown();
  void WaitForLinks(std::chrono::steady_clock::time_point deadline);
};

namespace {

template <class Stream>
class WsSession final : public LinkSink, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // Called with the server's lock held.
  WsSession(Server::Impl& server, Stream&& stream, std::string address)
      : server_(server), ws_(std::move(stream)), address_(std::move(address)) {}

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
    ws_.next_layer().SetOwner(this->weak_from_this());
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(request, [self = this->shared_from_this()](error_code ec) { self->OnAccept(ec); });
  }

  // The sink calls come from the lobby, under the server's lock, on any I/O thread.
  void SendText(std::string text) override {
    auto result = wire().AppendData(1, text.data(), text.size(), server_.lobby->options().limits.max_text_queue);
    if (result == Wire::Append::full) {
      server_.lobby->Log("link " + std::to_string(link_->id) + " does not read its messages, dropped");
      Close();
    }
  }

  bool SendBinary(const uint8_t* data, size_t size) override {
    return wire().AppendData(2, data, size, server_.lobby->options().limits.max_binary_queue) == Wire::Append::ok;
  }

  void Close() override {
    if (closing_.exchange(true)) return;
    wire().DropPending();
    // A hard close: the link is ended at once, as a lost connection would be.
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  // Any thread.
  void CloseGoingAway() {
    if (closing_.exchange(true)) return;
    wire().DropPending();
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
      beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(2));
      self->ws_.async_close(websocket::close_code::going_away, [self](error_code) {
        beast::get_lowest_layer(self->ws_).close();
      });
    });
  }

 private:
  using Wire = WireStream<Stream>;
  Wire& wire() { return ws_.next_layer(); }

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
    if (!link_) return;
    std::unique_lock lock(server_.mutex);
    if (ec) {
      if (ec == websocket::error::message_too_big) server_.lobby->OnProtocolError(link_, "message too big");
      else if (ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
               ec != websocket::error::closed)
        server_.lobby->OnProtocolError(link_, ec.message());
      Finish();
      return;
    }
    auto data = buffer_.cdata();
    if (ws_.got_text()) {
      server_.lobby->OnText(link_, std::string_view(static_cast<const char*>(data.data()), data.size()));
    } else {
      server_.lobby->OnBinary(link_, static_cast<const uint8_t*>(data.data()), data.size());
    }
    if (!link_ || closing_) {
      if (link_) Finish();
      return;
    }
    lock.unlock();
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();  // one large message must not pin memory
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
  beast::flat_buffer buffer_;
  Link* link_ = nullptr;  // written under the server's lock, by this link's I/O thread only
  std::atomic<bool> closing_{false};
  bool released_ = false;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server::Impl& server, Stream&& stream, std::string address)
      : server_(server), stream_(std::move(stream)), address_(std::move(address)) {}

  void Start() {
    int64_t handshake_ms;
    {
      std::lock_guard lock(server_.mutex);
      handshake_ms = server_.lobby->options().timers.handshake_ms;
    }
    beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(handshake_ms));
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (!ec) self->Read();
                              });
    } else {
      Read();
    }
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
    if (server_.per_address[address_] >= o.limits.links_per_address) {
      return Respond(http::status::too_many_requests, R"({"error":"too_many_connections"})");
    }
    if (server_.open_links >= o.limits.max_links) {
      return Respond(http::status::service_unavailable, R"({"error":"full"})");
    }
    ++server_.per_address[address_];
    ++server_.open_links;
    auto session = std::make_shared<WsSession<Stream>>(server_, std::move(stream_), address_);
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
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void Server::Impl::Accept() {
  asio::io_context& home = *contexts[next_context++ % contexts.size()];
  acceptor.async_accept(home, [this](error_code ec, tcp::socket socket) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
    }
    if (!ec) {
      error_code ignored;
      auto remote = socket.remote_endpoint(ignored);
      socket.set_option(tcp::no_delay(true), ignored);
      std::string address = AddressText(remote);
      auto executor = socket.get_executor();
      if (tls) {
        using Stream = beast::ssl_stream<beast::tcp_stream>;
        auto session = std::make_shared<HttpSession<Stream>>(*this, Stream(beast::tcp_stream(std::move(socket)), *tls), address);
        asio::post(executor, [session] { session->Start(); });
      } else {
        auto session = std::make_shared<HttpSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), address);
        asio::post(executor, [session] { session->Start(); });
      }
    } else if (ec == asio::error::no_descriptors) {
      // Out of files: wait a little rather than spin.
      auto wait = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      wait->async_wait([this, wait](error_code) { Accept(); });
      return;
    }
    Accept();
  });
}

void Server::Impl::Tick() {
  tick.expires_after(std::chrono::milliseconds(100));
  tick.async_wait([this](error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      lobby->Tick();
    }
    Tick();
  });
}

void Server::Impl::Shutdown() {
  std::lock_guard lock(mutex);
  if (stopping) return;
  stopping = true;
  LogLine("stopping");
  error_code ignored;
  acceptor.close(ignored);
  tick.cancel();
  for (LinkSink* s : sessions) {
    if (auto* plain = dynamic_cast<WsSession<beast::tcp_stream>*>(s)) plain->CloseGoingAway();
    else if (auto* secure = dynamic_cast<WsSession<beast::ssl_stream<beast::tcp_stream>>*>(s)) secure->CloseGoingAway();
  }
  // Give the close handshakes a moment, then stop whatever is left.
  asio::post(ioc, [this, deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2)] { WaitForLinks(deadline); });
}

void Server::Impl::WaitForLinks(std::chrono::steady_clock::time_point deadline) {
  int open;
  {
    std::lock_guard lock(mutex);
    open = open_links;
  }
  if (open == 0 || std::chrono::steady_clock::now() >= deadline) {
    for (auto& context : contexts) context->stop();
    return;
  }
  tick.expires_after(std::chrono::milliseconds(20));
  tick.async_wait([this, deadline](error_code) { WaitForLinks(deadline); });
}

Server::Server(Options options, Storage* storage) : impl_(std::make_unique<Impl>(std::move(options), storage)) {}

Server::~Server() = default;

bool Server::Start(std::string* error) {
  Impl& s = *impl_;
  s.lobby = std::make_unique<Lobby>(s.options, s.storage);
  s.lobby->SetLogSink(LogLine);
  if (!s.options.tls_cert.empty()) {
    s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    s.tls->use_certificate_chain_file(s.options.tls_cert, ec);
    if (!ec) s.tls->use_private_key_file(s.options.tls_key, asio::ssl::context::pem, ec);
    if (ec) {
      if (error) *error = "cannot load the TLS certificate or key: " + ec.message();
      return false;
    }
  }
  error_code ec;
  std::string host = s.options.host == "localhost" ? "127.0.0.1" : s.options.host;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    if (error) *error = "bad listen address " + s.options.host;
    return false;
  }
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) + ": " + ec.message();
    return false;
  }
  return true;
}

std::string Server::BoundAddress() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void Server::Run() {
  Impl& s = *impl_;
  s.signals.async_wait([&s](error_code ec, int) {
    if (!ec) s.Shutdown();
  });
  s.Accept();
  s.Tick();
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (size_t i = 1; i < s.contexts.size(); ++i) {
    busy.push_back(asio::make_work_guard(*s.contexts[i]));
    threads.emplace_back([context = s.contexts[i].get()] { context->run(); });
  }
  s.ioc.run();
  for (auto& context : s.contexts) context->stop();
  for (auto& thread : threads) thread.join();
  const Counters& k = s.lobby->counters();
  LogLine("stopped links_opened=" + std::to_string(k.links_opened) + " hellos=" + std::to_string(k.hellos) +
          " bad_messages=" + std::to_string(k.bad_messages) + " frames_relayed=" + std::to_string(k.frames_relayed) +
          " frames_dropped=" + std::to_string(k.frames_dropped));
}

void Server::Stop() {
  asio::post(impl_->ioc, [this] { impl_->Shutdown(); });
}

}  // namespace tbx::lobby
