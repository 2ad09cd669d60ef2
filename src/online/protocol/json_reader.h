#pragma once

// The lobby protocol reads its messages with the launcher library's strict
// JSON reader, under the protocol's own name; the rules object reader is the
// protocol's.

#include <vector>

#include "online/protocol/room_rule.h"
#include "qvx/json_reader.h"

namespace tbx::online {

namespace json = ::qvx::json;

// Rules object (rule name -> integer) as a list in key order. A member that is
// not a number is skipped; a number without an integer reading counts as 0.
std::vector<RoomRule> ReadRules(const json::Value* value);

}  // namespace tbx::online
