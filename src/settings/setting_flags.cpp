/*
 * Registers one settings key, copying its name before the spec is moved away.
 */
#include "settings/setting_flags.h"

#include <utility>

namespace tbx {

std::string RegisterSettingFlag(SettingFlagSpec&& spec) {
  std::string name = spec.name;
  auto id = rex::cvar::RegisterFlag(std::move(spec));
  return id ? name : std::string();
}

}  // namespace tbx
