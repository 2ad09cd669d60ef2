/*
 * Keeps a list of named key bindings and runs their actions when an event with a matching key
 * arrives. RegisterBind turns the key's name into a virtual key code once, and ProcessKeyEvent
 * compares that code with the event's. A name appears at most once, since registering it first
 * removes the old entry. The list has no lock, so calls must not overlap on different threads.
 */
#include "rex/ui/binds.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "ui/ui_internal.h"

namespace rex::ui {
namespace {

struct Bind {
  BindInfo info;
  std::function<void()> action;
};

std::vector<Bind>& Binds() {
  static std::vector<Bind> binds;
  return binds;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

int VirtualKeyFromName(std::string_view key) {
  if (key.empty()) return 0;
  struct Alias {
    const char* name;
    int vk;
  };
  static const Alias kAliases[] = {{"`", 0xC0},          {"Grave", 0xC0},   {"Tilde", 0xC0},    {"Esc", 0x1B},
                                   {"Return", 0x0D},     {"Equal", 0xBB},   {"PgUp", 0x21},     {"PgDn", 0x22},
                                   {"Ins", 0x2D},        {"Del", 0x2E},     {"Control", 0x11},  {"LeftArrow", 0x25},
                                   {"RightArrow", 0x27}, {"UpArrow", 0x26}, {"DownArrow", 0x28}};
  // Aliases are tried before the key table, so they win on a shared name; "esc" gives 0x1B in any
  // letter case.
  for (const Alias& a : kAliases) {
    if (EqualsNoCase(key, a.name)) return a.vk;
  }
  for (const auto& row : internal::KeyTable()) {
    if (row.name && EqualsNoCase(key, row.name)) return row.virtual_key;
  }
  return 0;
}

bool RegisterBind(std::string_view name, std::string_view key, std::string_view label, std::function<void()> action) {
  UnregisterBind(name);
  int vk = VirtualKeyFromName(key);
  // An unknown key name is still listed, with code 0, which ProcessKeyEvent never matches; the
  // false result tells the caller.
  Binds().push_back({BindInfo{std::string(name), std::string(key), vk, std::string(label)}, std::move(action)});
  return vk != 0;
}

void UnregisterBind(std::string_view name) {
  auto& binds = Binds();
  binds.erase(std::remove_if(binds.begin(), binds.end(), [&](const Bind& b) { return b.info.name == name; }),
              binds.end());
}

bool ProcessKeyEvent(KeyEvent& e) {
  if (e.is_repeat() || e.virtual_key() == 0) return false;
  // Actions may (un)register binds; run from a copy, skipping those removed meanwhile.
  std::vector<std::string> names;
  for (const Bind& b : Binds()) {
    if (b.info.virtual_key == e.virtual_key() && b.action) names.push_back(b.info.name);
  }
  bool ran = false;
  for (const std::string& name : names) {
    auto& binds = Binds();
    // Looked up afresh by name and key, because an earlier action may have moved the entries or
    // bound this name to another key.
    auto it = std::find_if(binds.begin(), binds.end(),
                           [&](const Bind& b) { return b.info.name == name && b.info.virtual_key == e.virtual_key(); });
    if (it == binds.end()) continue;
    // Copied because the action may unregister its own bind, which would destroy the stored
    // function while it runs.
    auto action = it->action;
    action();
    ran = true;
  }
  if (ran) e.set_handled(true);
  return ran;
}

std::vector<BindInfo> BindList() {
  std::vector<BindInfo> out;
  for (const Bind& b : Binds()) out.push_back(b.info);
  return out;
}

}  // namespace rex::ui
