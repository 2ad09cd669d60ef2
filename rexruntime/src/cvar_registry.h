// Inner working of the flag registry, shared by its source files.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "rex/cvar.h"

namespace rex::cvar::detail {

enum class Origin { kCode, kCommandLine, kConfig };
enum class SetResult { kUnknown, kRejected, kAccepted, kKeptCommandLine };

class Registry {
 public:
  // Built on first use with the runtime's own keys registered; never
  // destroyed, so static destructors elsewhere can still unregister.
  static Registry& Get();

  std::optional<uint64_t> Register(FlagEntry entry);
  bool Unregister(std::string_view name);
  SetResult Set(std::string_view name, std::string_view text, Origin origin);
  std::optional<std::string> Get(std::string_view name);
  std::optional<FlagEntry> Info(std::string_view name);
  bool Reset(std::string_view name);
  bool Edit(std::string_view name, const std::function<void(FlagEntry&)>& edit);
  std::vector<std::string> Names();

  // A command-line value for a key that is not registered yet.
  void KeepPending(std::string_view name, std::string_view text);
  std::vector<std::string> PendingNames();

  uint64_t AddCallback(std::string_view name, ChangeCallback callback);
  void RemoveCallback(uint64_t id);

 private:
  struct Slot {
    std::mutex mutex;  // serialises the entry's callbacks and fields
    FlagEntry entry;
    bool from_command_line = false;
  };
  struct CallbackRecord {
    uint64_t id;
    std::string name;
    ChangeCallback callback;
  };

  std::shared_ptr<Slot> Find(std::string_view name);
  void Notify(const std::string& name, const std::string& text);

  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
  std::map<std::string, std::string, std::less<>> pending_;
  uint64_t next_id_ = 1;

  std::mutex callback_mutex_;
  std::vector<CallbackRecord> callbacks_;
  uint64_t next_callback_id_ = 1;
};

// Registers the runtime's own keys (runtime_keys.cpp).
void RegisterRuntimeKeys(Registry& registry);

}  // namespace rex::cvar::detail
