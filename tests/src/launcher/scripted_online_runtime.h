#pragma once
// The process's online service as launcher tests find it: every launcher frame
// pumps it and it signs in as soon as a test turns online play on, so each
// test gets it switched off, talking to a scripted lobby channel of its own,
// its log recorded, its test count back at the start and a connection test
// that answers at once.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "online/connection_test.h"
#include "online/online_service.h"
#include "online/runtime/online_runtime.h"
#include "tests/fixtures/online_service_access.h"
#include "tests/fixtures/scripted_channel.h"

namespace tbx::test {

// What the service logged, kept apart from any one test object (the sink
// outlives them all).
struct OnlineLogRecord {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct ScriptedOnlineRuntime {
  std::shared_ptr<online::Script> script = std::make_shared<online::Script>();
  std::shared_ptr<OnlineLogRecord> log = std::make_shared<OnlineLogRecord>();
};

inline online::ConnectionReport QuickConnectionReport() {
  online::ConnectionReport report;
  report.ready = true;
  report.summary = "Ready for online play";
  report.items = {{online::ReportStatus::Good, "Online service", "Reachable."}};
  return report;
}

inline ScriptedOnlineRuntime ScriptOnlineRuntime() {
  ScriptedOnlineRuntime runtime;
  online::OnlineService* service = online::GetOnlineRuntime();
  service->ApplySettings({false, "Player"});
  online::OnlineServiceTestAccess::Edit(*service, [&](online::OnlineServiceTestAccess::Records& s) {
    static const std::function<void(const std::string&)> program_sink = s.config.log_sink;
    std::shared_ptr<online::Script> script = runtime.script;
    s.config.lobby_address = "ws://127.0.0.1:9/";  // never dialled: the channel is scripted
    s.config.channel_factory = [script](const std::string&) {
      ++script->opened;
      return std::make_unique<online::ScriptedChannel>(script);
    };
    std::shared_ptr<OnlineLogRecord> record = runtime.log;
    s.config.log_sink = [record](const std::string& line) {
      {
        std::lock_guard record_lock(record->mutex);
        record->lines.push_back(line);
      }
      if (program_sink) program_sink(line);
    };
    s.config.connection_test = [](const online::ConnectionTestRequest&) { return QuickConnectionReport(); };
    // As a fresh process finds it: no test completed yet.
    s.test.serial = 0;
  });
  return runtime;
}

}  // namespace tbx::test
