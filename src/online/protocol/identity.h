#pragma once

// The folder's persistent online identity (a random 256-bit token in a small
// text file), the friend code derived from it, the lock that keeps a second
// process off the same identity, and the player-name filter. The token is a
// credential: nothing here logs it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tbx::online {

struct Identity {
  std::string token;        // 64 lowercase hex characters; empty when error is set
  std::string friend_code;  // XXXX-XXXX; empty when error is set
  bool temporary = false;   // in memory only (the instance lock was taken)
  std::string error;        // empty on success
};

// Code characters of a friend code: A-Z without I and O, digits 2-9 (5 bits each).
inline constexpr std::string_view kFriendCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Hashed in front of the token. Codes agree between installations only while this is the same.
inline constexpr std::string_view kFriendCodePrefix = "tbx-friend-v1:";
static_assert(kFriendCodePrefix.size() == 14);

inline constexpr std::string_view kIdentityFileName = "tbx_online_identity.ini";
inline constexpr std::string_view kInstanceLockFileName = "online_instance.lock";

// Owning handle of the open lock file; the lock lasts as long as the handle.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

// The folder's identity, created (mode 0600) when the file does not exist yet.
// Concurrent creators all end with the token that was actually stored.
Identity LoadOrCreateIdentity(const std::filesystem::path& folder);
Identity ReadIdentityFile(const std::filesystem::path& path);
Identity MakeTemporaryIdentity();
// The token as given (not validated) with its friend code.
Identity IdentityFromToken(std::string_view token);
// The friend code of a token: the same token gives the same code everywhere.
std::string FriendCodeFromToken(std::string_view token);
// A friend code in its one written form: XXXX-XXXX of code characters (upper case).
bool IsCanonicalFriendCode(std::string_view text);
// Exactly 64 characters 0-9 a-f.
bool IsIdentityToken(std::string_view text);

// Present while this process holds the folder's lock file exclusively.
std::optional<InstanceLock> AcquireInstanceLock(const std::filesystem::path& folder);

// The longest player name, in bytes.
inline constexpr std::size_t kMaxPlayerNameBytes = 16;

// At most 16 of the name's ASCII letters, digits, '_' and '-'; "Player" when none.
std::string SanitizePlayerName(std::string_view name);

// count random bytes from the system generator as 2*count lowercase hex; empty on failure.
std::string RandomHex(std::size_t count);

}  // namespace tbx::online
