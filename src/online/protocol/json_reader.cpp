/*
 * Turns a JSON object of numeric rules into a list, which stays empty when the value is null or
 * not an object.
 */
#include "online/protocol/json_reader.h"

namespace tbx::online {

std::vector<RoomRule> ReadRules(const json::Value* value) {
  std::vector<RoomRule> rules;
  if (!value || value->type != json::Value::Type::Object) return rules;
  for (const auto& [name, member] : value->Members()) {
    if (member.type != json::Value::Type::Number) continue;
    // The low 32 bits, two's complement.
    const int32_t number = member.is_integer ? static_cast<int32_t>(static_cast<uint32_t>(member.integer)) : 0;
    // An integer of 4294967295 arrives here as -1.
    rules.push_back(RoomRule{name, number});
  }
  return rules;
}

}  // namespace tbx::online
