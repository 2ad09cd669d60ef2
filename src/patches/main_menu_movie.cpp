/*
 * Adds an exit row to the supported main-menu movie by inserting one placement tag and one script
 * tag. PatchMainMenuMovie checks size and SHA-256, walks the tag lists of the file and of the menu
 * sprite, and derives the new row's position from the rows already placed there. It then joins old
 * and new pieces in a fresh buffer, corrects the two lengths that enclose them and parses the
 * result again before returning it. The input is never written to, and a refusal carries a message
 * instead of bytes.
 */
#include "patches/main_menu_movie.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "patches/main_menu_script.h"
#include "qvx/sha256.h"

namespace tbx {
namespace {

constexpr std::string_view kClassScriptMarker = "COMMAND_GOTO_ACHIEVEMENTS";
constexpr const char* kExitRowName = "mainMenu_exit";

// Movie fields are little-endian, unlike the guest's own words: bytes 34 12 give 0x1234. Reading
// byte by byte makes host byte order and alignment irrelevant.
uint32_t Read16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t Read32(const uint8_t* p) { return Read16(p) | (Read16(p + 2) << 16); }
void Write32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// Most significant bit first, never past `end_bit`.
class BitReader {
 public:
  BitReader(const uint8_t* data, uint64_t bytes) : data_(data), end_bit_(bytes * 8) {}
  // Reads all the bits or none: on false neither the position nor out has changed. A count of 0
  // succeeds and gives 0.
  bool Read(uint32_t count, uint32_t& out) {
    if (count > 32 || position_ + count > end_bit_) return false;
    uint64_t value = 0;
    for (uint32_t i = 0; i < count; ++i, ++position_) {
      value = (value << 1) | ((data_[position_ / 8] >> (7 - position_ % 8)) & 1u);
    }
    out = static_cast<uint32_t>(value);
    return true;
  }
  bool ReadSigned(uint32_t count, int32_t& out) {
    uint32_t raw = 0;
    if (!Read(count, raw)) return false;
    // Handled apart because the sign test below would shift by count - 1, which is meaningless for
    // 0.
    if (count == 0) {
      out = 0;
    } else if (count < 32 && (raw >> (count - 1)) & 1u) {
      // Two's complement by hand: 11101 read with count 5 is 29, its top bit is set, and 29 - 32
      // gives -3.
      out = static_cast<int32_t>(static_cast<int64_t>(raw) - (int64_t{1} << count));
    } else {
      out = static_cast<int32_t>(raw);
    }
    return true;
  }
  // Bytes used, up to the next byte boundary.
  uint64_t ByteEnd() const { return (position_ + 7) / 8; }

 private:
  const uint8_t* data_;
  uint64_t end_bit_;
  uint64_t position_ = 0;
};

// A zero-terminated text from `offset`; false when it does not end inside the data.
bool ReadName(const uint8_t* data, uint64_t length, uint64_t& offset, std::string* out) {
  // Without this test length - offset would wrap to a huge search range. An offset equal to length
  // searches nothing and fails.
  if (offset > length) return false;
  const void* zero = std::memchr(data + offset, 0, length - offset);
  if (zero == nullptr) return false;
  const uint64_t end = static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - data);
  if (out) out->assign(reinterpret_cast<const char*>(data + offset), end - offset);
  offset = end + 1;
  return true;
}

// Skips a MATRIX's scale and rotate parts and reads its translation.
bool ReadMatrix(const uint8_t* data, uint64_t length, uint64_t& offset, int32_t& x, int32_t& y) {
  // Scale and rotation each start with a flag bit and, if it is set, hold a 5-bit width and two
  // values of that width. The translation has no flag, so its width is always read, and a width of
  // 0 gives x = y = 0. The next field starts on a byte boundary, hence the advance by whole bytes.
  // The caller must pass an offset no larger than length.
  BitReader bits(data + offset, length - offset);
  for (int part = 0; part < 2; ++part) {  // scale, then rotate
    uint32_t present = 0, count = 0, ignored = 0;
    if (!bits.Read(1, present)) return false;
    if (present && (!bits.Read(5, count) || !bits.Read(count, ignored) || !bits.Read(count, ignored))) return false;
  }
  uint32_t count = 0;
  if (!bits.Read(5, count) || !bits.ReadSigned(count, x) || !bits.ReadSigned(count, y)) return false;
  offset += bits.ByteEnd();
  return true;
}

bool SkipColorTransform(const uint8_t* data, uint64_t length, uint64_t& offset) {
  BitReader bits(data + offset, length - offset);
  uint32_t has_add = 0, has_mult = 0, count = 0, ignored = 0;
  if (!bits.Read(1, has_add) || !bits.Read(1, has_mult) || !bits.Read(4, count)) return false;
  // Each flag stands for four values. With both set and a width of 9, that is 2 + 4 + 72 = 78
  // bits, so the offset moves by 10 bytes.
  const int values = 4 * ((has_add ? 1 : 0) + (has_mult ? 1 : 0));
  for (int i = 0; i < values; ++i) {
    if (!bits.Read(count, ignored)) return false;
  }
  offset += bits.ByteEnd();
  return true;
}

MoviePatchResult Refuse(std::string message) {
  MoviePatchResult result;
  result.code = MoviePatchCode::kStructureNotAsRequired;
  result.message = std::move(message);
  return result;
}

bool Contains(const uint8_t* data, uint64_t length, std::string_view text) {
  const auto* begin = reinterpret_cast<const char*>(data);
  return std::string_view(begin, length).find(text) != std::string_view::npos;
}

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
}

// Appends `count` bits of `value`, most significant first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Write(uint32_t count, uint32_t value) {
    for (uint32_t i = count; i-- > 0;) {
      // A zero byte is added each time the previous one is full. A new writer therefore starts on
      // a byte boundary, and the unused low bits of its last byte stay 0, which is the padding the
      // format needs.
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() |= static_cast<uint8_t>(0x80u >> used_);
      used_ = (used_ + 1) % 8;
    }
  }

 private:
  std::vector<uint8_t>& out_;
  uint32_t used_ = 0;
};

}  // namespace

// The list counts as ok only when an End tag finishes exactly at end. Running out of data, a
// length that reaches too far or bytes after the End tag all return the tags found so far without
// setting ok.
GfxTagList ParseGfxTags(const uint8_t* bytes, size_t size, uint64_t start, uint64_t end) {
  GfxTagList list;
  if (start > end || end > size) return list;
  uint64_t at = start;
  while (end - at >= 2) {
    GfxTagRecord tag;
    tag.header_offset = at;
    const uint32_t header = Read16(bytes + at);
    // The upper 10 bits are the code and the lower 6 the length: 0x0043 is code 1 with 3 bytes of
    // data. A length of 63 means that the real one follows in 32 bits.
    tag.code = static_cast<uint16_t>(header >> 6);
    tag.data_length = header & 0x3F;
    tag.header_length = 2;
    if (tag.data_length == 63) {
      if (end - at < 6) return list;
      tag.data_length = Read32(bytes + at + 2);
      tag.header_length = 6;
    }
    tag.data_offset = at + tag.header_length;
    // Compares with the space left rather than adding, so a huge length cannot wrap; the checks
    // above ensure that data_offset is not beyond end.
    if (tag.data_length > end - tag.data_offset) return list;
    at = tag.data_offset + tag.data_length;
    list.tags.push_back(tag);
    if (tag.code == kTagEnd) {
      list.ok = at == end;
      return list;
    }
  }
  return list;
}

// Gives a result only for a placement with a matrix. One that has none is treated like a malformed
// one, and the caller skips both.
std::optional<Placement> ParsePlaceObject(const uint8_t* bytes, size_t size, const GfxTagRecord& tag) {
  if (tag.code != kTagPlaceObject2 && tag.code != kTagPlaceObject3) return std::nullopt;
  if (tag.data_offset > size || tag.data_length > size - tag.data_offset || tag.data_length <= 2) return std::nullopt;
  const uint8_t* data = bytes + tag.data_offset;
  const uint64_t length = tag.data_length;
  const bool third = tag.code == kTagPlaceObject3;
  // Each bit announces an optional field, and the fields come in fixed order: character id,
  // matrix, colour transform, ratio, name. Every field present has to be stepped over to reach the
  // name. PlaceObject3 has a second flag byte, where 0x08 puts a class name before the character
  // id.
  const uint8_t flags = data[0];
  uint64_t offset = third ? 2 : 1;
  if (length - offset < 2) return std::nullopt;
  Placement placement;
  placement.tag = tag;
  placement.depth = static_cast<uint16_t>(Read16(data + offset));
  offset += 2;
  if (third && (data[1] & 0x08) && !ReadName(data, length, offset, nullptr)) return std::nullopt;
  if (flags & 0x02) {
    if (length - offset < 2) return std::nullopt;
    placement.character_id = static_cast<uint16_t>(Read16(data + offset));
    offset += 2;
  }
  if (!(flags & 0x04)) return std::nullopt;
  if (!ReadMatrix(data, length, offset, placement.x, placement.y)) return std::nullopt;
  if ((flags & 0x08) && !SkipColorTransform(data, length, offset)) return std::nullopt;
  if (flags & 0x10) {
    if (length - offset < 2) return std::nullopt;
    offset += 2;
  }
  if ((flags & 0x20) && !ReadName(data, length, offset, &placement.name)) return std::nullopt;
  return placement;
}

// Finds a signed field width for both values by growing n until 2^(n-1) exceeds the larger
// magnitude. For x = 100 and y = -300, 256 is too small and 512 is enough, so n = 10; two zeros
// give 1.
uint32_t TranslateBitCount(int32_t x, int32_t y) {
  const int64_t largest = std::max(std::llabs(x), std::llabs(y));
  uint32_t n = 1;
  while ((int64_t{1} << (n - 1)) <= largest) ++n;
  return n;
}

std::vector<uint8_t> BuildExitRowPlacement(uint16_t depth, int32_t x, int32_t y) {
  const uint32_t n = TranslateBitCount(x, y);
  if (n > 31) return {};  // the bit count field holds 5 bits
  // The fields must be written in the order in which ParsePlaceObject reads them, with the clip
  // actions after the name.
  std::vector<uint8_t> payload;
  payload.push_back(0xA6);  // HasClipActions, HasName, HasMatrix, HasCharacter
  Put16(payload, depth);
  Put16(payload, kRowButtonCharacter);
  {
    BitWriter bits(payload);
    bits.Write(1, 0);  // no scale
    bits.Write(1, 0);  // no rotation
    bits.Write(5, n);
    // The cast keeps the two's complement bits and Write takes the low n of them: -3 with n = 3 is
    // written as 101.
    bits.Write(n, static_cast<uint32_t>(x));
    bits.Write(n, static_cast<uint32_t>(y));
  }
  // The + 1 includes the terminating zero, which marks the end of the name for the reader.
  payload.insert(payload.end(), kExitRowName, kExitRowName + std::strlen(kExitRowName) + 1);

  // On construct: _actionCommand = "TBX_EXIT_GAME".
  std::vector<uint8_t> actions;
  // The name is pushed before the value because SetVariable takes the value from the top of the
  // stack and the name from below it.
  EmitPush(actions, {PushItem::String("_actionCommand"), PushItem::String("TBX_EXIT_GAME")});
  actions.push_back(avm1::kSetVariable);
  actions.push_back(avm1::kEnd);

  constexpr uint32_t kClipEventConstruct = 0x00040000;
  // Clip actions start with a reserved 16-bit zero and the combined flags of all handlers. Then
  // comes each handler's own flags, byte length and actions, and a zero flags word closes the
  // list. With a single handler both flags words are equal.
  Put16(payload, 0);
  Put32(payload, kClipEventConstruct);
  Put32(payload, kClipEventConstruct);
  Put32(payload, static_cast<uint32_t>(actions.size()));
  payload.insert(payload.end(), actions.begin(), actions.end());
  Put32(payload, 0);
  return MakeGfxTag(kTagPlaceObject2, payload);
}

MoviePatchResult PatchMainMenuMovie(const uint8_t* bytes, size_t size, const MainMenuMovieFingerprint& fingerprint) {
  MoviePatchResult result;
  if (size != fingerprint.size) {
    result.code = MoviePatchCode::kOtherSize;
    result.message = "size " + std::to_string(size);
    return result;
  }
  // The digest ties the patch to one exact movie; the structure checks further down still guard
  // against a fingerprint that names a movie with another layout.
  const std::string digest = qvx::Sha256Hex(bytes, size);
  if (digest != fingerprint.sha256) {
    result.code = MoviePatchCode::kOtherDigest;
    result.message = "sha256 " + digest;
    return result;
  }

  // Byte 3 is the format version and the word at 4 the file length. The minimum size also covers
  // the read of byte 8 below.
  if (size < 16 || std::memcmp(bytes, "GFX", 3) != 0 || bytes[3] != 9 || Read32(bytes + 4) != size) {
    return Refuse("header");
  }
  // The frame rectangle at byte 8 holds a 5-bit width n and four n-bit values, which fill (4n +
  // 12) / 8 bytes. bytes[8] / 2 is 4n plus at most 3, too little to change that quotient. The 12
  // is the 8-byte header plus 4 bytes of frame rate and frame count. For n = 15 the byte is at
  // least 120, the rectangle takes 9 bytes and the tags start at 21.
  const uint64_t top_start = 12 + ((bytes[8] / 2 + 12) / 8);
  const GfxTagList top = ParseGfxTags(bytes, size, top_start, size);
  if (!top.ok) return Refuse("top-level tags");

  const GfxTagRecord* class_script = nullptr;
  const GfxTagRecord* sprite = nullptr;
  for (const GfxTagRecord& tag : top.tags) {
    const uint8_t* data = bytes + tag.data_offset;
    if (tag.code == kTagDoInitAction && tag.data_length >= 3 && Read16(data) == kMenuClassScriptId &&
        Contains(data, tag.data_length, kClassScriptMarker)) {
      // A second match would leave it open which script to extend, so it is refused; the same goes
      // for the sprite.
      if (class_script) return Refuse("duplicate menu class script");
      class_script = &tag;
    } else if (tag.code == kTagDefineSprite && tag.data_length >= 4 && Read16(data) == kMenuSpriteId) {
      if (sprite) return Refuse("duplicate menu sprite");
      sprite = &tag;
    }
  }
  // A 6-byte header is required because the sprite's new length is written into its 32-bit field;
  // a short header has no such field.
  if (!class_script || !sprite || sprite->header_length != 6) return Refuse("menu sprite or class script not found");

  const uint64_t sprite_end = sprite->data_offset + sprite->data_length;
  // The sprite's own tags start after its 16-bit id and 16-bit frame count.
  const GfxTagList sprite_tags = ParseGfxTags(bytes, size, sprite->data_offset + 4, sprite_end);
  if (!sprite_tags.ok) return Refuse("menu sprite tags");

  uint16_t deepest = 0;
  std::map<std::string, Placement> by_name;
  for (const GfxTagRecord& tag : sprite_tags.tags) {
    if (tag.code != kTagPlaceObject2 && tag.code != kTagPlaceObject3) continue;
    std::optional<Placement> placement = ParsePlaceObject(bytes, size, tag);
    if (!placement) continue;
    // Unnamed placements count here too, since the exit row goes one depth above the deepest
    // placement parsed.
    deepest = std::max(deepest, placement->depth);
    if (placement->name.empty()) continue;
    if (!by_name.emplace(placement->name, *placement).second) return Refuse("duplicate instance " + placement->name);
  }
  for (const MainMenuRow& row : MainMenuRows) {
    auto it = by_name.find(row.name);
    // The new row reuses this button character, so each known row must be built from it as well.
    if (it == by_name.end() || it->second.character_id != kRowButtonCharacter) {
      return Refuse(std::string("missing row ") + row.name);
    }
  }
  if (by_name.count(kExitRowName)) return Refuse("exit row already present");

  const Placement& first = by_name.at(MainMenuRows.front().name);
  const Placement& last = by_name.at(MainMenuRows.back().name);
  // The first and last rows are taken to be four pitches apart: with y = 1000 and y = 3000 the
  // pitch is 500 and the exit row lands at 3500. A difference below 4 would give no positive
  // pitch.
  const int64_t difference = static_cast<int64_t>(last.y) - first.y;
  if (difference < 4 || first.x != last.x) return Refuse("row spacing");
  const int64_t exit_y = last.y + difference / 4;
  // One row pitch below the last row must still fit a matrix field.
  if (exit_y > INT32_MAX) return Refuse("row spacing");
  const std::vector<uint8_t> exit_row =
      BuildExitRowPlacement(static_cast<uint16_t>(deepest + 1), last.x, static_cast<int32_t>(exit_y));
  if (exit_row.empty()) return Refuse("row spacing");
  const std::vector<uint8_t> script = BuildMenuScriptPatch();

  // The exit row goes in at a, right after the last row's tag, and the script at c, right after
  // the class script. With a <= b <= c the row stays inside the sprite, the script stays outside
  // it, and the output can be built in one forward pass.
  const uint64_t a = last.tag.data_offset + last.tag.data_length;
  const uint64_t b = sprite_end;
  const uint64_t c = class_script->data_offset + class_script->data_length;
  const uint64_t new_size = size + exit_row.size() + script.size();
  if (!(a <= b && b <= c) || exit_row.size() >= 65536 || new_size > UINT32_MAX) return Refuse("insertion points");

  std::vector<uint8_t> out;
  out.reserve(new_size);
  out.insert(out.end(), bytes, bytes + a);
  out.insert(out.end(), exit_row.begin(), exit_row.end());
  out.insert(out.end(), bytes + a, bytes + c);
  out.insert(out.end(), script.begin(), script.end());
  out.insert(out.end(), bytes + c, bytes + size);
  // The sprite grows by the exit row alone, the file by both insertions: with 60 and 200 bytes
  // added, the sprite gains 60 and the file 260. Both length fields lie before a, so their input
  // offsets still hold in out.
  const uint64_t new_sprite_length = sprite->data_length + exit_row.size();
  if (new_sprite_length > UINT32_MAX) return Refuse("insertion points");
  Write32(out.data() + sprite->header_offset + 2, static_cast<uint32_t>(new_sprite_length));
  Write32(out.data() + 4, static_cast<uint32_t>(out.size()));

  // Exactly one more tag in each list shows that both insertions fell on tag boundaries and that
  // the corrected lengths agree with the contents.
  const GfxTagList new_top = ParseGfxTags(out.data(), out.size(), top_start, out.size());
  const GfxTagList new_sprite =
      ParseGfxTags(out.data(), out.size(), sprite->data_offset + 4, sprite->data_offset + new_sprite_length);
  if (!new_top.ok || !new_sprite.ok || new_top.tags.size() != top.tags.size() + 1 ||
      new_sprite.tags.size() != sprite_tags.tags.size() + 1) {
    return Refuse("patched tags");
  }
  result.code = MoviePatchCode::kPatched;
  result.bytes = std::move(out);
  return result;
}

}  // namespace tbx
