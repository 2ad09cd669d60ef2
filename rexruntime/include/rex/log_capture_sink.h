#pragma once
// Keeps the most recent log lines for the console overlay: at most 2048 lines
// and 1 MiB of text (logger names and lines), the oldest going first.

#include <spdlog/sinks/base_sink.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rex {

class LogCaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr size_t kCapacity = 2048;
  static constexpr size_t kByteCapacity = size_t{1} << 20;
  struct Entry {
    int32_t level = 2;  // spdlog level; slots not yet written hold info
    std::string logger;
    std::string text;  // formatted, without trailing line breaks
  };

  LogCaptureSink() = default;

  // Valid entries, oldest first.
  std::vector<Entry> Snapshot() const;
  uint64_t head() const;
  uint64_t count() const;
  // Bytes of logger names and texts of the valid entries.
  uint64_t bytes() const;
  // Lines captured since creation; a change shows that lines arrived.
  uint64_t total() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void DropOldest();

  mutable std::mutex ring_mutex_;
  std::array<Entry, kCapacity> ring_{};
  uint64_t head_ = 0;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t total_ = 0;
};

}  // namespace rex
