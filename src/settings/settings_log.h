// Log lines of the settings area: the "core" category, with the settings
// source file as their origin wherever the code lives.
#pragma once

#include "rex/logging.h"
#include "platform/core_log.h"

namespace tbx {

inline rex::LogCategoryId SettingsLogCategory() { return CoreLogCategory(); }

}  // namespace tbx

#define TBX_SETTINGS_LOG(level_name, ...)                                                                            \
  do {                                                                                                               \
    if (::spdlog::logger* tbx_settings_logger_ = ::rex::GetLoggerRaw(::tbx::SettingsLogCategory());                  \
        tbx_settings_logger_ != nullptr && tbx_settings_logger_->should_log(::spdlog::level::level_name)) {          \
      static const char* const tbx_settings_function_ = ::rex::detail::QualifiedFunctionName(__PRETTY_FUNCTION__);   \
      tbx_settings_logger_->log(::spdlog::source_loc{"src/settings/settings.cpp", __LINE__, tbx_settings_function_}, \
                                ::spdlog::level::level_name, __VA_ARGS__);                                           \
    }                                                                                                                \
  } while (0)
