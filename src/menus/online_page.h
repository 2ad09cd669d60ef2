#pragma once

// The launcher's Online page: online play on or off, the player's online name,
// the own friend code, friend requests and friends, the ping display and the
// connection test. It keeps the online service running while the launcher
// shows and holds PLAY until a connection test has completed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "menus/friend_code_field.h"
#include "online/clipboard_text.h"

namespace qvx {
class SettingsStore;
class Ui;
}  // namespace qvx

namespace tbx {

namespace online {
struct Snapshot;
}

class OnlinePage {
 public:
  OnlinePage();
  OnlinePage(const OnlinePage&) = delete;
  OnlinePage& operator=(const OnlinePage&) = delete;

  // Written by the launcher every frame before Update: the clipboard's owner.
  void* window_handle = nullptr;
  // Writes one setting to the player's settings file at once.
  std::function<bool(std::string_view key, std::string value)> save_setting;
  // The clipboard the friend code goes through.
  const ClipboardBackend* clipboard = &Sdl2ClipboardBackend;

  // Every launcher frame: applies the online settings to the service, pumps it
  // and records a finished connection test. Returns the notices to show.
  std::vector<std::string> Update(qvx::SettingsStore& settings);
  // True while online play must not start yet.
  bool PlayCheck(qvx::SettingsStore& settings);
  void Draw(qvx::Ui& ui);

 private:
  void DrawFriendCode(qvx::Ui& ui, const online::Snapshot& snapshot);
  void DrawFriends(qvx::Ui& ui, const online::Snapshot& snapshot);
  void DrawConnectionTest(qvx::Ui& ui, const online::Snapshot& snapshot);
  void SaveTestedRange(qvx::SettingsStore& settings, const std::string& value);

  int32_t last_test_count_ = 0;
  char add_friend_text_[64] = {};
  FriendCodeField add_field_;
};

// The only tested range PLAY accepts: "udp 7101-7110".
std::string TestedPortRange();

// With online play on: true while a test runs or when the saved tested range
// is not exactly `expected`.
bool ConnectionTestRequired(qvx::SettingsStore& settings, bool test_running, std::string_view expected);

}  // namespace tbx
