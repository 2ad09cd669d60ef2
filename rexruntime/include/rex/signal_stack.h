#pragma once

// An alternate signal stack for the calling thread. A thread whose own stack
// overflows can still run the crash handler only on a stack of its own, and
// the alternate stack is per thread: every thread the program starts calls
// this first. Freed when the thread ends.

namespace rex {

// Idempotent; false when no stack could be set up (the thread still runs).
bool EnsureSignalStack();

}  // namespace rex
