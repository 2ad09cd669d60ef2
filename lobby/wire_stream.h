#pragma once
// The byte stream under one link's WebSocket. Every write goes into one outgoing buffer that is sent
// with as few socket writes as possible: Beast's own writes (the upgrade answer, pongs, close frames)
// and the data frames the lobby appends from any thread. Beast hands each of its control frames over
// in one write call and the buffer takes every call whole, so frames never interleave; once a close
// frame has gone in, no data frame follows it. Every byte waiting, control frames included, counts
// against one limit per link and in a total shared by all links: a link that does not read cannot make
// the service hold more than its limit for it.

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tbx::lobby {

// Appends one complete WebSocket frame (FIN set). A client's frames carry a masking key (`mask`, four
// bytes); a server's go unmasked (`mask` null).
inline void AppendWebSocketFrame(std::string& out, uint8_t opcode, const void* data, size_t size,
                                 const uint8_t* mask = nullptr) {
  uint8_t head[14];
  size_t n = 0;
  head[n++] = static_cast<uint8_t>(0x80 | opcode);
  uint8_t mask_bit = mask ? 0x80 : 0;
  if (size < 126) {
    head[n++] = static_cast<uint8_t>(mask_bit | size);
  } else if (size <= 0xFFFF) {
    head[n++] = mask_bit | 126;
    head[n++] = static_cast<uint8_t>(size >> 8);
    head[n++] = static_cast<uint8_t>(size);
  } else {
    head[n++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<uint8_t>(uint64_t(size) >> shift);
  }
  if (mask) {
    std::memcpy(head + n, mask, 4);
    n += 4;
  }
  size_t at = out.size();
  out.resize(at + n + size);
  char* p = out.data() + at;
  std::memcpy(p, head, n);
  std::memcpy(p + n, data, size);
  if (mask)
    for (size_t i = 0; i < size; ++i) p[n + i] = static_cast<char>(p[n + i] ^ mask[i & 3]);
}

// Frames that a link's reader forwards to other links are appended at once, but their writes start only
// once the reader has handled everything one socket read brought: one socket write then carries all the
// frames that read had for each link, where starting it per frame would send most frames alone. Each
// reading link keeps the writes it holds back; the reader in progress on a thread is `Current()`.
class DeferredKicks {
 public:
  class Target {
   public:
    virtual void KickDeferred() = 0;

   protected:
    ~Target() = default;
  };

  // While one lives, the relay writes this thread starts are held back in `kicks`.
  class Reading {
   public:
    explicit Reading(DeferredKicks& kicks) : outer_(Slot()) { Slot() = &kicks; }
    ~Reading() { Slot() = outer_; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    DeferredKicks* outer_;
  };

  static DeferredKicks* Current() { return Slot(); }

  // `keep` holds the target until it is kicked.
  void Add(Target* target, std::shared_ptr<void> keep) { held_.emplace_back(target, std::move(keep)); }

  // Starts every write held back. Called before the reader waits for more bytes and wherever it stops.
  void Flush() {
    if (held_.empty()) return;
    auto kicking = std::move(held_);
    held_.clear();
    for (auto& [target, keep] : kicking) target->KickDeferred();
  }

 private:
  static DeferredKicks*& Slot() {
    static thread_local DeferredKicks* current = nullptr;
    return current;
  }
  std::vector<std::pair<Target*, std::shared_ptr<void>>> held_;
};

template <class Next>
class WireStream final : public DeferredKicks::Target {
 public:
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;

  enum class Append { ok, full, closed };

  template <class... Args>
  explicit WireStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  ~WireStream() { Account(-static_cast<int64_t>(pending_.bytes.size() + inflight_.bytes.size())); }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Socket writes keep the owner (which holds this stream) alive through this.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // At most `limit` bytes wait on this link; `total` (shared by all links) counts them too.
  void SetQueueLimit(size_t limit, std::shared_ptr<std::atomic<int64_t>> total) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    Account(-static_cast<int64_t>(pending_.bytes.size() + inflight_.bytes.size()));
    total_ = std::move(total);
    Account(static_cast<int64_t>(pending_.bytes.size() + inflight_.bytes.size()));
  }

  size_t Queued() {
    std::lock_guard lock(mutex_);
    return pending_.bytes.size() + inflight_.bytes.size();
  }

  // A write of Beast's own (a pong, a close) did not fit the limit; the link is failing.
  bool Overflowed() {
    std::lock_guard lock(mutex_);
    return overflowed_;
  }

  // Data frames are taken from here on (call once the upgrade answer is in the buffer).
  void OpenForFrames() {
    std::lock_guard lock(mutex_);
    if (!failed_) frames_ = true;
  }

  // Any thread. Appends one data frame (opcode 1 text, 2 binary) unless the link is closing or too much
  // of that kind waits already: `limit` counts binary frames, or text bytes. With `deferred` the write
  // starts at its Flush (unless one is under way or held back already).
  Append AppendData(uint8_t opcode, const void* data, size_t size, size_t limit, DeferredKicks* deferred = nullptr) {
    {
      std::lock_guard lock(mutex_);
      if (!frames_) return Append::closed;
      bool binary = opcode == 2;
      size_t waiting = binary ? pending_.binary + inflight_.binary : pending_.text + inflight_.text;
      if (binary ? waiting >= limit : waiting + size > limit) return Append::full;
      if (pending_.bytes.size() + inflight_.bytes.size() + size + kMaxFrameHead > limit_) return Append::full;
      size_t at = pending_.bytes.size();
      AppendWebSocketFrame(pending_.bytes, opcode, data, size);
      Account(static_cast<int64_t>(pending_.bytes.size() - at));
      (binary ? pending_.binary : pending_.text) += binary ? 1 : size;
      if (deferred && kick_deferred_) return Append::ok;
      if (deferred) kick_deferred_ = true;
    }
    if (!deferred) {
      Kick();
    } else if (auto keep = owner_.lock()) {
      deferred->Add(this, std::move(keep));
    }
    return Append::ok;
  }

  void KickDeferred() override {
    std::function<void()> drained;
    {
      std::lock_guard lock(mutex_);
      kick_deferred_ = false;
      // The frames were dropped meanwhile (the link is closing) and a teardown waits for the buffer.
      if (!writing_ && pending_.bytes.empty()) drained.swap(drained_);
    }
    if (drained) return boost::asio::post(next_.get_executor(), std::move(drained));
    Kick();
  }

  // No more data frames; what is not yet being written is dropped (whole frames only).
  void DropPending() {
    std::lock_guard lock(mutex_);
    frames_ = false;
    Account(-static_cast<int64_t>(pending_.bytes.size()));
    pending_.Clear();
  }

  // The writes this link's reader held back for other links (see DeferredKicks).
  DeferredKicks& deferred() { return deferred_; }

  // Beast reads from the socket only once it has handed over every whole message it holds: the end of
  // what the last read brought.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    deferred_.Flush();
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          error_code ec;
          size_t n = 0;
          {
            std::lock_guard lock(mutex_);
            ec = failed_;
            if (!ec && pending_.bytes.size() + inflight_.bytes.size() + boost::asio::buffer_size(b) > limit_) {
              // Pongs to a client that never reads: the link ends instead of holding them.
              overflowed_ = true;
              ec = failed_ = boost::asio::error::no_buffer_space;
              frames_ = false;
              Account(-static_cast<int64_t>(pending_.bytes.size()));
              pending_.Clear();
            }
            if (!ec) {
              size_t at = pending_.bytes.size();
              for (auto piece : boost::beast::buffers_range_ref(b))
                pending_.bytes.append(static_cast<const char*>(piece.data()), piece.size());
              n = pending_.bytes.size() - at;
              Account(static_cast<int64_t>(n));
              if (frames_ && n > 0 && static_cast<uint8_t>(pending_.bytes[at]) == 0x88) frames_ = false;  // close
            }
          }
          Kick();
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // Beast ends the link through this once its close frame is in the buffer: the buffer goes out first.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, WireStream& stream, Handler&& handler) {
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    stream.WhenDrained([&stream, role, held] {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream.next_, std::move(*held));
    });
  }

 private:
  struct Batch {
    std::string bytes;
    size_t binary = 0;  // data frames in bytes, by kind
    size_t text = 0;
    void Clear() {
      bytes.clear();
      binary = text = 0;
    }
  };

  // Starts a socket write on the stream's executor unless one is under way. Frames appended meanwhile
  // go out together in the next write.
  void Kick() {
    {
      std::lock_guard lock(mutex_);
      if (writing_ || pending_.bytes.empty() || failed_) return;
      writing_ = true;
      gathered_ = 0;
      rounds_ = 0;
    }
    std::shared_ptr<void> keep = owner_.lock();
    if (!keep) return;
    boost::asio::post(next_.get_executor(), [this, keep = std::move(keep)]() mutable { Gather(std::move(keep)); });
  }

  // A reader hands over one message per turn of the loop, so a burst of frames for this link arrives
  // over several turns: the write waits for a turn in which nothing more came, within bounds.
  void Gather(std::shared_ptr<void> keep) {
    {
      std::lock_guard lock(mutex_);
      size_t now = pending_.bytes.size();
      if (now != gathered_ && now < kGatherBytes && ++rounds_ < kGatherRounds) {
        gathered_ = now;
        boost::asio::post(next_.get_executor(), [this, keep = std::move(keep)]() mutable { Gather(std::move(keep)); });
        return;
      }
    }
    Write(std::move(keep));
  }

  void Write(std::shared_ptr<void> keep) {
    {
      std::lock_guard lock(mutex_);
      std::swap(inflight_, pending_);
      pending_.Clear();
    }
    boost::asio::async_write(
        next_, boost::asio::buffer(inflight_.bytes),
        [this, keep = std::move(keep)](error_code ec, size_t) mutable { OnWritten(ec, std::move(keep)); });
  }

  void OnWritten(error_code ec, std::shared_ptr<void> keep) {
    std::function<void()> drained;
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      Account(-static_cast<int64_t>(inflight_.bytes.size()));
      inflight_.Clear();
      if (inflight_.bytes.capacity() > 64 * 1024) std::string().swap(inflight_.bytes);  // a burst must not pin memory
      if (ec) {
        failed_ = ec;
        frames_ = false;
        Account(-static_cast<int64_t>(pending_.bytes.size()));
        pending_.Clear();
      }
      // What came meanwhile goes out in the next write, unless its reader is still handling a read: then
      // the reader's flush starts it, with the rest of that read.
      more = !pending_.bytes.empty() && !kick_deferred_;
      if (!more) writing_ = false;
      if (pending_.bytes.empty()) drained.swap(drained_);
    }
    if (more) return Write(std::move(keep));
    if (drained) drained();
  }

  void WhenDrained(std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      frames_ = false;
      if (writing_ || !pending_.bytes.empty()) {
        drained_ = std::move(then);
        return;
      }
    }
    then();
  }

  // Under mutex_.
  void Account(int64_t delta) {
    if (total_ && delta != 0) total_->fetch_add(delta, std::memory_order_relaxed);
  }

  static constexpr size_t kMaxFrameHead = 14;
  Next next_;
  DeferredKicks deferred_;  // the reader's thread only
  std::weak_ptr<void> owner_;
  std::mutex mutex_;
  Batch pending_;   // waiting for the next socket write
  Batch inflight_;  // being written; only the write loop touches its bytes
  static constexpr size_t kGatherBytes = 32 * 1024;
  static constexpr int kGatherRounds = 16;
  size_t gathered_ = 0;  // pending bytes at the last turn
  int rounds_ = 0;
  bool writing_ = false;
  bool kick_deferred_ = false;  // held back in a reader's DeferredKicks
  bool frames_ = false;
  bool overflowed_ = false;
  size_t limit_ = std::numeric_limits<size_t>::max();
  std::shared_ptr<std::atomic<int64_t>> total_;
  error_code failed_;
  std::function<void()> drained_;
};

}  // namespace tbx::lobby
