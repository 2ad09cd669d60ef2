/*
 * Finds the game partition of a disc image, lists its directory tables and reads, hashes or copies
 * the files they name. Open has to succeed first: it picks the partition base and starts
 * ReadDirectory, which fills the entries that the other methods take offsets and sizes from.
 * ReadFile, HashFile and the fallback path of ExtractAll move the position of one shared stream,
 * so calls on one object must not overlap. ExtractAll tries kernel copies through a second
 * descriptor first and hands finished files to a background thread.
 */
#include "launcher/disc_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "qvx/sha256.h"

namespace tbx {

namespace {

constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";
// Leaves out the literal's terminating zero, which is not compared.
constexpr std::size_t kMagicSize = 20;

// The minimum size is the base plus 0x10800, the end of the 2048-byte descriptor sector at base +
// 0x10000. An image below it cannot hold that descriptor.
struct PartitionCandidate {
  std::uint64_t base;
  std::uint64_t minimum_size;
};

// Largest first: a full disc image holds the game partition further in.
constexpr PartitionCandidate kCandidates[] = {
    {0x18300000, 0x18310800},
    {0xFD90000, 0xFDA0800},
    {0x2080000, 0x2090800},
    {0, 0x10800},
};

// Path text kept for all entries together; a legitimate disc needs a tiny
// fraction of this, a hostile one could otherwise exhaust memory.
constexpr std::uint64_t kMaxPathBytes = 256ull << 20;

// Built from single bytes, so the result does not depend on the host's byte order or on alignment:
// 34 12 gives 0x1234.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool IsUnsafeName(std::string_view name) {
  if (name == "." || name == "..") return true;
  // The byte has to be unsigned: as a signed char, values from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : name) {
    if (c < 0x20) return true;
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        return true;
      default:
        break;
    }
  }
  return false;
}

DiscResult Fail(DiscCode code, std::string message) { return DiscResult{code, std::move(message)}; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

DiscImage::~DiscImage() {
  if (copy_fd_ >= 0) ::close(copy_fd_);
}

// Clears the stream state first, because a failed or short read earlier would make the seek fail.
// A read that ends before `size` bytes counts as a failure.
bool DiscImage::ReadAt(std::uint64_t offset, void* data, std::size_t size) {
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(offset));
  if (!stream) return false;
  stream.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(stream.gcount()) == size;
}

// Starts from empty lists and counters, so one object can open several images in turn; entry
// pointers from an earlier Open are then invalid.
DiscResult DiscImage::Open(const std::filesystem::path& image, const std::atomic<bool>* cancel) {
  entries.clear();
  total_file_bytes = 0;
  file_count = 0;
  tables_read_.clear();
  path_bytes_ = 0;
  table_bytes_ = 0;
  cancel_ = cancel;

  stream.close();
  stream.clear();
  stream.open(image, std::ios::binary | std::ios::in);
  if (!stream.is_open()) return Fail(DiscCode::kCannotOpen, "cannot open the image");
  if (copy_fd_ >= 0) ::close(copy_fd_);
  // Failure here is not an error: copy_fd_ stays negative and ExtractAll copies through the stream
  // instead.
  copy_fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  // The files are read front to back: a larger read-ahead when the image is not in memory.
  if (copy_fd_ >= 0) ::posix_fadvise(copy_fd_, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(image, ec);
  if (ec) return Fail(DiscCode::kCannotOpen, ec.message());
  image_size = size;

  bool found = false;
  std::uint8_t descriptor[kSectorSize];
  for (const PartitionCandidate& c : kCandidates) {
    if (image_size < c.minimum_size) continue;
    if (!ReadAt(c.base + 0x10000, descriptor, sizeof(descriptor))) continue;
    if (std::memcmp(descriptor, kMagic, kMagicSize) != 0) continue;
    // 0x7EC + 20 = 0x800, so the second magic fills the last bytes of the sector. Requiring both
    // keeps a chance match at the start from selecting a wrong base.
    if (std::memcmp(descriptor + 0x7EC, kMagic, kMagicSize) != 0) continue;
    partition_base = c.base;
    found = true;
    break;
  }
  if (!found) return Fail(DiscCode::kNoPartition, "no XDVDFS volume descriptor");

  // The descriptor holds the root table's sector at 0x14 and its size in bytes at 0x18. Sectors
  // count from the partition base, not from the start of the image.
  DiscResult walk = ReadDirectory(Le32(descriptor + 0x14), Le32(descriptor + 0x18), "", 0);
  // The caller's flag is not needed beyond the walk, so the pointer to it is dropped.
  cancel_ = nullptr;
  if (walk.code != DiscCode::kOk) return walk;
  if (entries.empty()) return Fail(DiscCode::kDamaged, "the image has no files");
  return {};
}

// Reads one table, appends its entries, then recurses into the folders it found. Each table is a
// binary tree of nodes linked by offsets. `prefix` is empty for the root and otherwise ends in
// "/", so a name can be appended directly.
DiscResult DiscImage::ReadDirectory(std::uint32_t sector, std::uint32_t size, const std::string& prefix, int depth) {
  // An empty folder has no table, so its sector is not looked at.
  if (size == 0) return {};
  if (Cancelled()) return Fail(DiscCode::kCancelled, "");
  // Widened before multiplying: sector 0x200000 times 2048 is already 2^32 and would wrap to 0 in
  // 32 bits.
  const std::uint64_t start = partition_base + static_cast<std::uint64_t>(sector) * kSectorSize;
  // A table reached a second time (a loop, or two folders sharing one table)
  // would repeat its whole subtree: treat it like a table out of range.
  const bool seen = std::find(tables_read_.begin(), tables_read_.end(), sector) != tables_read_.end();
  if (depth > kMaxDepth || size > kMaxTableSize || start + size > image_size || seen ||
      table_bytes_ + size > image_size)
    return Fail(DiscCode::kDamaged, "directory table out of range below " + Quoted(prefix));
  tables_read_.push_back(sector);
  table_bytes_ += size;

  struct Subdirectory {
    std::string prefix;
    std::uint32_t sector;
    std::uint32_t size;
  };
  // Collected here and walked after the loop, so that nested levels do not each keep a table of up
  // to 64 MiB in memory.
  std::vector<Subdirectory> subdirectories;
  {
    std::vector<std::uint8_t> table(size, 0);
    if (!ReadAt(start, table.data(), size)) return Fail(DiscCode::kDamaged, "cannot read a directory table");

    std::vector<bool> visited(size / 4 + 1, false);
    // Offset 0 is the tree's root node. An explicit stack keeps a long one-sided chain of nodes
    // from deepening the call stack.
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
      const std::uint32_t t = stack.back();
      stack.pop_back();
      // Looks at the flag only while the entry count is a multiple of 4096, which keeps the check
      // cheap.
      if ((entries.size() & 0xFFF) == 0 && Cancelled()) return Fail(DiscCode::kCancelled, "");
      // A node out of range was never visited: test the range first so the
      // visited set is only indexed inside the table.
      if (static_cast<std::uint64_t>(t) + 14 > size) return Fail(DiscCode::kDamaged, "directory entry out of range");
      // Links are in units of 4 bytes, so t / 4 identifies a node.
      if (visited[t / 4]) continue;
      visited[t / 4] = true;
      const std::uint8_t* node = table.data() + t;
      // Node layout: left link at 0, right link at 2, data sector at 4, data size at 8, attributes
      // at 12, name length at 13, name from 14. The 14 fixed bytes were range-checked above; the
      // name needs its own check.
      const std::uint8_t n = node[13];
      if (n == 0 || static_cast<std::uint64_t>(t) + 14 + n > size)
        return Fail(DiscCode::kDamaged, "invalid directory entry");

      const std::uint16_t left = Le16(node);
      const std::uint16_t right = Le16(node + 2);
      const std::uint32_t data_sector = Le32(node + 4);
      const std::uint32_t data_size = Le32(node + 8);
      const bool is_directory = (node[12] & 0x10) != 0;
      const std::string_view name(reinterpret_cast<const char*>(node + 14), n);

      if (IsUnsafeName(name)) return Fail(DiscCode::kUnsafeName, "unsafe name below " + Quoted(prefix));

      // Both 0 and 0xFFFF mean no child. A link of 5 leads to byte 20. The right child is pushed
      // last and visited first, so entries do not come out in name order.
      if (left != 0 && left != 0xFFFF) stack.push_back(static_cast<std::uint32_t>(left) * 4);
      if (right != 0 && right != 0xFFFF) stack.push_back(static_cast<std::uint32_t>(right) * 4);

      if (entries.size() >= kMaxEntries) return Fail(DiscCode::kDamaged, "too many entries");
      DiscEntry entry;
      entry.path = prefix;
      // Copies the name, which until here is a view into the table buffer.
      entry.path.append(name);
      path_bytes_ += entry.path.size();
      if (path_bytes_ > kMaxPathBytes) return Fail(DiscCode::kDamaged, "too many entries");
      entry.offset = partition_base + static_cast<std::uint64_t>(data_sector) * kSectorSize;
      entry.size = data_size;
      entry.is_directory = is_directory;

      if (is_directory) {
        subdirectories.push_back({entry.path + "/", data_sector, data_size});
      } else {
        // Only files are checked here; a folder's range is checked when ReadDirectory gets its
        // table.
        if (entry.offset + entry.size > image_size)
          return Fail(DiscCode::kDamaged, Quoted(entry.path) + " extends past the end of the image");
        total_file_bytes += entry.size;
        ++file_count;
      }
      entries.push_back(std::move(entry));
    }
  }  // the table's buffer is released before the walk goes deeper

  for (const Subdirectory& sub : subdirectories) {
    DiscResult result = ReadDirectory(sub.sector, sub.size, sub.prefix, depth + 1);
    if (result.code != DiscCode::kOk) return result;
  }
  return {};
}

// Linear search ignoring ASCII case; the first match wins. The pointer refers into `entries` and
// lasts until they change.
const DiscEntry* DiscImage::Find(std::string_view path) const {
  for (const DiscEntry& entry : entries) {
    if (EqualsIgnoreAsciiCase(entry.path, path)) return &entry;
  }
  return nullptr;
}

// Holds the whole file in memory, and its size comes from the image, so a failed allocation is
// returned as an error. After a failed read `bytes` still has the full length; only the code
// tells.
DiscResult DiscImage::ReadFile(const DiscEntry& entry, std::vector<std::uint8_t>& bytes) {
  try {
    bytes.assign(entry.size, 0);
  } catch (const std::bad_alloc&) {
    bytes.clear();
    return Fail(DiscCode::kDamaged, "cannot read " + Quoted(entry.path));
  }
  if (!ReadAt(entry.offset, bytes.data(), bytes.size()))
    return Fail(DiscCode::kDamaged, "cannot read " + Quoted(entry.path));
  return {};
}

// Compares the first path element only. With "Extra" in `skip`, the folder "extra" and
// "extra/a.bin" are skipped, but "data/extra/a.bin" is not. For a file in the root `top` stays
// empty, so a file named "Extra" is kept.
bool DiscImage::IsSkipped(const std::vector<std::string>& skip, const DiscEntry& entry) {
  if (skip.empty()) return false;
  std::string_view top;
  const std::size_t slash = entry.path.find('/');
  if (slash != std::string::npos) {
    top = std::string_view(entry.path).substr(0, slash);
  } else if (entry.is_directory) {
    top = entry.path;
  }
  for (const std::string& item : skip) {
    if (EqualsIgnoreAsciiCase(item, top)) return true;
  }
  return false;
}

namespace {

// write may take only part of the data, so the loop goes on from where it stopped. Zero bytes
// written counts as failure, since retrying could loop forever.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Starts the writeback of finished files on a thread of its own, so that the
// copy goes on while the kernel queues their pages for the disk; the flush at
// the end of the installation then waits only for the tail. Each file is
// handed over as a duplicate descriptor, which this thread closes.
class WritebackStarter {
 public:
  WritebackStarter() : thread_([this] { Run(); }) {}
  WritebackStarter(const WritebackStarter&) = delete;
  WritebackStarter& operator=(const WritebackStarter&) = delete;
  ~WritebackStarter() {
    {
      // Set under the mutex, so the thread cannot miss the change between testing its condition
      // and going to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void Start(int fd) {
    // The caller closes its own descriptor right afterwards; the duplicate keeps the file open
    // until the thread gets to it.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;  // only a hint: the final flush writes it anyway
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(copy);
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // Reached with an empty queue only when stopping, so descriptors still queued are handled
      // and closed before the thread ends.
      if (pending_.empty()) return;
      const int fd = pending_.front();
      pending_.pop_front();
      // Released during the system calls, so Start does not wait for the disk.
      lock.unlock();
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> pending_;
  bool stopping_ = false;
  // Declared last: members are constructed in order, and the thread uses the mutex, the queue and
  // the flag at once.
  std::thread thread_;
};

}  // namespace

// The digest stays empty unless kOk is returned. An entry of size 0 skips the loop and gets the
// digest of no data.
DiscResult DiscImage::HashFile(const DiscEntry& entry, std::string& digest, const std::atomic<bool>* cancel) {
  digest.clear();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyChunk]);
  qvx::Sha256Context context;
  std::uint64_t remaining = entry.size;
  while (remaining > 0) {
    if (cancel != nullptr && cancel->load()) return Fail(DiscCode::kCancelled, "");
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, remaining));
    if (!ReadAt(entry.offset + (entry.size - remaining), buffer.get(), chunk))
      return Fail(DiscCode::kDamaged, "cannot read " + Quoted(entry.path));
    qvx::Sha256Feed(context, buffer.get(), chunk);
    context.total += chunk;
    remaining -= chunk;
  }
  digest = qvx::Sha256DigestHex(qvx::Sha256Finish(context));
  return {};
}

// Stops at the first error or cancel and leaves what was written so far; removing it is up to the
// caller. Leaving the function also waits for the writeback thread.
DiscResult DiscImage::ExtractAll(const std::filesystem::path& destination, const std::vector<std::string>& skip,
                                 const DiscProgress& progress) {
  std::uint64_t total = 0;
  for (const DiscEntry& entry : entries) {
    // Counts just what will be copied, so `done` ends equal to `total`.
    if (!entry.is_directory && !IsSkipped(skip, entry)) total += entry.size;
  }
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyChunk]);
  std::uint64_t done = 0;
  WritebackStarter writeback;

  for (const DiscEntry& entry : entries) {
    if (IsSkipped(skip, entry)) continue;
    // Names were checked at Open: no separators, no "." or "..", so the
    // joined path stays below the destination.
    const std::filesystem::path output = destination / std::filesystem::path(entry.path);
    std::error_code ec;
    if (entry.is_directory) {
      std::filesystem::create_directories(output, ec);
      if (ec) return Fail(DiscCode::kCannotWrite, "cannot create " + Quoted(entry.path) + ": " + ec.message());
      continue;
    }
    // The error is not examined: if the folder is missing, the open below fails and reports it.
    std::filesystem::create_directories(output.parent_path(), ec);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Fail(DiscCode::kCannotWrite, "cannot create " + Quoted(entry.path));

    // Reset for each file: one short kernel copy sends the rest of that file through the buffer,
    // and the next file tries the kernel again.
    bool kernel_copy = copy_fd_ >= 0;
    std::uint64_t remaining = entry.size;
    while (remaining > 0) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, remaining));
      const std::uint64_t at = entry.offset + (entry.size - remaining);
      // The kernel copies the chunk without passing it through this process;
      // anything short of the whole chunk goes the read-and-write way, which
      // tells a read error from a write error.
      bool copied = false;
      if (kernel_copy) {
        // With an explicit input offset the image descriptor's own position is not used; the
        // output is written at, and advances, its current position.
        off64_t in_offset = static_cast<off64_t>(at);
        const ssize_t n = ::copy_file_range(copy_fd_, &in_offset, fd, nullptr, chunk, 0);
        if (n == static_cast<ssize_t>(chunk)) {
          copied = true;
        } else {
          kernel_copy = false;
          // Undoes a partial copy so the buffer path can redo the whole chunk. If the chunk at 2
          // MiB stopped after 300 KiB, the file is cut back to 2 MiB and the position set there.
          if (n > 0 && ::ftruncate(fd, static_cast<off_t>(entry.size - remaining)) != 0) {
            ::close(fd);
            return Fail(DiscCode::kCannotWrite, "cannot write " + Quoted(entry.path));
          }
          if (::lseek(fd, static_cast<off_t>(entry.size - remaining), SEEK_SET) < 0) {
            ::close(fd);
            return Fail(DiscCode::kCannotWrite, "cannot write " + Quoted(entry.path));
          }
        }
      }
      if (!copied) {
        stream.clear();
        stream.seekg(static_cast<std::streamoff>(at));
        stream.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(chunk));
        if (!stream || static_cast<std::size_t>(stream.gcount()) != chunk) {
          ::close(fd);
          return Fail(DiscCode::kDamaged, "cannot read " + Quoted(entry.path));
        }
        if (!WriteAll(fd, buffer.get(), chunk)) {
          ::close(fd);
          return Fail(DiscCode::kCannotWrite, "cannot write " + Quoted(entry.path));
        }
      }
      remaining -= chunk;
      done += chunk;
      if (progress && !progress(done, total)) {
        ::close(fd);
        return Fail(DiscCode::kCancelled, "");
      }
    }
    if (entry.size > 0) writeback.Start(fd);
    // Checked because some file systems report a failed write only at close.
    if (::close(fd) != 0) return Fail(DiscCode::kCannotWrite, "cannot finish " + Quoted(entry.path));
  }
  return {};
}

}  // namespace tbx
