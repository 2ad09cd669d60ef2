// The online layer's title overrides: the check that a group of hooked title
// functions is the code they were written for, and the throttled lines every
// override shares.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "title/gated_sites.h"

namespace tbx {

// One hooked guest address and the four instruction words expected there (the
// title's gated sites, title/gated_sites.h).
using FingerprintSite = GatedSite;

inline constexpr int kOverrideGroupCount = kOnlineGroupCount;

// The sites of one override group (0-6), in the order they are checked; empty
// for any other number.
std::span<const FingerprintSite> OverrideGroupSites(int group);

// Reads one big-endian guest word, empty when it cannot be read.
using GuestWordReader = std::function<std::optional<uint32_t>(uint32_t address)>;

// The index of the first site whose words differ from what `read` gives (a site
// above 0x8FFFFFF0 or an unreadable word differs); none when all match. Without
// guest memory the first site differs.
std::optional<size_t> FirstMismatchingSite(std::span<const FingerprintSite> sites, bool have_memory,
                                           const GuestWordReader& read);

// True when every site of the group holds its expected words. Evaluated once per
// process (the first call writes the "fingerprint group" line), then cached.
bool GroupOk(int group, uint8_t* base);
// Tests only: every group back to "not evaluated yet".
void ForgetGroupResultsForTesting();
// Tests only: every throttle's keys and budget forgotten.
void ForgetLogThrottlesForTesting();

// Throttled lines: per key, a line only when the change value differs from the
// last logged one and the key's interval has passed, within a line budget.
class LogThrottle {
 public:
  LogThrottle(double min_interval_s, uint32_t line_budget)
      : min_interval_s_(min_interval_s), line_budget_(line_budget) {}

  struct Decision {
    bool write = false;
    uint64_t calls = 0;  // the key's calls so far, this one included
  };
  // Counts one call of `key` at `now` (online-clock seconds). Not locked.
  Decision Note(std::string_view key, uint64_t change, double now);
  uint32_t lines_written() const { return lines_; }

 private:
  struct Entry {
    uint64_t last_change = 0;
    double last_time = 0.0;
    uint64_t calls = 0;
    bool logged = false;
  };
  double min_interval_s_;
  uint32_t line_budget_;
  uint32_t lines_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Throttle classes of LogXbox.
inline constexpr int kXboxCallClass = 0;
inline constexpr int kSocketCallClass = 1;

// "[ONLINE-XBOX] api=<api> <connection> args=<args> result=0x%08X calls=N".
void LogXbox(int throttle_class, std::string_view key, uint64_t change, std::string_view api, std::string_view args,
             uint32_t result);
// "[ONLINE-GAME] <text> calls=N".
void LogOnlineGame(std::string_view key, uint64_t change, std::string_view text);

// True while the online play setting is on (read without a lock).
bool OnlinePlayEnabled();

// The "hooks linked" line: which online overrides this program carries.
void LogOnlineGameHooks();

}  // namespace tbx
