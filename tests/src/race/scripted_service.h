#pragma once

// An online service over a scripted lobby channel, signed in (with or without
// the race_telemetry capability) and seated in a room when a test asks.

#include <memory>
#include <string>
#include <vector>

#include "online/online_service.h"
#include "tests/fixtures/scripted_channel.h"

namespace tbx::test {

class ScriptedService {
 public:
  ScriptedService();
  online::OnlineService& service() { return *service_; }
  // Enabled, opened and greeted.
  void SignIn(bool race_telemetry = true);
  // Seated in room `id` at `own_seat` (0 hosts it) with two seats joined; the
  // room is in `state` ("open", "starting", "racing").
  void EnterRoom(const std::string& id, int own_seat, const std::string& state = "racing");
  // The room as the lobby shows it now, in `state`.
  void UpdateRoom(const std::string& state);
  // Texts the service sent with this op, in order.
  std::vector<std::string> Sent(const std::string& op) const;
  void Pump() { service_->Pump(now_ += 0.01); }

 private:
  void Answer(const std::string& op, const std::string& body);
  std::string RoomJson(const std::string& state) const;

  std::shared_ptr<online::Script> script_;
  std::unique_ptr<online::OnlineService> service_;
  std::string room_;
  int own_seat_ = -1;
  double now_ = 0;
};

}  // namespace tbx::test
