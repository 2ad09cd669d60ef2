// The main menu's second class script: a small AVM1 assembler and the
// DoInitAction tag that wraps three methods of the title's menu class so that
// the exit row works and the game learns when the menu is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tbx {

// AVM1 action codes the writers emit.
namespace avm1 {
inline constexpr uint8_t kEnd = 0x00;
inline constexpr uint8_t kNot = 0x12;
inline constexpr uint8_t kPop = 0x17;
inline constexpr uint8_t kGetVariable = 0x1C;
inline constexpr uint8_t kSetVariable = 0x1D;
inline constexpr uint8_t kCastOp = 0x2B;
inline constexpr uint8_t kEquals2 = 0x49;
inline constexpr uint8_t kGetMember = 0x4E;
inline constexpr uint8_t kSetMember = 0x4F;
inline constexpr uint8_t kCallMethod = 0x52;
inline constexpr uint8_t kStoreRegister = 0x87;
inline constexpr uint8_t kDefineFunction2 = 0x8E;
inline constexpr uint8_t kPush = 0x96;
inline constexpr uint8_t kJump = 0x99;
inline constexpr uint8_t kIf = 0x9D;
}  // namespace avm1

// Tag codes of the movie format.
inline constexpr uint16_t kTagEnd = 0;
inline constexpr uint16_t kTagPlaceObject2 = 26;
inline constexpr uint16_t kTagDefineSprite = 39;
inline constexpr uint16_t kTagDoInitAction = 59;
inline constexpr uint16_t kTagPlaceObject3 = 70;

struct PushItem {
  enum class Kind { kString, kRegister, kInteger };
  Kind kind = Kind::kString;
  std::string text;
  uint32_t value = 0;

  static PushItem String(std::string text) { return {Kind::kString, std::move(text), 0}; }
  static PushItem Register(uint8_t number) { return {Kind::kRegister, {}, number}; }
  static PushItem Integer(int32_t value) { return {Kind::kInteger, {}, static_cast<uint32_t>(value)}; }
};

struct FunctionParam {
  uint8_t reg = 0;
  std::string name;
};

using ByteVector = std::vector<uint8_t>;

// A tag: the short header for payloads up to 62 bytes, the long one above.
ByteVector MakeGfxTag(uint16_t code, const ByteVector& payload);

void EmitPush(ByteVector& out, const std::vector<PushItem>& items);
void EmitStoreRegister(ByteVector& out, uint8_t reg);
// An ActionIf or ActionJump with offset 0; returns where the offset sits.
size_t EmitBranch(ByteVector& out, uint8_t opcode);
// Points the branch whose offset sits at `offset_position` at the current end of `out`.
void PatchBranch(ByteVector& out, size_t offset_position);
// Calls the saved title method `name` on `this` (register 1) with no arguments.
void EmitCallBase(ByteVector& out, const std::string& name);
// flash.external.ExternalInterface.call("RequestTextFieldUpdate", key), result dropped.
void EmitTextFieldRequest(ByteVector& out, const std::string& key);
// Calls `method` on the localization singleton; the caller has pushed the
// arguments (last first), their count and 0.
void EmitLocalizationCall(ByteVector& out, const std::string& method);
// Saves the prototype's `method` under `base` and puts a function with `body` in its place.
void EmitWrappedMethod(ByteVector& script, const std::string& method, const std::string& base,
                       const std::vector<FunctionParam>& params, const ByteVector& body);

// The complete DoInitAction tag for sprite 130.
ByteVector BuildMenuScriptPatch();

}  // namespace tbx
