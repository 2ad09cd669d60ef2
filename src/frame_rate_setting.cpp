/*
 * Registers the frame-rate setting during static initialization and reads it back through a list
 * check. The registry and the reader share one function-local cell, built on first use, so
 * registration does not depend on the order in which static objects are constructed.
 */
#include "frame_rate_setting.h"

#include <algorithm>

#include "setting_flags.h"

rex::cvar::Int32Cell& FLAGS_tbx_frame_rate_storage_() {
  // Never destroyed: the registry may still format it during exit.
  static auto* cell = new rex::cvar::Int32Cell(60);
  return *cell;
}

namespace tbx {
namespace {

std::string RegisterFrameRate() {
  SettingFlagSpec spec;
  spec.name = "tbx_frame_rate";
  rex::cvar::BindCell(spec, FLAGS_tbx_frame_rate_storage_());
  spec.category = "Tumbo Racers";
  spec.description = "Maximum frame rate the game renders: 30, 60, 90, 120, 144, 165, 240 or 0 for Unlimited";
  spec.on_change = [](std::string_view) {};
  spec.lifecycle = rex::cvar::Lifecycle::kLive;
  spec.default_text = "60";
  return RegisterSettingFlag(std::move(spec));
}

// Unregisters the key at exit.
const rex::cvar::FlagRegistrar frame_rate_handle{RegisterFrameRate()};

}  // namespace

int32_t SelectedFrameRate() {
  int32_t stored = FLAGS_tbx_frame_rate_storage_().load();
  bool allowed = std::find(AllowedFrameRates.begin(), AllowedFrameRates.end(), stored) != AllowedFrameRates.end();
  // A stored 75 is not in the list and reads as 60; the cell itself keeps 75.
  return allowed ? stored : 60;
}

}  // namespace tbx
