#include "rex/log_capture_sink.h"

#include <spdlog/details/log_msg.h>

namespace rex {

void LogCaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string logger(msg.logger_name.data(), msg.logger_name.size());
  spdlog::memory_buf_t buffer;
  formatter_->format(msg, buffer);
  std::string text(buffer.data(), buffer.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::lock_guard<std::mutex> lock(ring_mutex_);
  Entry& e = ring_[head_];
  e.level = static_cast<int32_t>(msg.level);
  e.logger = std::move(logger);
  e.text = std::move(text);
  head_ = (head_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
  ++total_;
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

uint64_t LogCaptureSink::total() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  return total_;
}

}  // namespace rex
