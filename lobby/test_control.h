#pragma once
// What only --test-admin uses: each link's transcript, forced failures (answers refused, never sent,
// delayed or held), refused upgrades, mangled peer candidates, and the admin operations over the
// lobby's state. The lobby holds one only when started with that option.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tbx::lobby {

// The admin commands and their answers (not messages of the protocol: the test harness sends them).
using Json = nlohmann::json;

class Lobby;
struct Link;

class TestControl {
 public:
  struct Rule {        // for the next requests of one op
    std::string code;  // refuse with this code; empty: answer normally
    bool never = false;
    int64_t delay_ms = 0;
    bool hold = false;
    int count = 1;
  };

  explicit TestControl(Lobby& lobby) : lobby_(lobby) {}

  void Opened(uint64_t link);  // starts the link's transcript
  void Record(const Link& link, const char* direction, std::string_view text);
  // The rule for one request of this op, counted off.
  std::optional<Rule> TakeRule(const std::string& op);
  void Hold(uint64_t link, std::string text);
  void Delay(int64_t due_ms, uint64_t link, std::string text);
  // Delayed answers whose time has come, in order.
  std::vector<std::pair<uint64_t, std::string>> DueAnswers(int64_t now);
  int RefuseUpgradeStatus(int64_t now) const { return now < refuse_upgrades_until_ms_ ? refuse_upgrades_status_ : 0; }
  bool mangle_candidates() const { return mangle_candidates_; }

  nlohmann::json Admin(const nlohmann::json& command);
  // The players' friend lists for the state, read before it is made (none: the read failed).
  std::map<std::string, std::optional<std::vector<std::string>>> friends_read_;

 private:
  struct Delayed {
    int64_t due_ms;
    uint64_t link;
    std::string text;
  };
  struct Transcript {
    std::string player;
    std::vector<std::string> lines;
  };

  Lobby& lobby_;
  std::map<std::string, Rule> rules_;
  std::deque<Delayed> delayed_;
  std::vector<std::pair<uint64_t, std::string>> held_;
  int64_t refuse_upgrades_until_ms_ = 0;
  int refuse_upgrades_status_ = 429;
  bool mangle_candidates_ = false;
  std::map<uint64_t, Transcript> transcripts_;
};

}  // namespace tbx::lobby
