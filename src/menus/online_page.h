// The launcher's Online page: online play on or off, the player's online name,
// friends and the connection test.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {
class SettingsStore;
class Ui;
}  // namespace qvx

namespace tbx {

class OnlinePage {
 public:
  // Written by the launcher every frame before Update.
  void* window_handle = nullptr;
  // Writes one setting to the player's settings file at once.
  std::function<bool(std::string_view key, std::string value)> save_setting;

  // Every launcher frame: applies the online settings to the service, pumps it and
  // records a finished connection test. Returns the notices to show.
  std::vector<std::string> Update(qvx::SettingsStore& settings);
  // True while online play must not start yet.
  bool PlayCheck(qvx::SettingsStore& settings);
  void Draw(qvx::Ui& ui);
};

}  // namespace tbx
