// The frame-rate setting tbx_frame_rate and the one mapping of its value that
// every reader uses.
#pragma once

#include <array>
#include <cstdint>

#include "rex/cvar.h"

namespace tbx {

// The rates the player can choose; 0 means unlimited.
inline constexpr std::array<int32_t, 8> AllowedFrameRates = {30, 60, 90, 120, 144, 165, 240, 0};

// The stored value when it is one of AllowedFrameRates, else 60.
int32_t SelectedFrameRate();

}  // namespace tbx

// The stored value of tbx_frame_rate as the parse rule accepted it (any
// 32-bit integer); read it through tbx::SelectedFrameRate.
rex::cvar::Int32Cell& FLAGS_tbx_frame_rate_storage_();
