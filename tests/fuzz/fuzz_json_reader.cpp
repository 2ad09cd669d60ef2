// Feeds arbitrary bytes to the JSON reader and to the lobby message reader:
// neither may crash, hang or leak, whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "online/protocol/json_reader.h"
#include "online/protocol/server_messages.h"

namespace {

// Walks the whole tree so every shared container is touched.
std::size_t Visit(const tbx::online::json::Value& value, int depth) {
  if (depth > tbx::online::json::kMaxDepth) __builtin_trap();
  std::size_t count = 1 + value.text.size();
  if (value.items) {
    for (const auto& item : *value.items) count += Visit(item, depth + 1);
  }
  for (const auto& [key, member] : value.Members()) count += key.size() + Visit(member, depth + 1);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tbx::online::json::Parser parser(text);
  std::string error;
  auto value = parser.Parse(&error);
  if (value) {
    if (!error.empty()) __builtin_trap();
    Visit(*value, 0);
  } else if (error.empty()) {
    __builtin_trap();
  }
  (void)tbx::online::ParseServerMessage(text);
  return 0;
}
