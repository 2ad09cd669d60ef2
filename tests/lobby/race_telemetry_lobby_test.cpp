// Race telemetry end to end: the program's online service signed in to
// tbx-lobby outside any room, the fake title running a time-attack race of
// two humans, the telemetry ticked every 50 ms; the lobby logs both reports.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lobby_harness.h"
#include "online/online_service.h"
#include "online/protocol/identity.h"
#include "race/online_race_telemetry_guest.h"
#include "race_title.h"
#include "tests/src/race/fake_title_runtime.h"

namespace tbx::lobby::test {
namespace {

// Plays a short scripted race on the fake title and checks what reaches the lobby's log. Each
// frame pumps the service and then ticks the telemetry with the same time, so both follow one
// clock that runs through the whole test. The service must be reporting before the race is set up,
// and the phases then go 1, 2, 4 with frames run after each change. The telemetry keeps state
// outside the test's own objects, hence the reset at both ends.
TEST(RaceTelemetryLobbyIntegrationTest, TimeAttackOfTwoHumansIsReported) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  tbx::test::FakeTitleRuntime title;
  ASSERT_TRUE(title.ok());
  race_telemetry::ResetRaceTelemetry();

  online::ServiceConfig config;
  config.lobby_address = lobby.address();
  config.image_id = "tbx-usa-0123abcd";
  config.version = "0.1.0";
  const std::string token = RandomToken();
  config.identity_provider = [token] { return online::IdentityFromToken(token); };
  config.channel_factory = [](const std::string& a) { return online::OpenLobbyLink(a); };
  config.stun_servers = "off";
  config.run_inline = true;
  online::OnlineService service(std::move(config));
  service.ApplySettings({true, "Ann"});

  const auto start = std::chrono::steady_clock::now();
  auto clock = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // One frame every 50 ms: the service's pump, then the telemetry.
  auto frames_until = [&](const std::function<bool()>& done, double limit) {
    // The limit counts from this call, while the time handed to the service keeps rising from one
    // call to the next.
    const double end = clock() + limit;
    while (clock() < end) {
      const double now = clock();
      service.Pump(now);
      race_telemetry::TickRaceTelemetry(service, now);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(frames_until([&] { return service.RaceContext().reporting; }, 10.0)) << service.GetSnapshot().status_text;
  // Read only after the wait above, since the expected log lines contain this player's code.
  const std::string code = service.GetSnapshot().player_id;

  fake_title::RaceSpec spec;
  spec.players = {{0}, {1}};
  // The karts agree with the travel URL below: characters 5, 7, 2, 3 and bot flags 0, 0, 1, 1, so
  // two of the four karts are human.
  spec.karts = {{0, 5}, {1, 7}, {-1, 2, true}, {-1, 3, true}};
  const fake_title::RaceObjects race = fake_title::BuildRace(spec);
  race_telemetry::NoteTravelUrl(
      title.base(), fake_title::WriteEngineString(
                        "start TA-PistaVillo_Circuito0?CharArray=5-7-2-3?IsBotArray=0-0-1-1?PlayersArray=0-1-99-99"
                        "?TeamData=0-0-0-0-?PrimaryControllerID=0?NumSelectedTrack=11?NumHumanKarts=2?TotalKarts=4"
                        "?KartAIDiffculty=1?GameType0"));
  fake_title::SetRacePhase(1);
  // A condition that is never true makes this run its full 0.6 s, about 12 frames, so its false
  // result is expected and ignored.
  frames_until([] { return false; }, 0.6);
  fake_title::SetRacePhase(2);
  frames_until([] { return false; }, 1.2);
  // Progress is set before the phase changes to 4, with no frame in between, so the next tick
  // finds both together. The expected 1200 ms matches the second kart's 1.2, the larger of the two
  // values.
  fake_title::SetKartProgress(race.karts[0], 3, 1, 1, 1.0f);
  fake_title::SetKartProgress(race.karts[1], 3, 2, 2, 1.2f);
  fake_title::SetRacePhase(4);

  const std::string started = "race.start player=" + code + " race=0 players=2";
  const std::string completed = "race.complete player=" + code + " race=0 duration_ms=1200";
  // Frames keep running while the log is polled, because the service still needs pumping. A
  // failure here is not fatal, so the reset below is still reached.
  EXPECT_TRUE(frames_until(
      [&] {
        const std::string log = lobby.Log();
        return log.find(started) != std::string::npos && log.find(completed) != std::string::npos;
      },
      10.0))
      << lobby.Log();
  race_telemetry::ResetRaceTelemetry();
}

}  // namespace
}  // namespace tbx::lobby::test
