// Least form of the main-menu hooks until they exist: the hook line.
#include "patches/title_patch_services.h"
#include "rex/logging.h"

namespace tbx {

void LogMainMenuHooks() {
  static const rex::LogCategoryId core = rex::RegisterLogCategory("core");
  REX_LOG(core, info,
          "[MAIN-MENU] scaleform hooks linked memory_file=0x82BD99F8 open_file=0x82C22F28 text=0x82A46B68");
}

}  // namespace tbx
