#pragma once

// Online probes: diagnostic lines that let two seats of an online race be
// compared afterwards (the travel commands the title ran and from where, its
// own network calls, its random seeds, its player entries and karts). They
// only read; nothing in the title or the online state changes.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tbx::online_probe {

// The connection word the debug pump publishes: byte 0 the service status,
// byte 1 the room state (255 outside a room), byte 2 the own seat + 1, byte 3
// zero. 0xFFFFFFFF until the first publication.
inline constexpr uint32_t kProbeStateUnset = 0xFFFFFFFFu;
std::atomic<uint32_t>& OnlineProbeState();
// NumHumanKarts of the last logged travel command, -1 when it had none.
std::atomic<int32_t>& ProbeExpectedHumans();
// -1 while unset or without a seat.
int32_t ProbeOwnSeat();

// "unknown", or "conn:<status>/room:<room state>".
std::string DescribeConnectionPhase();
// "t_ms=<clock ms> phase=<phase> seat=<seat>", for the traced overrides' lines.
std::string DescribeOnlineConnection();
std::string FormatUe3NetSummary(const std::array<uint64_t, 9>& counters, std::string_view reason);

// The title's console command before it runs (at most 32 travel commands logged).
void PrintUe3Summary(const uint8_t* base, uint32_t command_address, uint32_t this_value, uint32_t caller);
// At most 40 seed lines.
void LogSrandSeed(uint32_t seed, uint32_t caller);
// Player entries, karts, phase and two kart states; each keyed line only when
// its text changed, at most 800 in all. UI thread only.
void LogRaceRoster(double now);
// One kart line (at most 600). UI thread only.
void LogKartState(uint32_t pawn, uint32_t controller, std::string_view role, double now);
void LogProbeChange(const std::string& key, const std::string& text);

// "%.3f"; a value that is not finite as 0.
std::string FormatProbeFloat(float value);
// The three floats at the address, +4, +8 as "(%.1f,%.1f,%.1f)", 0 when unreadable.
std::string FormatGuestVector(uint32_t address);

// Back to the process start: counters, budgets, keyed lines (tests).
void ResetOnlineProbes();

}  // namespace tbx::online_probe
