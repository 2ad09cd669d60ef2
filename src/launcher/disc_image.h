#pragma once

// Reader of Xbox 360 disc images in the XDVDFS file system: finds the game
// partition, lists the file tree with strict safety checks, reads one file and
// copies every file into a folder with progress and cancel.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tbx {

struct DiscEntry {
  std::string path;  // names joined by "/", bytes as stored in the image
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool is_directory = false;
};

enum class DiscCode {
  kOk,
  kCannotOpen,
  kNoPartition,  // no XDVDFS partition
  kDamaged,      // damaged or unreadable
  kUnsafeName,
  kCancelled,
  kCannotWrite,  // the output cannot be written
};

struct DiscResult {
  DiscCode code = DiscCode::kOk;
  std::string message;
};

// (bytes copied so far, total bytes to copy) -> false to cancel.
using DiscProgress = std::function<bool(std::uint64_t, std::uint64_t)>;

class DiscImage {
 public:
  static constexpr std::uint64_t kSectorSize = 2048;
  static constexpr std::uint64_t kMaxTableSize = 0x4000000;
  static constexpr int kMaxDepth = 32;
  static constexpr std::size_t kMaxEntries = 0x100000;
  static constexpr std::size_t kCopyChunk = 1 << 20;

  DiscImage() = default;
  DiscImage(const DiscImage&) = delete;
  DiscImage& operator=(const DiscImage&) = delete;
  ~DiscImage();

  // `cancel`, when given, is checked while the tables are walked: set, the
  // walk ends with kCancelled.
  DiscResult Open(const std::filesystem::path& image, const std::atomic<bool>* cancel = nullptr);
  const DiscEntry* Find(std::string_view path) const;
  DiscResult ReadFile(const DiscEntry& entry, std::vector<std::uint8_t>& bytes);
  // SHA-256 of the entry's data (lower-case hex), read in blocks of kCopyChunk
  // so that no more than one block is held; kOk, kDamaged, or kCancelled when `cancel` is set.
  DiscResult HashFile(const DiscEntry& entry, std::string& digest, const std::atomic<bool>* cancel = nullptr);
  DiscResult ExtractAll(const std::filesystem::path& destination, const std::vector<std::string>& skip,
                        const DiscProgress& progress);
  static bool IsSkipped(const std::vector<std::string>& skip, const DiscEntry& entry);

  std::ifstream stream;
  std::uint64_t image_size = 0;
  std::uint64_t partition_base = 0;
  std::vector<DiscEntry> entries;
  std::uint64_t total_file_bytes = 0;
  std::uint64_t file_count = 0;

 private:
  DiscResult ReadDirectory(std::uint32_t sector, std::uint32_t size, const std::string& prefix, int depth);
  bool ReadAt(std::uint64_t offset, void* data, std::size_t size);
  bool Cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

  // A second descriptor of the image for kernel-side copies during ExtractAll.
  int copy_fd_ = -1;
  std::vector<std::uint32_t> tables_read_;  // start sectors of the tables already walked
  std::uint64_t path_bytes_ = 0;
  // Bytes of all tables read so far: a real image's tables never add up to
  // more than the image, however its folders point at them.
  std::uint64_t table_bytes_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;
};

// Equal length and equal bytes after ASCII lower-casing.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace tbx
