// Registration of the port's settings keys with the runtime's flag registry.
#pragma once

#include <string>

#include "rex/cvar.h"

namespace tbx {

// The record of one settings key: the registry's own entry, filled by the
// registering area (name, type, category, description, parse, format, change
// callback, lifecycle, default text; the rest left empty).
using SettingFlagSpec = rex::cvar::FlagEntry;

// Registers one key and returns its name, or an empty text when the registry
// refused it. The spec is left moved-from. The caller keeps the name as its
// handle and unregisters it at exit (a rex::cvar::FlagRegistrar holding the
// name does both, and edits the entry by name).
std::string RegisterSettingFlag(SettingFlagSpec&& spec);

}  // namespace tbx
