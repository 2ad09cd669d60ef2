/*
 * Passes menu events from the reporting code to receivers held in atomic function pointers, one
 * for each kind of event. SetMenuReports fills them, and a report whose pointer is null is
 * dropped. Receivers run directly on the reporting thread.
 */
#include "patches/menu_reports.h"

#include <atomic>

namespace tbx {

namespace {

// Written once at start, read by any thread: each receiver on its own.
constinit std::atomic<void (*)(std::string_view)> g_screen_opened{nullptr};
constinit std::atomic<void (*)(uint32_t, uint32_t, std::string_view)> g_movie_call{nullptr};
constinit std::atomic<void (*)(std::string_view, std::optional<uint32_t>, std::string_view)> g_external_call{nullptr};
constinit std::atomic<void (*)()> g_travel_starting{nullptr};
constinit std::atomic<void (*)()> g_main_menu_shown{nullptr};

}  // namespace

// Replaces all five, so a member left null switches its report off. The stores are separate: a
// thread reporting meanwhile may meet new and old receivers side by side.
void SetMenuReports(const MenuReports& reports) {
  g_screen_opened.store(reports.screen_opened);
  g_movie_call.store(reports.movie_call);
  g_external_call.store(reports.external_call);
  g_travel_starting.store(reports.travel_starting);
  g_main_menu_shown.store(reports.main_menu_shown);
}

void ReportScreenOpened(std::string_view path) {
  // Loaded once, so the pointer tested is the pointer called.
  if (const auto receiver = g_screen_opened.load()) receiver(path);
}

void ReportMovieCall(uint32_t key, uint32_t object, std::string_view name) {
  if (const auto receiver = g_movie_call.load()) receiver(key, object, name);
}

void ReportExternalCall(std::string_view name, std::optional<uint32_t> value, std::string_view text) {
  if (const auto receiver = g_external_call.load()) receiver(name, value, text);
}

void ReportTravelStarting() {
  if (const auto receiver = g_travel_starting.load()) receiver();
}

void ReportMainMenuShown() {
  if (const auto receiver = g_main_menu_shown.load()) receiver();
}

}  // namespace tbx
