/*
 * Holds the category id in a function-local static for all callers.
 */
#include "platform/core_log.h"

namespace tbx {

rex::LogCategoryId CoreLogCategory() {
  static const rex::LogCategoryId id = rex::RegisterLogCategory("core");
  return id;
}

}  // namespace tbx
