/*
 * Turns asynchronous Boost.Beast operations into blocking calls for WebSocket and HTTP clients.
 * Each connection owns an IoThread; RunAndWait posts one operation to it, sleeps until the
 * operation ends and cancels it at the deadline. An address is parsed first, its scheme then picks
 * the plain or the TLS stream type, and OpenTransport resolves, connects and handshakes for both
 * clients. Failures become numeric codes that DescribeWinHttpError turns into text. Streams are
 * used on the I/O thread once it has work, so callers reach them through posted handlers, and
 * pending operations must be ended before the thread is joined.
 */
#include "online/websocket_client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

#include "online/udp_transport.h"
#include "rex/signal_stack.h"

namespace tbx::online {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

constexpr const char* kUserAgent = "VEVIV";
constexpr uint32_t kTimedOut = 12002;
constexpr uint32_t kNameNotResolved = 12007;
constexpr uint32_t kCannotConnect = 12029;
constexpr uint32_t kConnectionError = 12030;
constexpr uint32_t kSecureFailure = 12175;
// The longest Receive waits for one message; after this much silence it closes the link itself.
constexpr auto kReceiveTimeout = std::chrono::milliseconds(75000);
// How long the closing handshake may take before the TCP stream is closed regardless. It also
// limits how long the destructor waits for a silent peer.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);

// A null error means the caller does not want the text.
void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// TLS failures come in two categories: errors from the OpenSSL library, and Asio's own stream
// errors such as a connection cut off without a TLS shutdown.
bool IsSslError(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

// The time-out flag is tested first because a cancelled operation reports an abort or a closed
// socket, which would hide the real cause. An error outside the listed groups keeps its raw value,
// without its category, and ends up in the default text of DescribeWinHttpError.
uint32_t CodeFor(const error_code& ec, bool timed_out) {
  if (timed_out || ec == asio::error::timed_out || ec == beast::error::timeout) return kTimedOut;
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data ||
      ec == asio::error::no_recovery || ec == asio::error::not_found) {
    return kNameNotResolved;
  }
  if (ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
      ec == asio::error::host_unreachable) {
    return kCannotConnect;
  }
  if (IsSslError(ec)) return kSecureFailure;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::eof ||
      ec == asio::error::connection_aborted || ec == http::error::end_of_stream) {
    return kConnectionError;
  }
  return uint32_t(ec.value());
}

// Owns the I/O context and the one thread that runs it; the blocking calls of
// this file hand their operations to that thread and wait for them.
class IoThread {
 public:
  // The member order matters: the context and the work guard must exist before the thread starts,
  // since the thread runs the context at once. Without the guard, run() would return as soon as it
  // found no work, and operations posted later would never execute.
  IoThread()
      : guard_(asio::make_work_guard(io_)), thread_([this] {
          rex::EnsureSignalStack();
          io_.run();
        }) {}
  ~IoThread() { Stop(); }
  // Dropping the guard lets run() return once the outstanding operations have finished; nothing is
  // aborted here. An operation that never ends would therefore block the join, so owners close
  // their streams first. A second call finds the thread already joined and returns.
  void Stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Runs on the I/O thread and waits until the deadline; after it, cancel() runs
// there and the wait goes on until the operation has ended.
template <class Start, class Cancel>
error_code RunAndWait(asio::io_context& io, Clock::time_point deadline, bool* timed_out, Start&& start,
                      Cancel&& cancel) {
  // Shared, so that the completion handler keeps the promise alive even if the waiting thread
  // wakes and leaves this function while set_value is still returning.
  auto done = std::make_shared<std::promise<error_code>>();
  auto result = done->get_future();
  // Capturing start by reference is sound only because this function does not return before the
  // operation has completed.
  asio::post(io, [&start, done] { start([done](error_code ec) { done->set_value(ec); }); });
  if (result.wait_until(deadline) == std::future_status::timeout) {
    *timed_out = true;
    // The operation may finish by itself between the deadline and the cancel. The result can then
    // be a success with timed_out set, which is why callers test both values. Waiting for the
    // cancel handler keeps the caller's captured locals alive until it has run.
    auto cancelled = std::make_shared<std::promise<void>>();
    auto cancel_done = cancelled->get_future();
    asio::post(io, [&cancel, cancelled] {
      cancel();
      cancelled->set_value();
    });
    cancel_done.wait();
  }
  // Still blocks until the cancelled operation has reported back, so the deadline is the moment of
  // cancelling, not a strict limit on the call. timed_out is only ever set to true here; clearing
  // it is the caller's job.
  return result.get();
}

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;

// Selects the Holder variant, so that only the TLS stream type creates a context.
template <class Stream>
constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;

// Accepts TLS 1.2 or newer and checks the peer's certificate chain against OpenSSL's default trust
// store. The host name is checked separately, through the callback that OpenTransport installs.
std::shared_ptr<ssl::context> MakeTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// A stream (or a WebSocket over one) with the TLS context it needs, if any.
template <class T, bool Secure>
struct Holder;

template <class T>
struct Holder<T, false> {
  explicit Holder(asio::io_context& io) : value(io) {}
  T value;
};

template <class T>
struct Holder<T, true> {
  // tls is declared before value because value is constructed from it; the reverse order of
  // destruction also keeps the context alive until the stream is gone.
  explicit Holder(asio::io_context& io) : tls(MakeTlsContext()), value(io, *tls) {}
  std::shared_ptr<ssl::context> tls;
  T value;
};

// Resolve, connect and (for TLS) handshake with certificate and host checks.
// Returns 0 on success, else the code of the failed step.
template <class Layer>
uint32_t OpenTransport(asio::io_context& io, Layer& layer, const ServiceAddress& a, uint32_t timeout_ms) {
  auto& tcp_layer = beast::get_lowest_layer(layer);
  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints;
  bool timed_out = false;
  // Evaluated anew for each step, so timeout_ms limits a step and not the whole call. With 5000
  // ms, resolving, connecting and the TLS handshake may together take about 15 seconds.
  auto step_deadline = [&] { return Clock::now() + std::chrono::milliseconds(timeout_ms); };
  error_code ec = RunAndWait(
      io, step_deadline(), &timed_out,
      [&](auto done) {
        // endpoints is written on the I/O thread and read by the caller only after RunAndWait
        // returns; the promise between them orders the two accesses.
        resolver.async_resolve(a.host, std::to_string(a.port), [&, done](error_code e, tcp::resolver::results_type r) {
          endpoints = std::move(r);
          done(e);
        });
      },
      [&] { resolver.cancel(); });
  if (ec || timed_out) return CodeFor(ec, timed_out);
  if (endpoints.empty()) return kNameNotResolved;

  // The resolved endpoints are tried in turn under one shared deadline. Closing the stream is what
  // aborts the attempt.
  ec = RunAndWait(
      io, step_deadline(), &timed_out,
      [&](auto done) { tcp_layer.async_connect(endpoints, [done](error_code e, const tcp::endpoint&) { done(e); }); },
      [&] { tcp_layer.close(); });
  if (ec || timed_out) return CodeFor(ec, timed_out);

  if constexpr (std::is_same_v<Layer, SecureStream>) {
    // The server name has to be set before the handshake, because it is sent in the client's first
    // message and lets a server with several hosts choose the matching certificate.
    if (!SSL_set_tlsext_host_name(layer.native_handle(), a.host.c_str())) return kSecureFailure;
    // A valid chain alone only proves that some trusted authority issued the certificate; this
    // callback also requires it to name the host that was dialled.
    layer.set_verify_callback(ssl::host_name_verification(a.host));
    ec = RunAndWait(
        io, step_deadline(), &timed_out,
        [&](auto done) { layer.async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); }); },
        [&] { tcp_layer.close(); });
    if (timed_out) return kTimedOut;
    // A reset or refused connection during the handshake keeps its own code, so that only real TLS
    // errors are reported as a certificate problem.
    if (ec) return IsSslError(ec) ? kSecureFailure : CodeFor(ec, false);
  }
  return 0;
}

// Leaves out the port when it is the scheme's default: wss with port 443 gives just the host,
// while wss with port 8443 gives the host followed by ":8443".
std::string HostHeader(const ServiceAddress& a) {
  bool default_port = a.port == (a.secure ? 443 : 80);
  return default_port ? a.host : a.host + ":" + std::to_string(a.port);
}

template <class Stream>
class BeastSocket final : public WebSocket {
 public:
  // ws_ is a reference into holder_, and both need the context in io_, so the members must stay
  // declared in that order.
  BeastSocket() : holder_(io_.io()), ws_(holder_.value), close_timer_(io_.io()) {}

  // Close makes the pending read and the closing handshake end, which lets Stop join the thread.
  // Only after that may the members used by the handlers be destroyed.
  ~BeastSocket() override {
    Close();
    io_.Stop();
  }

  // Blocks for the whole handshake. Empty result on success, else the error text.
  std::string Connect(const ServiceAddress& a, uint32_t timeout_ms) {
    const char* step = "connecting to the online service";
    uint32_t code = OpenTransport(io_.io(), ws_.next_layer(), a, timeout_ms);
    if (code) return DescribeWinHttpError(step, code);

    // Must be set before the handshake, since the decorator edits the upgrade request as it is
    // built.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, kUserAgent); }));
    websocket::response_type response;
    bool timed_out = false;
    error_code ec = RunAndWait(
        io_.io(), Clock::now() + std::chrono::milliseconds(timeout_ms), &timed_out,
        [&](auto done) { ws_.async_handshake(response, HostHeader(a), a.path, [done](error_code e) { done(e); }); },
        [&] { beast::get_lowest_layer(ws_).close(); });
    // A server that answers the upgrade with ordinary HTTP still fills in response, so the status
    // can be reported. This test comes before the general error test, which would reduce the
    // refusal to a bare error number.
    if (ec == websocket::error::upgrade_declined || (!ec && !timed_out && response.result_int() != 101)) {
      unsigned status = response.result_int();
      if (status == 429) return "the online service has too many connections from this address";
      return "the online service answered HTTP " + std::to_string(status) + " instead of a WebSocket";
    }
    if (ec || timed_out) return DescribeWinHttpError(step, CodeFor(ec, timed_out));

    // A larger message makes the read fail, and Receive then returns false.
    ws_.read_message_max(kMaxWebSocketMessage);
    // Sends each message as a single frame instead of splitting it.
    ws_.auto_fragment(false);
    // From here on the waits in Send and Receive set the time limits, not the stream's own timer.
    beast::get_lowest_layer(ws_).expires_never();
    return {};
  }

  bool SendText(const std::string& text) override { return Send(text.data(), text.size(), false); }
  bool SendBinary(const uint8_t* data, size_t size) override { return Send(data, size, true); }

  // Starts one read on the I/O thread and waits for its handler, for Close or for the receive
  // limit. Only one thread may be in here at a time, because the read state and buffer belong to a
  // single read. The closed_ check takes mutex_, so it also waits for a send in progress.
  bool Receive(std::string& message, bool& binary) override {
    message.clear();
    binary = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
    }
    {
      std::lock_guard lock(read_mutex_);
      // Cleared before the read is posted; otherwise the result of the previous message would end
      // the wait immediately.
      read_done_ = false;
    }
    asio::post(io_.io(), [this] {
      read_buffer_.clear();
      ws_.async_read(read_buffer_, [this](error_code ec, size_t) {
        std::lock_guard lock(read_mutex_);
        read_error_ = ec;
        read_binary_ = ws_.got_binary();
        if (!ec) read_message_ = beast::buffers_to_string(read_buffer_.data());
        read_buffer_.clear();
        read_done_ = true;
        read_cv_.notify_all();
      });
    });
    std::unique_lock lock(read_mutex_);
    // If Close runs between the closed_ check and this wait, abandoned_ is already set and never
    // cleared, so the wait ends at once.
    bool finished = read_cv_.wait_for(lock, kReceiveTimeout, [this] { return read_done_ || ReadAbandoned(); });
    if (!read_done_) {
      if (!finished) {
        // Silence beyond the receive limit ends the link.
        lock.unlock();
        // The lock has to be released first, because Close takes read_mutex_ itself.
        Close();
      }
      return false;
    }
    if (read_error_) return false;
    message = std::move(read_message_);
    binary = read_binary_;
    return true;
  }

  // Takes effect once; later calls return at the closed_ test. It waits for a send in progress,
  // because Send holds mutex_ throughout, and then wakes the receiver. The closing handshake goes
  // on in the background on the I/O thread.
  void Close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    {
      std::lock_guard lock(read_mutex_);
      abandoned_ = true;
      read_cv_.notify_all();
    }
    asio::post(io_.io(), [this] {
      auto& tcp_layer = beast::get_lowest_layer(ws_);
      // No WebSocket session exists, for example after a failed Connect, so there is no closing
      // handshake to perform.
      if (!ws_.is_open()) {
        tcp_layer.close();
        return;
      }
      close_timer_.expires_after(kCloseGrace);
      // Timer and closing handshake race. If the peer stays silent, the timer closes the TCP
      // stream, which also ends async_close; if the handshake finishes first, it cancels the timer
      // and this handler sees an error and does nothing.
      close_timer_.async_wait([this](error_code ec) {
        if (!ec) beast::get_lowest_layer(ws_).close();
      });
      ws_.async_close(websocket::close_code::normal, [this](error_code) {
        close_timer_.cancel();
        beast::get_lowest_layer(ws_).close();
      });
    });
  }

 private:
  bool ReadAbandoned() const { return abandoned_; }

  bool Send(const void* data, size_t size, bool binary) {
    std::lock_guard lock(mutex_);  // held for the whole send: sends never overlap
    if (closed_) return false;
    bool timed_out = false;
    // The caller's data is not copied, so it must stay valid until this call returns. A send that
    // passes its deadline closes the TCP stream, which ends the link for reading as well.
    error_code ec = RunAndWait(
        io_.io(), Clock::now() + send_timeout_, &timed_out,
        [&](auto done) {
          ws_.binary(binary);
          ws_.async_write(asio::buffer(data, size), [done](error_code e, size_t) { done(e); });
        },
        [&] { beast::get_lowest_layer(ws_).close(); });
    return !ec && !timed_out;
  }

 public:
  // The default applies until ConnectWith replaces it with the caller's time-out.
  std::chrono::milliseconds send_timeout_{8000};

 private:
  IoThread io_;
  Holder<websocket::stream<Stream>, kSecure<Stream>> holder_;
  websocket::stream<Stream>& ws_;
  asio::steady_timer close_timer_;

  std::mutex mutex_;  // guards closed_ and serialises sends
  bool closed_ = false;

  std::mutex read_mutex_;
  std::condition_variable read_cv_;
  beast::flat_buffer read_buffer_;  // touched on the I/O thread only
  bool read_done_ = false;
  bool abandoned_ = false;
  error_code read_error_;
  bool read_binary_ = false;
  std::string read_message_;
};

// On failure the socket is destroyed on return, which closes the stream and joins its thread.
template <class Stream>
std::unique_ptr<WebSocket> ConnectWith(const ServiceAddress& a, uint32_t timeout_ms, std::string* error) {
  auto socket = std::make_unique<BeastSocket<Stream>>();
  socket->send_timeout_ = std::chrono::milliseconds(timeout_ms);
  std::string failure = socket->Connect(a, timeout_ms);
  if (!failure.empty()) {
    SetError(error, failure);
    return nullptr;
  }
  return socket;
}

// Performs one GET on a connection of its own. It returns true once a response header has arrived,
// whatever the status, even if the body is incomplete. The path argument is requested; the path
// inside the address is not used.
template <class Stream>
bool GetWith(const ServiceAddress& a, const std::string& path, uint32_t timeout_ms, HttpResponse* response,
             std::string* error) {
  const char* step = "contacting the online service";
  IoThread io;
  Holder<Stream, kSecure<Stream>> holder(io.io());
  Stream& stream = holder.value;
  auto& tcp_layer = beast::get_lowest_layer(stream);
  auto deadline = [&] { return Clock::now() + std::chrono::milliseconds(timeout_ms); };
  auto cancel = [&] { tcp_layer.close(); };
  // Every return goes through here: the stream is closed on its own thread, and the join ensures
  // that no handler still refers to the locals of this function.
  auto finish = [&](bool ok) {
    asio::post(io.io(), [&] { tcp_layer.close(); });
    io.Stop();
    return ok;
  };

  uint32_t code = OpenTransport(io.io(), stream, a, timeout_ms);
  if (code) {
    SetError(error, DescribeWinHttpError(step, code));
    return finish(false);
  }

  http::request<http::empty_body> request{http::verb::get, path.empty() ? "/" : path, 11};
  request.set(http::field::host, HostHeader(a));
  request.set(http::field::user_agent, kUserAgent);
  bool timed_out = false;
  error_code ec = RunAndWait(
      io.io(), deadline(), &timed_out,
      [&](auto done) { http::async_write(stream, request, [done](error_code e, size_t) { done(e); }); }, cancel);
  if (ec || timed_out) {
    SetError(error, DescribeWinHttpError(step, CodeFor(ec, timed_out)));
    return finish(false);
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Reading stops on its own after about 18 KiB; boost::none would mean "none allowed" in 1.74.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ec = RunAndWait(
      io.io(), deadline(), &timed_out,
      [&](auto done) { http::async_read_header(stream, buffer, parser, [done](error_code e, size_t) { done(e); }); },
      cancel);
  if (ec || timed_out || !parser.is_header_done()) {
    SetError(error, DescribeWinHttpError(step, CodeFor(ec, timed_out)));
    return finish(false);
  }
  response->status = parser.get().result_int();
  response->body.clear();
  // Short answers only: keep reading while the body holds at most 16383 bytes.
  constexpr size_t kKeepReading = 16383, kBodyCap = 16383 + 2048;
  // Each pass has its own deadline. A body of 16000 bytes leads to another read, one of 17500 ends
  // the loop and is returned whole, and one of 20000 is cut to 18431 below.
  while (!parser.is_done() && parser.get().body().size() <= kKeepReading) {
    timed_out = false;
    ec = RunAndWait(
        io.io(), deadline(), &timed_out,
        [&](auto done) { http::async_read_some(stream, buffer, parser, [done](error_code e, size_t) { done(e); }); },
        cancel);
    if (ec || timed_out) break;  // a failed read ends with the body read so far
  }
  response->body = std::move(parser.get().body());
  if (response->body.size() > kBodyCap) response->body.resize(kBodyCap);
  return finish(true);
}

}  // namespace

// Only forms that every resolver reads as that address: four decimal parts without signs or leading
// zeros. Any other text ("127.0.0.08", "127.1", "0x7f000001") goes to the resolver as a name and may
// connect anywhere.
bool IsLoopbackHost(const std::string& host) {
  // Matches "localhost" in any mix of upper and lower case.
  if (host.size() == 9) {
    std::string lower;
    for (char c : host) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "localhost") return true;
  }
  int parts = 0, first = -1;
  size_t at = 0;
  while (parts < 4) {
    size_t end = at;
    while (end < host.size() && host[end] >= '0' && host[end] <= '9') ++end;
    size_t digits = end - at;
    // The limit of three digits also keeps std::stoi within range. A trailing dot, as in
    // "127.0.0.", leaves a fourth part with no digits and is refused here.
    if (digits == 0 || digits > 3 || (digits > 1 && host[at] == '0')) return false;
    int value = std::stoi(host.substr(at, digits));
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (parts < 4) {
      if (end >= host.size() || host[end] != '.') return false;
      at = end + 1;
    } else if (end != host.size()) {
      return false;
    }
  }
  return first == 127;
}

bool ParseServiceAddress(const std::string& address, ServiceAddress* out, std::string* error) {
  ServiceAddress a;
  std::string rest;
  if (address.size() > 4 && address.compare(0, 5, "ws://") == 0) {
    a.secure = false;
    rest = address.substr(5);
  } else if (address.size() > 5 && address.compare(0, 6, "wss://") == 0) {
    a.secure = true;
    rest = address.substr(6);
  } else {
    SetError(error, "the online service address must start with ws:// or wss://");
    return false;
  }
  size_t slash = rest.find('/');
  std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
  a.path = slash == std::string::npos ? "/" : rest.substr(slash);
  a.port = a.secure ? 443 : 80;
  if (host.empty()) {
    SetError(error, "the online service address has no host");
    return false;
  }
  // A bracketed IPv6 host skips the port parsing and is then refused by the character check, so
  // IPv6 literals are not accepted.
  if (host.find(':') != std::string::npos && host.find(']') == std::string::npos) {
    size_t colon = host.rfind(':');
    std::string digits = host.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    long port = digits.empty() ? 0 : std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || errno != 0 || *end != '\0' || port < 1 || port > 65535) {
      SetError(error, "the online service address has an invalid port");
      return false;
    }
    a.port = uint16_t(port);
    host.resize(colon);
  }
  // Tested again because removing the port can leave nothing, as with ":80".
  if (host.empty()) {
    SetError(error, "the online service address has no host");
    return false;
  }
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) {
      SetError(error, "the online service address has an invalid host");
      return false;
    }
  }
  a.host = host;
  if (out) *out = std::move(a);
  return true;
}

// The scheme and loopback rule is applied before any name is resolved or any thread is started.
std::unique_ptr<WebSocket> ConnectWebSocket(const std::string& address, uint32_t timeout_ms, std::string* error) {
  ServiceAddress a;
  if (!ParseServiceAddress(address, &a, error)) return nullptr;
  if (!a.secure && !IsLoopbackHost(a.host)) {
    SetError(error, "the online service address must use wss:// for a host that is not a loopback address");
    return nullptr;
  }
  if (a.secure) return ConnectWith<SecureStream>(a, timeout_ms, error);
  return ConnectWith<PlainStream>(a, timeout_ms, error);
}

bool HttpGetOnlineService(const std::string& address, const std::string& path, uint32_t timeout_ms,
                          HttpResponse* response, std::string* error) {
  ServiceAddress a;
  if (!ParseServiceAddress(address, &a, error)) return false;
  HttpResponse local;
  // Gives GetWith a place to write when the caller only wants to know whether the service
  // answered.
  if (!response) response = &local;
  if (a.secure) return GetWith<SecureStream>(a, path, timeout_ms, response, error);
  return GetWith<PlainStream>(a, path, timeout_ms, response, error);
}

// Only the time-out and the default text mention the step; the other codes have fixed sentences,
// whichever call failed.
std::string DescribeWinHttpError(const std::string& step, uint32_t code) {
  switch (code) {
    case kTimedOut:
      return step + ": timed out";
    case kNameNotResolved:
      return "the online service's host name does not resolve";
    case kCannotConnect:
      return "the online service refused the connection or is not running";
    case kConnectionError:
      return "the connection to the online service was reset";
    case kSecureFailure:
      return "the online service's TLS certificate was not accepted";
    default:
      return step + " failed (error " + std::to_string(code) + ")";
  }
}

}  // namespace tbx::online
