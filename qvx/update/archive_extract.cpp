/*
 * Unpacks a ZIP held in memory into a staging folder and stops at the first entry that breaks a
 * rule. Both public functions prepare the folder, test the archive's size and hand the bytes to
 * ExtractIntoStaging; one reads them from disk first, the other borrows the caller's. Entries are
 * handled in archive order: name rules, then type and size rules, then a full read into memory,
 * then the write. A late refusal therefore leaves earlier files in staging, and failures travel as
 * false plus a sentence in the error string.
 */
#include "qvx/update/archive_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

#include "qvx/update/path_rules.h"

namespace qvx::update {

namespace {

constexpr const char* kCannotCreateStaging = "Cannot create the update staging folder.";
constexpr const char* kCannotRead = "Cannot read the downloaded update.";
constexpr const char* kTooLarge = "The downloaded update is too large.";
constexpr const char* kNotZip = "The downloaded update is not a valid ZIP archive.";
constexpr const char* kTooManyFiles = "The update archive holds too many files.";
constexpr const char* kDamaged = "The update archive is damaged.";
constexpr const char* kNoName = "The update archive holds an entry without a name.";
constexpr const char* kUnsupported = "The update archive uses an unsupported entry.";
constexpr const char* kTooLargeUnpacked = "The update archive is too large when unpacked.";
constexpr const char* kOutside = "The update archive contains a path outside the staging folder.";

// The archive's bytes; libzip reads them in place.
struct Buffer {
  // Comes from malloc, hence the free. It must outlive the archive opened over it, which holds
  // because the owner's frame encloses the whole extraction.
  void* data = nullptr;
  ~Buffer() { std::free(data); }
};

struct ArchiveCloser {
  // Discarding closes the archive without writing anything back, and also frees the source the
  // archive took over when it was opened.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

bool Fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// Folds A to Z and leaves other bytes, such as those of UTF-8 sequences, alone. The result is a
// key for finding duplicates and is not used as a path.
std::string LowerAscii(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Needs `size` bytes: an earlier end, as when the file shrank after it was measured, is a failure,
// while bytes beyond `size` are not read.
bool ReadWholeFile(const std::filesystem::path& path, std::uint64_t size, Buffer& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // malloc(0) may return null, which would look like a failed allocation, so an empty file still
  // gets one byte.
  buffer.data = std::malloc(size ? size : 1);
  bool ok = buffer.data != nullptr;
  std::uint64_t done = 0;
  while (ok && done < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(buffer.data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return ok;
}

// The whole entry, exactly `size` bytes: a shorter or longer stream, or one
// whose CRC does not match, is damage.
bool ReadEntry(zip_t* archive, zip_uint64_t index, std::uint64_t size, std::unique_ptr<char[]>& data) {
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return false;
  data.reset(new (std::nothrow) char[size ? size : 1]);
  if (!data) return false;
  std::uint64_t done = 0;
  while (done < size) {
    const zip_int64_t n = zip_fread(file.get(), data.get() + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  // libzip compares the CRC when the stream reaches its end, so this read past the declared size
  // is needed even for an empty entry: 0 means the end was reached, 1 a longer entry and -1 an
  // error such as a wrong CRC.
  char extra = 0;
  return zip_fread(file.get(), &extra, 1) == 0;
}

// An existing regular file is emptied and overwritten, while a symbolic link as the last part of
// the path makes the open fail. Short writes continue from `done`.
bool WriteFile(const std::filesystem::path& target, const char* data, std::uint64_t size, mode_t mode) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = true;
  std::uint64_t done = 0;
  while (ok && done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::uint64_t>(n);
  }
  // The staged mode is exact, whatever the umask took away.
  if (ok && ::fchmod(fd, mode) != 0) ok = false;
  // A delayed write error may be reported only on closing, so this result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool PrepareStaging(const std::filesystem::path& staging, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) return Fail(error, kCannotCreateStaging);
  // create_directories is content with a link that leads to a folder; symlink_status does not
  // follow the link, so such a staging path is refused here.
  const std::filesystem::file_status staging_status = std::filesystem::symlink_status(staging, ec);
  if (ec || staging_status.type() != std::filesystem::file_type::directory) return Fail(error, kCannotCreateStaging);
  return true;
}

// libzip reads the archive's bytes in place; opened read-only, it never writes them.
bool ExtractIntoStaging(void* archive_bytes, std::uint64_t archive_size, const std::filesystem::path& staging,
                        const ArchiveLimits& limits, std::string& error) {
  std::error_code ec;
  zip_error_t zip_error;
  zip_error_init(&zip_error);
  // The 0 tells libzip not to free the bytes, which stay with the caller.
  zip_source_t* source = zip_source_buffer_create(archive_bytes, archive_size, 0, &zip_error);
  if (!source) {
    zip_error_fini(&zip_error);
    return Fail(error, kNotZip);
  }
  // No consistency check at open: it would refuse an exact duplicate name before
  // the duplicate rule below could name it.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &zip_error));
  zip_error_fini(&zip_error);
  if (!archive) {
    // The archive takes over the source only when opening succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(source);
    return Fail(error, kNotZip);
  }

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return Fail(error, kNotZip);
  // Folder entries count towards this limit as well, since the number is the archive's raw entry
  // count.
  if (static_cast<std::uint64_t>(count) > limits.max_entries) return Fail(error, kTooManyFiles);

  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The name's bytes as stored: the path rules look at bytes, and a name not
    // flagged UTF-8 must not be turned into other characters (from the DOS code
    // page) before they do. A name flagged UTF-8 is UTF-8 in its bytes already.
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      return Fail(error, kDamaged);
    }
    const std::string name = stat.name ? stat.name : "";
    if (name.empty()) return Fail(error, kNoName);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0)
      return Fail(error, kDamaged);
    const bool folder = name.back() == '/' || (attributes & 0x10u) != 0;

    std::string normalised;
    std::string reason;
    if (!CheckRelativePath(name, normalised, &reason))
      return Fail(error, "The update archive contains an unsafe path (" + reason + ").");
    if (IsProtectedUpdatePath(normalised))
      return Fail(error, "The update archive contains a protected path: " + normalised + ".");
    // The key is folded, so Data/A.txt and data/a.txt clash; on a file system that ignores case
    // the second would overwrite the first. Folder entries go into the same set as files.
    if (!seen.insert(LowerAscii(normalised)).second)
      return Fail(error, "The update archive contains the same path twice: " + normalised + ".");
    // Folder entries create nothing on disk, so a folder without files does not appear in staging.
    // Their names have still passed the rules above.
    if (folder) continue;

    const bool encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
    const bool supported =
        (stat.valid & ZIP_STAT_COMP_METHOD) && (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE);
    if (encrypted || !supported) return Fail(error, kUnsupported);
    // The upper 16 bits hold the Unix mode, whose top four bits are the file type. A link with
    // mode 0120777 is 0xA1FF there, and the shift leaves 0xA.
    if ((attributes >> 28) == 0xAu)
      return Fail(error, "The update archive contains a symbolic link: " + normalised + ".");

    const std::uint64_t size = stat.size;
    // The first test stops a huge declared size from wrapping the sum to a small number. With a
    // limit of 1000 and 600 bytes written, an entry of 500 makes 1100 and is refused.
    if (size > limits.max_unpacked_bytes || total + size > limits.max_unpacked_bytes)
      return Fail(error, kTooLargeUnpacked);

    std::unique_ptr<char[]> data;
    // The entry is read and checked in full before its target is opened, so a damaged one leaves
    // no file behind.
    if (!ReadEntry(archive.get(), index, size, data)) return Fail(error, kDamaged);

    const std::filesystem::path target = staging / std::filesystem::path(normalised);
    if (!IsPathWithin(target, staging)) return Fail(error, kOutside);
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return Fail(error, kCannotCreateStaging);
    // The program and scripts must start after the update: an execute bit in
    // the Unix mode makes the file 0755.
    const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
    // A Unix mode of 0100755 gives 0755 and 0100640 gives 0644; other bits, such as setuid or
    // group write, are dropped. Entries not marked as Unix get 0644.
    const mode_t mode = system == ZIP_OPSYS_UNIX && (unix_mode & 0111) ? 0755 : 0644;
    if (!WriteFile(target, data.get(), size, mode))
      return Fail(error, "Cannot write the update file " + normalised + ".");
    total += size;
  }
  return true;
}

}  // namespace

bool ExtractUpdateArchive(const std::filesystem::path& archive_path, const std::filesystem::path& staging,
                          const ArchiveLimits& limits, std::string& error) {
  error.clear();
  if (!PrepareStaging(staging, error)) return false;
  std::error_code ec;
  const std::uintmax_t archive_size = std::filesystem::file_size(archive_path, ec);
  if (ec) return Fail(error, kCannotRead);
  // Tested on the file's size, before any memory is allocated for its content.
  if (archive_size > limits.max_archive_bytes) return Fail(error, kTooLarge);
  Buffer bytes;
  if (!ReadWholeFile(archive_path, archive_size, bytes)) return Fail(error, kCannotRead);
  return ExtractIntoStaging(bytes.data, archive_size, staging, limits, error);
}

bool ExtractUpdateArchiveBytes(const void* archive_bytes, std::uint64_t archive_size,
                               const std::filesystem::path& staging, const ArchiveLimits& limits, std::string& error) {
  error.clear();
  if (!PrepareStaging(staging, error)) return false;
  if (archive_size > limits.max_archive_bytes) return Fail(error, kTooLarge);
  return ExtractIntoStaging(const_cast<void*>(archive_bytes), archive_size, staging, limits, error);
}

}  // namespace qvx::update
