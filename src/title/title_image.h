// The supported title image: its title id, and where the image and its code
// lie in guest memory (the program's image description when no recompiled
// title is linked).
#pragma once

#include <cstdint>

namespace tbx {

inline constexpr uint32_t kTitleId = 0x5C3E91A4;
inline constexpr uint32_t kImageBase = 0x82000000;
inline constexpr uint32_t kImageSize = 0x01DB0000;
inline constexpr uint32_t kCodeBase = 0x822D0000;
inline constexpr uint32_t kCodeSize = 0x0121F4F4;

}  // namespace tbx
