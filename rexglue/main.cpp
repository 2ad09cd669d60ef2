// Entry point of tumbo_racers.
#include <cstdio>

int main(int, char**) {
  std::puts("The recompiled title is not part of this build.");
  return 0;
}
