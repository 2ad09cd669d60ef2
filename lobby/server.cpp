/*
 * Accepts connections, spreads them over the I/O threads and drives the lobby's timers on a thread
 * of its own, from start to shutdown. Start must succeed before Run, since it makes the lobby, the
 * storage thread and the listening socket that Run uses. A connection passes from Accept to Admit,
 * which takes its place in the shared book, and then to an HTTP session on its home context. Tick
 * repeats on the lobby thread. Work for another thread is posted to that thread's context, while
 * the book and the log are guarded by mutexes.
 */
#include "lobby/server.h"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include "lobby/sessions.h"
#include "lobby/storage.h"

namespace tbx::lobby {
namespace {

// Files kept free for what is not a link: the database, the log, the acceptor, the I/O contexts.
constexpr size_t kReservedFiles = 64;
// TCP connections from one address beyond its WebSocket limit: health checks, a reconnect overlapping the
// old link.
constexpr int kExtraConnectionsPerAddress = 4;

std::string AddressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

}  // namespace

// The thread can start here because thread_ is declared last: the mutex, the buffer and the flags
// that Run uses already exist.
LogWriter::LogWriter() : thread_([this] { Run(); }) {}

LogWriter::~LogWriter() {
  {
    // Set under the lock, or Run could test its condition, miss the change and then sleep through
    // the only wake.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LogWriter::Write(const std::string& line) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // Continues where strftime ended, after 19 characters, so 7 ms gives "2024-01-31T12:00:00.007Z
  // ".
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ ", ms);
  bool first;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() + line.size() > kMaxPendingBytes) {
      ++dropped_;
      return;
    }
    first = pending_.empty();
    pending_ += stamp;
    pending_ += line;
    pending_ += '\n';
  }
  // Only the line that makes the buffer non-empty wakes the writer: Run takes the whole buffer at
  // once and tests it again before it sleeps.
  if (first) wake_.notify_one();
}

void LogWriter::Run() {
  std::string writing;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    // Stopping counts only once the buffer is empty, so lines logged before the destructor still
    // go out.
    if (pending_.empty() && stop_) return;
    // `writing` is empty here, so the swap empties pending_ and keeps the lock short; the slow
    // write below runs without it.
    writing.swap(pending_);
    uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    if (dropped > 0) writing += "log lines dropped: " + std::to_string(dropped) + "\n";
    std::fwrite(writing.data(), 1, writing.size(), stderr);
    std::fflush(stderr);
    writing.clear();
    lock.lock();
  }
}

// Needs the lobby to exist. With links_per_address at 8 the acceptor admits 12 connections from
// one address.
void Server::Impl::OptionsChanged() {
  admit_per_address.store(lobby->options().limits.links_per_address + kExtraConnectionsPerAddress);
  first_request_ms.store(lobby->options().timers.first_request_ms);
}

void Server::Impl::Accept() {
  // Contexts are taken in turn: with three, sockets go to 0, 1, 2, 0. The completion itself runs
  // on the acceptor's context, so next_context needs no lock.
  asio::io_context& home = *contexts[next_context++ % contexts.size()];
  acceptor.async_accept(home, [this](error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      Admit(std::move(socket));
    } else if (ec == asio::error::no_descriptors) {
      // Out of files: wait a little rather than spin.
      auto wait = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      // The handler holds the timer; without that it would be destroyed on return, which cancels
      // the wait at once.
      wait->async_wait([this, wait](error_code) { Accept(); });
      return;
    }
    Accept();
  });
}

// Counts the connection from its accept: per address, and in all against the files the process has. When
// all places are taken, the connection that has waited longest without a request makes room.
void Server::Impl::Admit(tcp::socket socket) {
  error_code ignored;
  auto remote = socket.remote_endpoint(ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  std::string address = AddressText(remote);
  int per_address_limit = admit_per_address.load();
  int64_t first_request_ms = this->first_request_ms.load();
  std::shared_ptr<PendingConnection> evicted;
  std::unique_ptr<ConnectionSlot> slot;
  {
    std::lock_guard lock(book->mutex);
    auto at = book->per_address.find(address);
    bool refused = at != book->per_address.end() && at->second >= per_address_limit;
    // An evicted connection stays in `open` until its socket is gone, but its place is already
    // given away. With capacity 100, open 101 and one evicting, the count is 100 and another must
    // go; if an ordinary one closes first, it is 99 and nobody is evicted.
    if (!refused && book->open - book->evicting >= connection_capacity) {
      evicted = book->TakeOldestPending();
      refused = !evicted;
    }
    if (!refused) {
      ++book->per_address[address];
      ++book->open;
      // The entry has no session yet, so TakeOldestPending skips it until `start` below fills it
      // in.
      book->pending.emplace_back();
      slot = std::make_unique<ConnectionSlot>(book, address, std::prev(book->pending.end()));
    }
  }
  // Outside the lock, as is the reset: letting go of the last reference runs the slot's
  // destructor, which locks the same mutex.
  if (evicted) evicted->Evict();
  evicted.reset();
  if (!slot) {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return;
  }
  // Taken before the socket is moved into its stream. Start is posted there because this is the
  // acceptor's thread, not necessarily the session's.
  auto executor = socket.get_executor();
  auto start = [&](auto session) {
    {
      std::lock_guard lock(book->mutex);
      book->pending.back().connection = session;  // the slot's entry, still the last: only this thread adds
    }
    asio::post(executor, [session, first_request_ms] { session->Start(first_request_ms); });
  };
  if (tls) {
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    start(std::make_shared<HttpSession<Stream>>(*this, Stream(beast::tcp_stream(std::move(socket)), *tls), address,
                                                std::move(slot)));
  } else {
    start(std::make_shared<HttpSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), address,
                                                           std::move(slot)));
  }
}

void Server::Impl::Tick() {
  tick.expires_after(std::chrono::milliseconds(100));
  tick.async_wait([this](error_code ec) {
    if (ec || stopping) return;
    lobby->TickTimers();
    EndSlowestLinks();
    // A walk may outlast a tick; the flag keeps a second one from starting beside it.
    if (!walking_links) {
      walking_links = true;
      WalkLinks(0);
    }
    Tick();
  });
}

// The walk over every link goes in steps, each its own turn of the lobby thread's loop, so that texts
// are handled between them: with ten thousand links one walk would take milliseconds.
void Server::Impl::WalkLinks(size_t cursor) {
  constexpr size_t kBucketsPerStep = 512;
  if (stopping || lobby->CheckLinks(&cursor, kBucketsPerStep)) {
    walking_links = false;
    return;
  }
  // The cursor is copied as CheckLinks left it, so the next step goes on from there.
  asio::post(lobby_ioc, [this, cursor] { WalkLinks(cursor); });
}

// Past the ceiling of bytes waiting on all links together, the links with the most waiting end first,
// until a tenth of the ceiling is free again. On the lobby thread.
void Server::Impl::EndSlowestLinks() {
  int64_t ceiling = static_cast<int64_t>(lobby->options().limits.max_queued_bytes);
  if (queued_bytes->load(std::memory_order_relaxed) <= ceiling) return;
  std::vector<std::pair<size_t, LinkSession*>> waiting;
  for (LinkSink* s : sessions) {
    auto* session = static_cast<LinkSession*>(s);
    // Sizes are read once, before sorting: other threads change them, and a sort needs keys that
    // hold still.
    waiting.emplace_back(session->Queued(), session);
  }
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // With a ceiling of 1000 and 1200 queued, the excess is 300. Links holding 250, 100 and 40 then
  // lose the first two: 300 - 250 = 50, and 50 - 100 ends the loop.
  int64_t excess = queued_bytes->load(std::memory_order_relaxed) - ceiling + ceiling / 10;
  int ended = 0;
  for (const auto& [bytes, session] : waiting) {
    if (excess <= 0 || bytes == 0) break;
    // Close leaves `sessions` alone; the session is removed by a later post to this thread, so the
    // pointers hold through the loop.
    session->Close();
    excess -= static_cast<int64_t>(bytes);
    ++ended;
  }
  if (ended > 0) log.Write("queued bytes past the ceiling: " + std::to_string(ended) + " slowest links dropped");
}

void Server::Impl::Shutdown() {
  if (stopping) return;
  // Set before the walk below, so a link adopted after it sees the flag and closes itself.
  stopping = true;
  log.Write("stopping");
  // The acceptor is its I/O thread's.
  asio::post(ioc, [this] {
    error_code ignored;
    acceptor.close(ignored);
  });
  // Frees the timer for WaitForLinks, which uses it for its own polling.
  tick.cancel();
  for (LinkSink* s : sessions) static_cast<LinkSession*>(s)->CloseGoingAway();
  // Give the close handshakes a moment, then stop whatever is left.
  asio::post(lobby_ioc,
             [this, deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2)] { WaitForLinks(deadline); });
}

void Server::Impl::WaitForLinks(std::chrono::steady_clock::time_point deadline) {
  // Only WebSocket links are waited for, including those still in their handshake; plain HTTP
  // connections are cut by the stop.
  if (open_links == 0 || std::chrono::steady_clock::now() >= deadline) {
    for (auto& context : contexts) context->stop();
    lobby_ioc.stop();
    return;
  }
  tick.expires_after(std::chrono::milliseconds(20));
  tick.async_wait([this, deadline](error_code) { WaitForLinks(deadline); });
}

Server::Server(Options options, Storage* storage) : impl_(std::make_unique<Impl>(std::move(options), storage)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

bool Server::Start(std::string* error) {
  Impl& s = *impl_;
  rlimit files{};
  size_t file_limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<size_t>(files.rlim_cur)
                          : SIZE_MAX;
  // With 1024 files the capacity is at most 960; with 100, too few to reserve 64, it is 50. An
  // unlimited or unreadable limit leaves max_links to decide. The raise to 1 comes before the
  // cast, which would turn a negative value into a huge one.
  s.connection_capacity = std::min(static_cast<size_t>(std::max(s.options.limits.max_links, 1)),
                                   file_limit > 2 * kReservedFiles ? file_limit - kReservedFiles : file_limit / 2);
  s.lobby = std::make_unique<Lobby>(s.options, s.storage);
  s.lobby->SetLogSink([&s](const std::string& line) { s.log.Write(line); });
  s.OptionsChanged();
  // In memory a commit costs next to nothing: the players' writes are batched with a file only.
  s.storage_thread = std::make_unique<StorageThread>(
      *s.storage, s.storage->in_file(), [&s](std::function<void()> done) { asio::post(s.lobby_ioc, std::move(done)); });
  s.lobby->SetStorageQueue(s.storage_thread.get());
  // Without a certificate `tls` stays null, and Admit then makes plain TCP sessions.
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
  // make_address reads numeric addresses only, so "localhost" is translated by hand and other host
  // names fail below.
  std::string host = s.options.host == "localhost" ? "127.0.0.1" : s.options.host;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    if (error) *error = "bad listen address " + s.options.host;
    return false;
  }
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have effect there. Each step is skipped after a failure, so `ec`
  // keeps the first error.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error)
      *error = "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) + ": " + ec.message();
    return false;
  }
  return true;
}

std::string Server::BoundAddress() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  std::string host = endpoint.address().to_string();
  // Brackets keep the port apart from the address's own colons, as in [::1]:8080.
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void Server::Run() {
  Impl& s = *impl_;
  s.signals.async_wait([&s](error_code ec, int) {
    if (!ec) s.Shutdown();
  });
  // Accept and Tick are armed before the threads exist, so nothing runs beside them yet.
  s.Accept();
  s.Tick();
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  // The guard keeps run() from returning while a context is idle.
  busy.push_back(asio::make_work_guard(s.lobby_ioc));
  threads.emplace_back([&s] { s.lobby_ioc.run(); });
  // Starts at 1: context 0 is `ioc`, run by the calling thread.
  for (size_t i = 1; i < s.contexts.size(); ++i) {
    busy.push_back(asio::make_work_guard(*s.contexts[i]));
    threads.emplace_back([context = s.contexts[i].get()] { context->run(); });
  }
  s.ioc.run();
  // Stopping overrides the work guards, without which the joins would never return; repeating
  // WaitForLinks' stop does no harm.
  for (auto& context : s.contexts) context->stop();
  s.lobby_ioc.stop();
  for (auto& thread : threads) thread.join();
  // Only after the joins, when the lobby thread can queue nothing more. The lobby was given a raw
  // pointer, so it is cleared next.
  s.storage_thread.reset();
  s.lobby->SetStorageQueue(nullptr);
  const Counters& k = s.lobby->counters();
  s.log.Write("stopped links_opened=" + std::to_string(k.links_opened) + " hellos=" + std::to_string(k.hellos) +
              " bad_messages=" + std::to_string(k.bad_messages) + " frames_relayed=" +
              std::to_string(k.frames_relayed.load()) + " frames_dropped=" + std::to_string(k.frames_dropped.load()));
}

void Server::Stop() {
  // Posted because Shutdown touches the lobby thread's state; Stop returns at once, before the
  // links are closed.
  asio::post(impl_->lobby_ioc, [this] { impl_->Shutdown(); });
}

}  // namespace tbx::lobby
