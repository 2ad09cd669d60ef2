/*
 * Finds where the title's select panels keep their pad, state and character, and converts the
 * differences between panels and plan into button presses. ScanSelectPanels caches the offsets in
 * g_layout and reads the fields through them. RunSelectBridge takes such fields and builds four
 * pad overrides, with g_drives carrying each timed press from one tick to the next. It then
 * publishes the pads, own pick and slot map together under the state's lock.
 */
#include "race/online_select_bridge.h"

#include <mutex>

#include "platform/core_log.h"
#include "title/guest_objects.h"
#include "race/online_game_hook.h"
#include "rex/logging.h"

namespace tbx {
namespace {

// Limits only the hit lists written to the log, not the search.
constexpr size_t kMaxHits = 6;
// Left or right presses allowed toward one target character, enough for two turns round the
// twelve.
constexpr uint32_t kMaxSteps = 24;
// A press and its release take 0.16 s together, so a drive makes about six presses a second at
// most.
constexpr double kPressSeconds = 0.07;
constexpr double kReleaseSeconds = 0.09;

constexpr uint16_t kStart = 0x0010;
constexpr uint16_t kLeft = 0x0004;
constexpr uint16_t kRight = 0x0008;
constexpr uint16_t kA = 0x1000;
constexpr uint16_t kB = 0x2000;

// The last offset whose pads and game pointers fitted, kept for the log. The failed field names
// the later check that refused it, or is none when it was accepted.
struct Candidate {
  uint32_t pad_at = 0, game_at = 0, parent_at = 0, parent = 0;
  uint32_t state_at = 0, state = 0, character_at = 0, character = 0;
  std::string failed = "no_candidate";
};

// Engine-tick thread only.
struct PanelLayout {
  // The offsets count from the start of a panel and have meaning only while found is set.
  uint32_t pad_offset = 0;
  uint32_t state_offset = 0;
  uint32_t character_offset = 0;
  uint8_t found = 0;
  uint32_t parent = 0;
  int32_t shift = 0;
  uint8_t readable = 0;
  std::string reason = "none";
  std::vector<uint32_t> pad_hits;
  std::vector<uint32_t> game_hits;
  Candidate candidate;
  // Reason and offset last logged, carried from scan to scan so that a repeated outcome is not
  // logged again.
  std::string last_key;
};

// One pad's press in progress: held is the button now down, or 0 between presses. Steps counts
// left and right presses toward step_target, where -1 means no target.
struct PadDrive {
  uint16_t held = 0;
  double next_toggle = 0.0;
  uint32_t steps = 0;
  int32_t step_target = -1;
};

PanelLayout g_layout;
std::array<uint32_t, 4> g_scanned_panels{};
double g_next_scan = 0.0;
std::array<PadDrive, 4> g_drives{};
// Joined panels other than the primary pad's, noted while seated. Once the seat is gone, these are
// the ones backed out with B.
std::array<uint8_t, 4> g_driven{};
// Stays set after the own panel has joined once, so a player who backs out later is not joined
// again by automatic Start presses.
uint8_t g_own_joined = 0;

// The sum is taken in 64 bits because in 32 bits an address such as 0xFFFFFFFE plus 4 would wrap
// to 2 and pass.
bool Usable(uint32_t address) { return address >= 0x10000u && static_cast<uint64_t>(address) + 4 <= 0x90000000ull; }

// Tries each 4-byte offset in the supported range as the pad field and checks the other fields at
// fixed distances from it. The first offset that satisfies all four panels wins. The result
// replaces g_layout whether or not anything was found.
void Scan(const RacePlan& plan, uint32_t game) {
  PanelLayout l;
  l.last_key = g_layout.last_key;
  const auto& p = plan.panels;
  uint32_t screen = 0;
  if (p[0] == 0 || p[1] == 0 || p[2] == 0 || p[3] == 0) {
    l.reason = "panels_not_seen";
  } else {
    l.readable = 1;
    for (int i = 0; i < 4; ++i) {
      std::optional<uint32_t> value;
      if (Usable(p[i] + guest::kPanelScreen)) value = ReadGuestU32(p[i] + guest::kPanelScreen);
      // Panel 0 supplies the screen pointer that the other three must share, so its own comparison
      // passes by construction.
      if (i == 0 && value) screen = *value;
      if (!value || *value != screen) {
        l.readable = 0;
        l.reason = "panel_unreadable";
        break;
      }
    }
  }
  if (l.reason == "none" && game == 0) l.reason = "game_unreadable";
  if (l.reason == "none") {
    for (uint32_t k = guest::kPanelPadFieldFirst; k <= guest::kPanelPadFieldLast && !l.found; k += 4) {
      // These two lists record partial matches for diagnosis and play no part in accepting an
      // offset.
      if (ReadGuestU32(p[1] + k) == 1u && l.pad_hits.size() < kMaxHits) l.pad_hits.push_back(k);
      if (ReadGuestU32(p[0] + k) == game && l.game_hits.size() < kMaxHits) l.game_hits.push_back(k);
      bool candidate = true;
      std::array<bool, 4> seen{};
      for (int i = 0; i < 4 && candidate; ++i) {
        const auto pad = ReadPanelPad(p[i], k);
        // The four pads must be different values from 0 to 3, and each panel must point at the
        // current game object, which rules out most chance matches.
        candidate = pad && !seen[*pad] && ReadGuestU32(p[i] + k + guest::kPanelGameInfo) == game;
        if (candidate) seen[*pad] = true;
      }
      if (!candidate) continue;
      const uint32_t parent = ReadGuestU32(p[0] + k + guest::kPanelParent).value_or(0);
      bool parent_ok = parent != 0;
      for (int i = 1; i < 4 && parent_ok; ++i) parent_ok = ReadGuestU32(p[i] + k + guest::kPanelParent) == parent;
      if (parent_ok) {
        const auto parent_screen = ReadGuestU32(parent + guest::kPanelScreen);
        // The panels must share one nonzero parent, and the parent's own screen pointer must
        // differ from theirs.
        parent_ok = parent_screen && *parent_screen != screen;
      }
      const PanelFields fields = ReadPanelFields(p, k, k + guest::kPanelState, k + guest::kPanelCharacter);
      Candidate& c = l.candidate;
      c.pad_at = k;
      c.game_at = k + guest::kPanelGameInfo;
      c.parent_at = k + guest::kPanelParent;
      c.parent = parent;
      c.state_at = k + guest::kPanelState;
      c.state = ReadGuestByte(p[0] + k + guest::kPanelState);
      c.character_at = k + guest::kPanelCharacter;
      c.character = ReadGuestU32(p[0] + k + guest::kPanelCharacter).value_or(0);
      c.failed = !parent_ok ? "screen_parent" : !fields.valid ? "state_or_character" : "none";
      if (parent_ok && fields.valid) {
        l.found = 1;
        l.pad_offset = k;
        l.state_offset = k + guest::kPanelState;
        l.character_offset = k + guest::kPanelCharacter;
        l.parent = parent;
        // Both sides are cast to signed first, so an offset below the supported one gives a
        // negative shift.
        l.shift = static_cast<int32_t>(k) - static_cast<int32_t>(guest::kPanelPadFieldSupported);
      }
    }
    if (!l.found) l.reason = "layout_not_found";
  }
  g_layout = l;
  const std::string key = l.reason + " " + std::to_string(l.found ? l.pad_offset : 0);
  // The new layout is already in place here, so returning skips only the logging.
  if (key == g_layout.last_key) return;
  g_layout.last_key = key;
  const Candidate& c = l.candidate;
  REX_LOG(CoreLogCategory(), info,
          "[ONLINE-GAME] panel_scan manager=0x{:08X} base=0x{:08X} panel0=0x{:08X} readable={} shift={} "
          "pad_hits={} game_hits={}",
          l.found ? l.parent : 0, l.found ? l.pad_offset : 0, p[0], l.readable ? "yes" : "no",
          l.found ? static_cast<uint32_t>(l.shift) : 0u, JoinIntList(l.pad_hits), JoinIntList(l.game_hits));
  REX_LOG(CoreLogCategory(), info,
          "[ONLINE-GAME] panel_candidate pad_at=0x{:X} game_at=0x{:X} parent_at=0x{:X} parent=0x{:08X} "
          "state_at=0x{:X} state={} character_at=0x{:X} character={} failed={}",
          c.pad_at, c.game_at, c.parent_at, c.parent, c.state_at, c.state, c.character_at, c.character, c.failed);
  REX_LOG(CoreLogCategory(), info, "[ONLINE-GAME] remote_panel_bridge={} reason={}",
          l.found ? "available" : "unavailable", l.reason);
}

// One press-and-release step of a drive; a press lasts 0.07 s, a release 0.09 s.
void Pulse(PadDrive& d, uint16_t button, double now) {
  // A fresh drive has next_toggle at 0, so its first press comes at once.
  if (now < d.next_toggle) return;
  if (d.held == 0) {
    d.held = button;
    d.next_toggle = now + kPressSeconds;
    // Clears the stepping progress, so a later drive toward a character starts with its full
    // allowance.
    d.step_target = -1;
    d.steps = 0;
  } else {
    d.held = 0;
    d.next_toggle = now + kReleaseSeconds;
  }
}

// Changes nothing by itself: the all-ones mask clears no button and -1 names no user.
PadOverride NeutralRecord() {
  PadOverride p{};
  p.user_redirect = -1;
  p.and_mask = 0xFFFF;
  return p;
}

}  // namespace

std::optional<uint32_t> ReadPanelPad(uint32_t panel, uint32_t offset) {
  const auto value = ReadGuestU32(panel + offset);
  // Callers index four-entry arrays with this value, so the bound has to hold here.
  if (!value || *value > 3) return std::nullopt;
  return value;
}

// Files each panel under its pad value, not its position: if the first panel holds pad 2, it lands
// in panels[2]. Any failure returns a fresh, invalid result, so no half-filled one gets out.
PanelFields ReadPanelFields(const std::array<uint32_t, 4>& panels, uint32_t pad_offset, uint32_t state_offset,
                            uint32_t character_offset) {
  PanelFields f;
  std::array<bool, 4> seen{};
  for (uint32_t panel : panels) {
    const auto pad = ReadPanelPad(panel, pad_offset);
    // ReadGuestByte gives back a plain byte with no sign of failure, so the address is tested
    // beforehand.
    if (!pad || seen[*pad] || !GuestRangeReadable(panel + state_offset, 1)) return PanelFields{};
    const auto character = ReadGuestU32(panel + character_offset);
    const uint8_t state = ReadGuestByte(panel + state_offset);
    if (!character || state > 2 || *character >= 12) return PanelFields{};
    seen[*pad] = true;
    f.panels[*pad] = {static_cast<CharacterPick>(state), static_cast<int32_t>(*character)};
  }
  f.valid = true;
  return f;
}

std::string JoinIntList(const std::vector<uint32_t>& values) {
  if (values.empty()) return "none";
  std::string out;
  for (uint32_t v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

std::optional<PanelFields> ScanSelectPanels(const RacePlan& plan, uint32_t game_object, double now) {
  if (plan.player_select != 1) return std::nullopt;
  const bool moved = plan.panels != g_scanned_panels;
  // Changed panel addresses force a scan at once, while a failed search on the same panels is
  // repeated at most once a second. A found layout is kept until the panels move.
  if (moved || (!g_layout.found && now >= g_next_scan)) {
    g_scanned_panels = plan.panels;
    g_next_scan = now + 1.0;
    Scan(plan, game_object);
  }
  if (!g_layout.found) return std::nullopt;
  // The fields are read anew on each call. A failed read gives no result but keeps the layout, and
  // the next call tries the same offsets.
  const PanelFields f =
      ReadPanelFields(plan.panels, g_layout.pad_offset, g_layout.state_offset, g_layout.character_offset);
  if (!f.valid) return std::nullopt;
  return f;
}

// Keeping the driven flags lets the unseated branch of RunSelectBridge still back out the panels
// that were joined before.
void ResetSelectBridge(bool keep_driven) {
  g_drives.fill(PadDrive{});
  g_own_joined = 0;
  if (!keep_driven) g_driven.fill(0);
}

void ForgetSelectLayoutForTesting() {
  g_layout = PanelLayout{};
  g_scanned_panels = {};
  g_next_scan = 0.0;
  ResetSelectBridge(false);
}

// Handles three cases: the after-race screen, no seat, and a seat. When seated, the own panel
// follows physical pad p and each other panel gets at most one button at a time toward its planned
// pick.
void RunSelectBridge(const RacePlan& plan, const PanelFields& f, uint32_t p, double now, OnlineGuestState& state) {
  std::array<PadOverride, 4> pads;
  pads.fill(NeutralRecord());
  const int32_t s = plan.own_seat;
  const bool seated = s >= 0 && s <= 3;
  auto remote = [&](int k) { return plan.remote_seats[k] != 0; };
  if (plan.after_race_screen == 1) {
    for (uint32_t k = 0; k < 4; ++k) {
      if (k == p) {
        // The mask clears every ordinary button of the primary pad and leaves only Start, through
        // edge_mask; the other pads become virtual and press nothing.
        pads[k].capture = 1;
        pads[k].and_mask = 0;
        pads[k].edge_mask = kStart;
      } else {
        pads[k].is_virtual = 1;
      }
    }
  } else if (!seated) {
    if (p < 4) pads[p].capture = 1;
    for (int k = 0; k < 4; ++k) {
      if (!g_driven[k]) continue;
      // A panel leaves the list as soon as it shows None, which ends the B presses for it.
      g_driven[k] = f.panels[k].state != CharacterPick::None;
      if (!g_driven[k]) continue;
      pads[k].is_virtual = 1;
      Pulse(g_drives[k], kB, now);
      pads[k].buttons = g_drives[k].held;
    }
  } else {
    for (uint32_t k = 0; k < 4; ++k) g_driven[k] = k != p && f.panels[k].state != CharacterPick::None;
    for (int k = 0; k < 4; ++k) {
      PadDrive& d = g_drives[k];
      PadOverride& pad = pads[k];
      const auto& panel = f.panels[k];
      if (k == s) {
        pad.capture = 1;
        pad.user_redirect = static_cast<int32_t>(p);
        if (g_own_joined == 0) g_own_joined = panel.state != CharacterPick::None;
        // Start is pulsed until the panel first shows a pick; until then the masks below are not
        // applied.
        if (g_own_joined == 0) {
          Pulse(d, kStart, now);
          pad.or_buttons = d.held;
          continue;
        }
        pad.b_edge = panel.state == CharacterPick::None ? 1 : 0;
        if (s != 0) {
          bool other_choosing = false;
          for (int j = 0; j < 4; ++j)
            other_choosing = other_choosing || (j != s && f.panels[j].state == CharacterPick::Choosing);
          if (panel.state == CharacterPick::Confirmed || (panel.state == CharacterPick::Choosing && !other_choosing)) {
            // 0xEFEF clears 0x1010, that is kA and kStart. It applies on seats other than 0 once
            // the own pick is confirmed, or while the own player is the only one still choosing.
            pad.and_mask = 0xEFEF;
          }
          if (panel.state == CharacterPick::Confirmed) pad.edge_mask = kStart;
        }
        continue;
      }
      pad.is_virtual = 1;
      const int32_t target = remote(k) ? plan.seat_picks[k].character : -1;
      // A seat without a remote player wants None, so its panel is backed out with B if it has
      // joined.
      const CharacterPick wanted = remote(k) ? plan.seat_picks[k].state : CharacterPick::None;
      bool free = true;
      for (int j = 0; j < 4; ++j) {
        if (j == k || f.panels[j].state == CharacterPick::None || f.panels[j].character != target) continue;
        // Another panel on the target blocks it only if it is the own panel or is planned to keep
        // that character. If panel 2 shows 5 but is planned for 7, a drive toward 5 may go on.
        if (j == s || plan.seat_picks[j].character == target) free = false;
      }
      // Keeps the same rhythm as Pulse, but chooses the button anew at each press from what the
      // panel shows now.
      if (now >= d.next_toggle) {
        if (d.held != 0) {
          d.held = 0;
          d.next_toggle = now + kReleaseSeconds;
        } else {
          if (target != d.step_target) {
            d.step_target = target;
            d.steps = 0;
          }
          const bool matches = target == -1 || panel.character == target;
          uint16_t press = 0;
          if (wanted == CharacterPick::None) {
            press = panel.state != CharacterPick::None ? kB : 0;
          } else if (panel.state == CharacterPick::None) {
            press = kStart;
          } else if (panel.state == CharacterPick::Confirmed) {
            // A confirmed pick has to be undone with B before the character can change, or when
            // the plan no longer wants it confirmed.
            press = (!matches || wanted != CharacterPick::Confirmed) ? kB : 0;
          } else if (matches) {
            press = wanted == CharacterPick::Confirmed ? kA : 0;
          } else if (free && d.steps < kMaxSteps) {
            // Takes the shorter way round twelve characters. From 10 to 1 the distance is 3, so
            // right; from 1 to 10 it is 9, so left. An even split of 6 goes right.
            press = ((target - panel.character + 12) % 12) < 7 ? kRight : kLeft;
            ++d.steps;
          }
          if (press != 0) {
            d.held = press;
            d.next_toggle = now + kPressSeconds;
          }
        }
      }
      pad.buttons = d.held;
    }
  }

  const uint32_t own_panel = seated ? static_cast<uint32_t>(s) : p;
  LobbyPadSlots slots;
  // Slot and seat numbers are the same here, and -1 marks a slot with no player.
  if (seated)
    for (int k = 0; k < 4; ++k) slots.seat_of_slot[k] = (k == s || remote(k)) ? k : -1;
  slots.primary_pad = static_cast<int32_t>(p);
  {
    // One lock covers all three writes, so a reader holding it sees pads, pick and slots from the
    // same tick.
    std::lock_guard lock(state.lock);
    state.pads = pads;
    if (own_panel < 4)
      state.own_pick = OwnPick{f.panels[own_panel].state, f.panels[own_panel].character, 1, plan.room_generation};
    state.pad_slots = slots;
  }
  if (s < 0) return;
  for (int k = 0; k < 4; ++k) {
    const auto& panel = f.panels[k];
    // Packs everything the line shows into one number that differs when a part does. State number
    // 1, character 5, a remote panel, own seat 0 and generation 1 give 32 + 5 + 128 + 256 + 65536
    // = 65957.
    const uint64_t change = static_cast<uint64_t>(CharacterPickNumber(panel.state)) * 32 +
                            static_cast<uint64_t>(panel.character) + (remote(k) ? 128u : 0u) +
                            static_cast<uint64_t>(s + 1) * 256 + static_cast<uint64_t>(plan.room_generation) * 65536;
    std::string text = "panel" + std::to_string(k);
    if (k == s || remote(k)) {
      text += " seat=" + std::to_string(k) +
              " owner=" + (k == s ? "local physical=" + std::to_string(p) : "remote virtual=" + std::to_string(k)) +
              " character=" + std::to_string(panel.character) +
              " state=" + std::to_string(CharacterPickNumber(panel.state));
    } else {
      text += " empty";
    }
    LogOnlineGame("lobby_panel" + std::to_string(k), change, text);
  }
}

}  // namespace tbx
