/*
 * Creates, stores and reads the token that identifies an installation, and derives the friend code
 * from it with SHA-256. LoadOrCreateIdentity writes a new token to a temporary file, flushes it,
 * links it to the final name and reads that name back, so that processes racing in one folder
 * agree on the token. Read, write and random failures are reported in Identity::error. The
 * instance lock does not take part in this: a caller acquires it separately and keeps the handle.
 */
#include "online/protocol/identity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "qvx/file_helpers.h"
#include "qvx/sha256.h"

namespace tbx::online {

namespace {

constexpr std::string_view kIdentityComment =
    "; Online identity of this installation. Keep it private: anyone with this file can play as you.";

// A signal can interrupt open, which is then simply repeated. O_CLOEXEC matters most for the lock
// file: a program started from here would otherwise inherit the descriptor and keep the lock alive
// after this process ends.
int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One write may take only part of the bytes. If 60 of 100 are taken, the next round starts at byte
// 60.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Flushing a file does not flush its directory entry, so a new name could vanish in a power cut
// without this. It is best effort: a failure here is not reported.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = OpenRetrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The temporary file: created new, owner-only, written and flushed to disk.
bool WriteIdentityTemporary(const std::filesystem::path& path, std::string_view token) {
  // O_EXCL: never write through a name that already exists (its mode could be wider than 0600).
  const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string content;
  content.reserve(kIdentityComment.size() + token.size() + 8);
  content.append(kIdentityComment).append("\n").append("token=").append(token).append("\n");
  bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
  // Close stands on the left of && so that it runs even after a failed write; the other way round
  // the descriptor would leak.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

Identity Failed(std::string error) {
  Identity identity;
  identity.error = std::move(error);
  return identity;
}

}  // namespace

// Closing the old descriptor gives up the lock it held. Setting the source to -1 keeps its
// destructor from closing the descriptor this object now owns.
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because getrandom may deliver fewer bytes than asked for. A count of 0 also gives an empty
// string, which callers would take for a failure.
std::string RandomHex(std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::string();
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  hex.reserve(count * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte from 128 up would be negative and index outside kHex. Byte 0xa7
    // gives "a7".
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

bool IsCanonicalFriendCode(std::string_view text) {
  if (text.size() != 9 || text[4] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != 4 && kFriendCodeAlphabet.find(text[i]) == std::string_view::npos) return false;
  return true;
}

// Upper-case hex is refused. The friend code is hashed from the token's text, so the same number
// in other letters would give another code.
bool IsIdentityToken(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Each of the first 8 digest bytes gives one character from its low 5 bits, 40 bits in all, so
// different tokens can share a code. A digest starting with 2f gives 47, and 47 & 31 is 15, the
// letter R.
std::string FriendCodeFromToken(std::string_view token) {
  std::string input;
  input.reserve(kFriendCodePrefix.size() + token.size());
  input.append(kFriendCodePrefix).append(token);
  const std::string digest = qvx::Sha256Hex(input);
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string code;
  code.reserve(9);
  for (int i = 0; i < 8; ++i) {
    const int byte = nibble(digest[2 * i]) * 16 + nibble(digest[2 * i + 1]);
    code.push_back(kFriendCodeAlphabet[byte & 31]);
    if (i == 3) code.push_back('-');
  }
  return code;
}

Identity IdentityFromToken(std::string_view token) {
  Identity identity;
  identity.token = std::string(token);
  identity.friend_code = FriendCodeFromToken(token);
  return identity;
}

Identity MakeTemporaryIdentity() {
  // 32 bytes make the 64 hex characters that IsIdentityToken asks for.
  const std::string token = RandomHex(32);
  if (token.empty()) return Failed("the system random generator failed");
  Identity identity = IdentityFromToken(token);
  identity.temporary = true;
  return identity;
}

// The first line with a valid token wins, and other lines are skipped. Nothing is trimmed except a
// trailing carriage return, so "token = ..." with spaces does not match.
Identity ReadIdentityFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failed("cannot read " + path.string());
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, equals);
    const std::string_view value = std::string_view(line).substr(equals + 1);
    if (key != "token" || !IsIdentityToken(value)) continue;
    return IdentityFromToken(value);
  }
  return Failed(path.string() + " is damaged; delete it to make a new online identity");
}

Identity LoadOrCreateIdentity(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kIdentityFileName;
  struct stat status {};
  // A file that is already there is only read. If it is damaged, the caller gets the error and no
  // new token is made over it.
  if (::stat(path.c_str(), &status) == 0) return ReadIdentityFile(path);

  const std::string token = RandomHex(32);
  if (token.empty()) return Failed("the system random generator failed");
  std::error_code ignored;
  // An error is ignored here because a folder that could not be made shows up as a failed write
  // below.
  std::filesystem::create_directories(folder, ignored);

  std::filesystem::path temporary = path;
  // The random ending gives simultaneous creators separate temporary files. Should it come back
  // empty, O_EXCL still refuses a name in use.
  temporary += ".new" + RandomHex(3);
  if (!WriteIdentityTemporary(temporary, token)) return Failed("cannot write " + temporary.string());

  // link() never replaces an existing name: when another process got there
  // first, its file wins and this token is dropped.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    struct stat final_status {};
    // This tells the two causes of a failed link apart: if the name exists, another process was
    // first; if it does not, linking itself failed.
    if (::lstat(path.c_str(), &final_status) != 0) {
      if (errno != ENOENT) {
        ::unlink(temporary.c_str());
        return Failed("cannot check " + path.string());
      }
      // No hard links on this file system: move the file into place instead.
      qvx::ReplaceFileUtf8(temporary.string(), path.string());
    }
  }
  ::unlink(temporary.c_str());
  SyncFolder(folder);
  // Reads the stored file instead of using the local token, which may have lost the race. A failed
  // move also surfaces here as a read error.
  return ReadIdentityFile(path);
}

std::optional<InstanceLock> AcquireInstanceLock(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::filesystem::path path = folder / kInstanceLockFileName;
  const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return std::nullopt;
  // LOCK_NB makes this return at once when the lock is taken. The lock belongs to this one open of
  // the file, so a second call in the same process fails too while the first handle lives.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

// Works byte by byte, and dropped bytes do not count towards the limit: "A b!" becomes "Ab".
// Letters outside ASCII disappear.
std::string SanitizePlayerName(std::string_view name) {
  std::string kept;
  for (const char c : name) {
    if (kept.size() == kMaxPlayerNameBytes) break;
    const bool allowed =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (allowed) kept.push_back(c);
  }
  return kept.empty() ? std::string("Player") : kept;
}

}  // namespace tbx::online
