// Session logs: numbered log files in the logs folder, the filters in front
// of the runtime's file sink, deletion of a quiet session's log at exit and
// the hand-over of the log to a relaunched process.
#pragma once

#include <spdlog/sinks/rotating_file_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tbx {

using RuntimeFileSink = spdlog::sinks::rotating_file_sink<std::mutex>;

inline constexpr const char* kSessionLogPrefix = "tumbo_racers";

// Puts the filter chain in front of the runtime's file sink (once) and sets
// the filter from `detailed_logging`. Safe to call again: the chain is built
// once and later calls only switch the filter, so other threads may log.
void ConfigureSessionLogging();
// Puts the bare file sink back into every slot that leads to it. Only while
// no other thread logs (at exit).
void RestoreFileSinks();
std::shared_ptr<RuntimeFileSink> FindRuntimeFileSink();
void ReplaceLoggerSinks(const std::shared_ptr<RuntimeFileSink>& file, const spdlog::sink_ptr& replacement);

std::filesystem::path ResolveCurrentLogFile();
std::filesystem::path NextLogFileName(const std::filesystem::path& folder, const std::string& prefix);
uint64_t LogFileNumber(const std::string& file_name, const std::string& prefix);
std::filesystem::path FindNewestLogFile(const std::filesystem::path& folder, const std::filesystem::path& current,
                                        const std::string& prefix);
bool LogHasCrashReport(const std::filesystem::path& path);
std::filesystem::path ResolveLogsFolder(const std::filesystem::path& executable_folder,
                                        const std::filesystem::path& user_data_folder,
                                        const std::filesystem::path& current_log, bool allow_fallback);

// Exit handler: removes the log of a session that ran with detailed logging
// off, unless it holds a crash report or was handed to a relaunched process.
void DeleteQuietSessionLog();
void FlushLogs();

// Hand-over to a relaunched process through TBX_SESSION_LOG and TBX_SESSION_PARENT.
void SetSessionEnvironment();
void ClearSessionEnvironment();
bool SessionLogHandedOver();
// Child side: accepts an inherited log in one of the allowed folders and
// waits (bounded) for the parent to end.
std::optional<std::filesystem::path> WaitForParentSession(const std::vector<std::filesystem::path>& allowed_folders);

// For tests: the chain's filter state.
bool SessionLogFilterActive();
size_t SessionLogFilterCount();

}  // namespace tbx
