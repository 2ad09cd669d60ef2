// The controller-input override: virtual pads, button masks, redirected
// controllers, and the captured physical pad with its button edges.
#include <cstring>
#include <mutex>

#include "race/online_guest_access.h"
#include "title/gated_sites.h"
#include "race/online_game_hook.h"
#include "race/online_guest_state.h"
#include "race/online_overrides.h"

namespace tbx {
namespace {

constexpr uint32_t kInputGetState = gated_site::kInputGetState.address;
constexpr uint16_t kButtonB = 0x2000;
constexpr int kAbsentPadCounter = 4;

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The packet number wraps: the addition is done unsigned, past INT32_MAX too.
uint32_t NextPacket(int counter) { return static_cast<uint32_t>(VirtualPacketCounters()[counter].fetch_add(1)) + 1u; }

void ServeVirtualPad(PPCContext& ctx, uint32_t n, uint32_t record, const PadOverride& pad) {
  ctx.r3.u64 = 0;
  if (record == 0) return;
  uint16_t buttons = pad.buttons;
  if (pad.merge_mask != 0) {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    buttons |= pad.merge_mask & state.captured_pad.buttons;
  }
  uint8_t bytes[16] = {};
  Put32(bytes, NextPacket(static_cast<int>(n)));
  Put16(bytes + 4, buttons);
  bytes[6] = pad.pad.left_trigger;
  bytes[7] = pad.pad.right_trigger;
  Put16(bytes + 8, static_cast<uint16_t>(pad.pad.left_x));
  Put16(bytes + 10, static_cast<uint16_t>(pad.pad.left_y));
  Put16(bytes + 12, static_cast<uint16_t>(pad.pad.right_x));
  Put16(bytes + 14, static_cast<uint16_t>(pad.pad.right_y));
  WriteGuestBytes(record, bytes, sizeof(bytes));
}

void CaptureEdges(const PadOverride& pad, const uint8_t* bytes) {
  const uint16_t buttons = Get16(bytes + 4);
  OnlineGuestState& state = GuestState();
  {
    std::lock_guard lock(state.lock);
    const bool b = (buttons & kButtonB) != 0;
    if (b && !state.b_latch) state.b_latch = (pad.b_edge && !state.b_previous) ? 1 : 0;
    state.b_previous = b ? 1 : 0;
  }
  {
    std::lock_guard lock(state.lock);
    const bool edge = (buttons & pad.edge_mask) != 0;
    if (edge && !state.shortcut_latch) state.shortcut_latch = state.shortcut_previous == 0 ? 1 : 0;
    state.shortcut_previous = edge ? 1 : 0;
  }
  {
    std::lock_guard lock(state.lock);
    CapturedPad& c = state.captured_pad;
    c.buttons = buttons;
    c.left_trigger = bytes[6];
    c.right_trigger = bytes[7];
    c.left_x = static_cast<int16_t>(Get16(bytes + 8));
    c.left_y = static_cast<int16_t>(Get16(bytes + 10));
    c.right_x = static_cast<int16_t>(Get16(bytes + 12));
    c.right_y = static_cast<int16_t>(Get16(bytes + 14));
  }
}

}  // namespace

void InputGetStateHook(PPCContext& ctx, uint8_t* base) {
  const uint32_t n = ctx.r3.u32;
  if (!OnlinePlayEnabled() || !GroupOk(gated_site::kInputGetState.group, base) || n >= 4) {
    rex::runtime::CallReplaced(kInputGetState, ctx, base);
    return;
  }
  OnlineGuestState& state = GuestState();
  PadOverride pad;
  {
    std::lock_guard lock(state.lock);
    pad = state.pads[n];
  }
  const uint32_t record = ctx.r5.u32;
  if (pad.is_virtual) {
    ServeVirtualPad(ctx, n, record, pad);
    return;
  }
  if (pad.user_redirect >= 0) ctx.r3.u64 = static_cast<uint32_t>(pad.user_redirect);
  rex::runtime::CallReplaced(kInputGetState, ctx, base);
  if (record == 0) return;

  uint8_t bytes[16] = {};
  if (ctx.r3.u32 != 0) {
    if (pad.capture) {
      std::lock_guard lock(state.lock);
      state.captured_pad = CapturedPad{};
    }
    if (pad.or_buttons == 0) return;
    // A connected pad made up for the absent one, so that forced buttons reach the title.
    Put32(bytes, NextPacket(kAbsentPadCounter));
    if (!WriteGuestBytes(record, bytes, sizeof(bytes))) return;
    ctx.r3.u64 = 0;
  } else if (!ReadGuestBytes(record, bytes, sizeof(bytes))) {
    return;
  }
  if (pad.capture) CaptureEdges(pad, bytes);
  const uint16_t read = Get16(bytes + 4);
  const uint16_t seen = pad.or_buttons | (pad.and_mask & read);
  if (seen != read) {
    uint8_t out[2];
    Put16(out, seen);
    WriteGuestBytes(record + 4, out, sizeof(out));
  }
}

}  // namespace tbx
