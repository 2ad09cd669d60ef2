/*
 * Keeps the latest formatted log lines in a ring bounded both by entry count and by total bytes.
 * sink_it_ formats and trims a line first, then takes ring_mutex_, drops old entries until the new
 * one fits and stores it at head_. Snapshot copies the entries out under the same mutex, oldest
 * first.
 */
#include "rex/log_capture_sink.h"

#include <spdlog/details/log_msg.h>

#include <algorithm>

namespace rex {
namespace {

size_t EntryBytes(const LogCaptureSink::Entry& e) { return e.logger.size() + e.text.size(); }

// A line longer than the whole capture keeps its start, cut where a UTF-8
// character ends.
void CutToFit(std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return;
  // With a limit of 2, the bytes 61 C3 A9 are cut to 61: A9 continues a character, so the end
  // steps back to C3, where that character starts.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

void LogCaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The name is capped first so that the subtraction giving the text its share cannot go below
  // zero.
  std::string logger(msg.logger_name.data(), std::min(msg.logger_name.size(), kByteCapacity));
  spdlog::memory_buf_t buffer;
  formatter_->format(msg, buffer);
  std::string text(buffer.data(), buffer.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  CutToFit(text, kByteCapacity - logger.size());
  const size_t size = logger.size() + text.size();
  // By now size is at most kByteCapacity, so the loop below ends with room, at the latest when the
  // ring is empty.
  std::lock_guard<std::mutex> lock(ring_mutex_);
  while (count_ > 0 && (count_ == kCapacity || bytes_ + size > kByteCapacity)) DropOldest();
  Entry& e = ring_[head_];
  e.level = static_cast<int32_t>(msg.level);
  e.logger = std::move(logger);
  e.text = std::move(text);
  bytes_ += size;
  head_ = (head_ + 1) % kCapacity;
  ++count_;
  ++total_;
}

// ring_mutex_ held.
void LogCaptureSink::DropOldest() {
  // Adding kCapacity first keeps the unsigned difference from wrapping: with a capacity of 8, head
  // 2 and count 5 the oldest entry is at (2 + 8 - 5) % 8 = 5.
  Entry& oldest = ring_[(head_ + kCapacity - count_) % kCapacity];
  bytes_ -= EntryBytes(oldest);
  oldest = Entry{};  // gives the strings' memory back
  --count_;
}

std::vector<LogCaptureSink::Entry> LogCaptureSink::Snapshot() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  std::vector<Entry> out;
  out.reserve(count_);
  uint64_t start = (head_ + kCapacity - count_) % kCapacity;
  for (uint64_t i = 0; i < count_; ++i) out.push_back(ring_[(start + i) % kCapacity]);
  return out;
}

uint64_t LogCaptureSink::head() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  return head_;
}

uint64_t LogCaptureSink::count() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  return count_;
}

uint64_t LogCaptureSink::bytes() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  return bytes_;
}

uint64_t LogCaptureSink::total() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  return total_;
}

}  // namespace rex
