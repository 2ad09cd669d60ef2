// Shared set-up of the pacing telemetry tests: a clean telemetry state, the rate
// setting at 60 and the telemetry lines logged since the test began (a log of
// the test's own).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pacing/debug_telemetry.h"
#include "pacing/frame_rate_setting.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "tests/fixtures/captured_log.h"

namespace pacing_test {

// GPU plugin keys the port only reads; registered so tests can set them.
inline void RegisterGpuKeys() {
  static const bool done = [] {
    for (const char* name :
         {"gpu_cp_idle_us", "gpu_cp_fence_us", "gpu_cp_draw_us", "gpu_cp_copy_us", "gpu_cp_swap_us"}) {
      auto cell = std::make_shared<rex::cvar::StringCell>();
      rex::cvar::FlagEntry entry;
      entry.name = name;
      entry.type = rex::cvar::FlagType::kString;
      entry.category = "GPU";
      entry.parse = [cell](std::string_view v) {
        cell->set(std::string(v));
        return true;
      };
      entry.format = [cell] { return cell->get(); };
      rex::cvar::RegisterFlag(std::move(entry));
    }
    return true;
  }();
  (void)done;
}

inline void ClearGpuKeys() {
  for (const char* name : {"gpu_cp_idle_us", "gpu_cp_fence_us", "gpu_cp_draw_us", "gpu_cp_copy_us", "gpu_cp_swap_us"}) {
    rex::cvar::SetFlagByName(name, "");
  }
}

class TelemetryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.reset();  // a test that sets up again ends the log before the next begins
    log_ = std::make_unique<tbx::test::CapturedLog>();
    RegisterGpuKeys();
    ClearGpuKeys();
    for (const char* key : {"tbx_frame_rate", "resolution_scale", "tbx_internal_render_scale", "tbx_msaa_compatibility",
                            "d3d12_allow_variable_refresh_rate_and_tearing"}) {
      rex::cvar::ResetToDefault(key);
    }
    tbx::limiter_detail::Reset();
    tbx::ResetTelemetryAt(0);
    first_line_ = log_->Count();
  }
  void TearDown() override {
    for (const char* key : {"tbx_frame_rate", "resolution_scale", "tbx_internal_render_scale", "tbx_msaa_compatibility",
                            "d3d12_allow_variable_refresh_rate_and_tearing"}) {
      rex::cvar::ResetToDefault(key);
    }
    ClearGpuKeys();
    log_.reset();
  }

  // Telemetry lines logged since SetUp (on "core" from the telemetry's Log).
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    auto lines = log_->Lines();
    for (size_t i = first_line_; i < lines.size(); ++i) {
      if (lines[i].logger == "core" && lines[i].file == std::string("src/pacing/debug_telemetry.cpp")) {
        out.push_back(lines[i].text);
      }
    }
    return out;
  }
  void ForgetLogged() { first_line_ = log_->Count(); }

  template <typename Fn>
  void Edit(Fn edit) {
    tbx::TelemetryState& s = tbx::Telemetry();
    std::lock_guard lock(s.telemetry_mutex);
    edit(s);
  }

  std::unique_ptr<tbx::test::CapturedLog> log_;
  size_t first_line_ = 0;
};

}  // namespace pacing_test
