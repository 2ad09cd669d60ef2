#pragma once

// The fake title set up in a runtime of its own for one test: its kernel state
// is the process's while the object lives.

#include <gtest/gtest.h>

#include <memory>

#include "fake_title.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "rex/runtime.h"
#include "tests/fixtures/temp_folder.h"

namespace tbx::test {

class FakeTitleRuntime {
 public:
  FakeTitleRuntime() {
    fake_title::WriteGameFolder(folder_.path());
    runtime_ = fake_title::StartRuntime(folder_.path());
  }
  bool ok() const { return runtime_ != nullptr; }
  rex::memory::Memory& memory() { return *rex::system::kernel_state()->memory(); }
  uint8_t* base() { return memory().virtual_membase(); }

 private:
  TempFolder folder_;
  std::unique_ptr<rex::Runtime> runtime_;
};

}  // namespace tbx::test
