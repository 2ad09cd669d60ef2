/*
 * Logs a message at the level that fits its type and then tries to show it in an SDL message box.
 * The log entry comes first, so the text is kept even when no box appears; true means that SDL
 * displayed one.
 */
#include "rex/ui/message_box.h"

#include <SDL2/SDL.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

#include "ui/ui_internal.h"

namespace rex {

bool ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger = spdlog::get("core");
  if (!logger) logger = spdlog::default_logger();
  spdlog::level::level_enum level = spdlog::level::info;
  Uint32 flags = SDL_MESSAGEBOX_INFORMATION;
  const char* title = "Information";
  switch (type) {
    case SimpleMessageBoxType::kWarning:
      level = spdlog::level::warn;
      flags = SDL_MESSAGEBOX_WARNING;
      title = "Warning";
      break;
    case SimpleMessageBoxType::kError:
      level = spdlog::level::err;
      flags = SDL_MESSAGEBOX_ERROR;
      title = "Error";
      break;
    default:
      break;
  }
  if (logger) logger->log(level, "Message box: {}", message);

  // Any non-empty value suppresses the box, even "0", which lets unattended runs go on without
  // waiting for a click.
  const char* suppress = std::getenv("REX_NO_MESSAGE_BOX");
  if (suppress && *suppress) return false;
  if (!ui::internal::VideoAvailable()) return false;
  std::string text(message);
  return SDL_ShowSimpleMessageBox(flags, title, text.c_str(), nullptr) == 0;
}

}  // namespace rex
