/*
 * Assembles AVM1 bytecode in byte vectors and packs it into one DoInitAction tag that patches the
 * prototype of the title's menu class. BuildMenuScriptPatch puts the prototype in register 1, then
 * EmitWrappedMethod saves each of three methods under a second name and installs a new body in its
 * place. The writers append, except PatchBranch, which goes back to fill in an offset, so call
 * order is execution order. Values travel between actions on the AVM1 stack, where a method call
 * takes the name, the object, the argument count and then the arguments from the top down.
 */
#include "patches/main_menu_script.h"

namespace tbx {
namespace {

// Low byte first, as the movie format stores integers: 0x0EFF goes out as FF 0E. Higher bits are
// dropped, so a length written here must fit in 65535.
void Put16(ByteVector& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void Put32(ByteVector& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
}

// The closing zero is how the player finds the end, so a zero inside the text would make the rest
// read as other data.
void PutText(ByteVector& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void Append(ByteVector& out, const ByteVector& more) { out.insert(out.end(), more.begin(), more.end()); }

void PushStrings(ByteVector& out, std::initializer_list<const char*> texts) {
  std::vector<PushItem> items;
  for (const char* text : texts) items.push_back(PushItem::String(text));
  EmitPush(out, items);
}

// At the script's top level register 1 holds the prototype; inside the new methods it holds the
// preloaded `this`. The bodies store only to register 2.
constexpr uint8_t kThis = 1;
constexpr uint8_t kCommand = 2;
constexpr const char* kExitCommand = "TBX_EXIT_GAME";
constexpr const char* kExitDescription = "mainMenu_exit_description";

ByteVector OnLoadBody() {
  ByteVector body;
  EmitCallBase(body, "TBX_BaseOnLoad");
  EmitTextFieldRequest(body, "TBX_ONLINE_MENU");
  EmitPush(body, {PushItem::String(kExitDescription), PushItem::Integer(1), PushItem::Integer(0)});
  EmitLocalizationCall(body, "CreateSyncText");
  // The menu's description field, cast to TextField, stays as the next call's second argument.
  PushStrings(body, {"TextField"});
  body.push_back(avm1::kGetVariable);
  // CastOp takes the object from the top and the class from below it, so "TextField" had to be
  // resolved before the field.
  EmitPush(body, {PushItem::Register(kThis), PushItem::String("txtDescription")});
  body.push_back(avm1::kGetMember);
  body.push_back(avm1::kCastOp);
  EmitPush(body, {PushItem::String(kExitDescription), PushItem::Integer(2), PushItem::Integer(0)});
  EmitLocalizationCall(body, "AddTextFieldToSyncText");
  return body;
}

ByteVector OnTabItemSelectedBody() {
  ByteVector body;
  // Written out because EmitCallBase passes no arguments, while this method must hand its command
  // on to the title's version.
  EmitPush(body, {PushItem::Register(kCommand), PushItem::Integer(1), PushItem::Register(kThis),
                  PushItem::String("TBX_BaseOnTabItemSelected")});
  body.push_back(avm1::kCallMethod);
  body.push_back(avm1::kPop);
  EmitPush(body, {PushItem::Register(kCommand), PushItem::String(kExitCommand)});
  body.push_back(avm1::kEquals2);
  body.push_back(avm1::kNot);
  // If jumps on true, hence the Not before it: every command but the exit one skips the
  // notification.
  const size_t skip_notify = EmitBranch(body, avm1::kIf);
  EmitPush(body, {PushItem::String(kExitDescription), PushItem::Integer(1), PushItem::Integer(0)});
  EmitLocalizationCall(body, "NotifyTextFieldExternalCall");
  PatchBranch(body, skip_notify);
  return body;
}

ByteVector OnGamepadABody() {
  ByteVector body;
  // The two zeros wait below as argument counts for the two getter calls: the first CallMethod
  // uses the upper one, the second the lower one.
  EmitPush(body, {PushItem::Integer(0), PushItem::Integer(0), PushItem::Register(kThis), PushItem::String("tabGroup")});
  body.push_back(avm1::kGetMember);
  PushStrings(body, {"__get__selectedItem"});
  body.push_back(avm1::kCallMethod);
  PushStrings(body, {"__get__actionCommand"});
  body.push_back(avm1::kCallMethod);
  // This method has no parameter, so register 2 is free for the selected row's command. Storing
  // leaves the value on the stack, and the Pop removes it.
  EmitStoreRegister(body, kCommand);
  body.push_back(avm1::kPop);
  EmitPush(body, {PushItem::Register(kCommand), PushItem::String(kExitCommand)});
  body.push_back(avm1::kEquals2);
  body.push_back(avm1::kNot);
  const size_t to_base = EmitBranch(body, avm1::kIf);
  EmitTextFieldRequest(body, kExitCommand);
  // Without this jump the exit path would run on into the title's own handler.
  const size_t to_end = EmitBranch(body, avm1::kJump);
  PatchBranch(body, to_base);
  EmitCallBase(body, "TBX_BaseOnGamepadA");
  PatchBranch(body, to_end);
  return body;
}

}  // namespace

ByteVector MakeGfxTag(uint16_t code, const ByteVector& payload) {
  ByteVector tag;
  // The low six bits of the header hold the length, and 63 there announces a 32-bit length
  // instead, so a 63-byte payload already needs the long form. Code 59 with a long payload gives
  // 59 * 64 + 63 = 3839, written FF 0E.
  if (payload.size() > 62) {
    Put16(tag, static_cast<uint32_t>(code) * 64 + 63);
    Put32(tag, static_cast<uint32_t>(payload.size()));
  } else {
    Put16(tag, static_cast<uint32_t>(code) * 64 + static_cast<uint32_t>(payload.size()));
  }
  Append(tag, payload);
  return tag;
}

// One Push action carries all items, and the last one ends on top of the stack. Each entry is a
// type byte and its value: "a" and the integer 1 become 00 61 00 and 07 01 00 00 00, so the length
// field says 8.
void EmitPush(ByteVector& out, const std::vector<PushItem>& items) {
  ByteVector entries;
  for (const PushItem& item : items) {
    switch (item.kind) {
      case PushItem::Kind::kString:
        entries.push_back(0);
        PutText(entries, item.text);
        break;
      case PushItem::Kind::kRegister:
        entries.push_back(4);
        entries.push_back(static_cast<uint8_t>(item.value));
        break;
      case PushItem::Kind::kInteger:
        entries.push_back(7);
        Put32(entries, item.value);
        break;
    }
  }
  out.push_back(avm1::kPush);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Append(out, entries);
}

void EmitStoreRegister(ByteVector& out, uint8_t reg) {
  out.push_back(avm1::kStoreRegister);
  Put16(out, 1);
  out.push_back(reg);
}

size_t EmitBranch(ByteVector& out, uint8_t opcode) {
  out.push_back(opcode);
  Put16(out, 2);
  const size_t position = out.size();
  Put16(out, 0);
  return position;
}

void PatchBranch(ByteVector& out, size_t offset_position) {
  // Relative to the end of the branch action, which ends right after its offset.
  const auto offset = static_cast<int16_t>(out.size() - offset_position - 2);
  const auto bits = static_cast<uint16_t>(offset);
  out[offset_position] = static_cast<uint8_t>(bits & 0xFF);
  out[offset_position + 1] = static_cast<uint8_t>(bits >> 8);
}

void EmitCallBase(ByteVector& out, const std::string& name) {
  EmitPush(out, {PushItem::Integer(0), PushItem::Register(kThis), PushItem::String(name)});
  out.push_back(avm1::kCallMethod);
  out.push_back(avm1::kPop);
}

void EmitTextFieldRequest(ByteVector& out, const std::string& key) {
  // The key lies deepest because it is the second argument; the function name and the count 2 sit
  // above it, and the object to call is then resolved on top.
  EmitPush(out, {PushItem::String(key), PushItem::String("RequestTextFieldUpdate"), PushItem::Integer(2),
                 PushItem::String("flash")});
  out.push_back(avm1::kGetVariable);
  PushStrings(out, {"external"});
  out.push_back(avm1::kGetMember);
  PushStrings(out, {"ExternalInterface"});
  out.push_back(avm1::kGetMember);
  PushStrings(out, {"call"});
  out.push_back(avm1::kCallMethod);
  out.push_back(avm1::kPop);
}

void EmitLocalizationCall(ByteVector& out, const std::string& method) {
  PushStrings(out, {"com"});
  out.push_back(avm1::kGetVariable);
  PushStrings(out, {"briskoLib"});
  out.push_back(avm1::kGetMember);
  PushStrings(out, {"LocalizationTextSet"});
  out.push_back(avm1::kGetMember);
  PushStrings(out, {"getInstance"});
  // Uses up the caller's 0 and leaves the instance on top of the caller's own count, ready for the
  // second call.
  out.push_back(avm1::kCallMethod);
  EmitPush(out, {PushItem::String(method)});
  out.push_back(avm1::kCallMethod);
  out.push_back(avm1::kPop);
}

void EmitWrappedMethod(ByteVector& script, const std::string& method, const std::string& base,
                       const std::vector<FunctionParam>& params, const ByteVector& body) {
  // The copy comes first: once the name is overwritten, the title's function could no longer be
  // reached for the base call.
  EmitPush(script,
           {PushItem::Register(kThis), PushItem::String(base), PushItem::Register(kThis), PushItem::String(method)});
  script.push_back(avm1::kGetMember);
  script.push_back(avm1::kSetMember);
  EmitPush(script, {PushItem::Register(kThis), PushItem::String(method)});

  ByteVector record;
  record.push_back(0);  // no function name
  Put16(record, static_cast<uint32_t>(params.size()));
  record.push_back(3);     // registers: this, the parameter, one spare
  record.push_back(0x29);  // PreloadThis, SuppressArguments, SuppressSuper
  record.push_back(0x00);
  for (const FunctionParam& param : params) {
    record.push_back(param.reg);
    PutText(record, param.name);
  }
  // The action's length covers only this record; the body follows it and is bounded by the size
  // stored here.
  Put16(record, static_cast<uint32_t>(body.size()));
  script.push_back(avm1::kDefineFunction2);
  Put16(script, static_cast<uint32_t>(record.size()));
  Append(script, record);
  Append(script, body);
  // Takes the new function, the method name and the prototype, the last two pushed before the
  // function was defined.
  script.push_back(avm1::kSetMember);
}

ByteVector BuildMenuScriptPatch() {
  ByteVector script;
  PushStrings(script, {"tumboRacers"});
  script.push_back(avm1::kGetVariable);
  PushStrings(script, {"mainMenu"});
  script.push_back(avm1::kGetMember);
  PushStrings(script, {"TRMainMenuRoot"});
  script.push_back(avm1::kGetMember);
  PushStrings(script, {"prototype"});
  script.push_back(avm1::kGetMember);
  EmitStoreRegister(script, kThis);
  script.push_back(avm1::kPop);

  EmitWrappedMethod(script, "onLoad", "TBX_BaseOnLoad", {}, OnLoadBody());
  EmitWrappedMethod(script, "OnTabItemSelected", "TBX_BaseOnTabItemSelected", {{kCommand, "actionCommand"}},
                    OnTabItemSelectedBody());
  EmitWrappedMethod(script, "OnGamepadA", "TBX_BaseOnGamepadA", {}, OnGamepadABody());
  // Ends the top-level actions. The method bodies need no End, since their stored size bounds
  // them.
  script.push_back(avm1::kEnd);

  ByteVector payload;
  // DoInitAction starts with the sprite's number, ahead of the actions.
  Put16(payload, 130);
  Append(payload, script);
  return MakeGfxTag(kTagDoInitAction, payload);
}

}  // namespace tbx
