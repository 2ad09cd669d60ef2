// The main-menu package hooks: the title's package open and memory file are
// overridden so that the title gets a patched copy of its main-menu movie; and
// small helpers the port's other guest code shares (the once-only log lines,
// the menu package classes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patches/main_menu_movie.h"
#include "title/guest_objects.h"  // GuestRangeReadable: every guest read here is checked first
#include "rex/ppc.h"

namespace tbx {

// 1 main menu, 2 competition select, 3 player select, 4 track select, 0 other.
int ClassifyMenuPackage(std::string_view path);

// Logs "[MAIN-MENU] <message>" the first time `key` is seen in the process.
void LogOnce(const std::string& key, const std::string& message);

void LogMainMenuHooks();

// The supported movie, from the game manifest; unknown switches the patch off.
MainMenuMovieFingerprint MainMenuFingerprint();
// Replaces the manifest's values (tests).
void SetMainMenuFingerprint(const MainMenuMovieFingerprint& fingerprint);

struct MainMenuPatchResult {
  std::vector<uint8_t> bytes;
  bool ok = false;
};
MainMenuPatchResult TryPatchMainMenuMovie(uint8_t* base, uint32_t address, uint64_t size);

// Where the pointer search found the movie in an opened package.
struct MovieSlots {
  uint32_t pointer_slot = 0;
  uint32_t size_slot = 0;
  uint32_t movie = 0;
};
std::optional<MovieSlots> FindMovieInPackage(uint8_t* base, uint32_t file_object, uint32_t expected_size);

void OpenFileHook(rex::PPCContext& ctx, uint8_t* base);
void MemoryFileHook(rex::PPCContext& ctx, uint8_t* base);

// The open-file hook hands opened screens to this (the menu reports'
// ReportScreenOpened unless a test puts an observer in its place).
using ScreenOpenedSink = void (*)(std::string_view path);
void SetScreenOpenedSink(ScreenOpenedSink sink);

// Tests: back to the state at start (no keys logged, counters at 0, no cached
// copy, the fingerprint read from the manifest again, the menu reports as sink).
void ResetMainMenuHooksForTesting();

}  // namespace tbx
