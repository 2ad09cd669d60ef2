// The title's code sites whose instruction words a group of the port's
// overrides depends on: each site's guest address, the four words expected at
// its start and its group. The overrides register at these addresses and the
// fingerprint checks compare these words, so a build for another image of the
// title changes them here alone.
//
// The supported title image is not part of this repository, so the words are
// the fake title's test words (tests/fixtures/fake_title); a build for the real
// title takes the four words of each site from the supported image.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tbx {

struct GatedSite {
  std::string_view name;
  uint32_t address = 0;
  std::array<uint32_t, 4> words{};
  int group = 0;
};

// The online overrides switch on group by group (0-6); the unlock override
// checks its own two sites.
inline constexpr int kOnlineGroupCount = 7;
inline constexpr int kUnlockGroup = 7;

namespace gated_site {

// Group 0: Live profile and identity (the Xam user calls).
inline constexpr GatedSite kSigninState{"SigninState", 0x830DAB48, {0x100D65D9, 0x99534A9D, 0x1E715341, 0xE7973805}, 0};
inline constexpr GatedSite kCheckPrivilege{
    "CheckPrivilege", 0x830DAB58, {0x6CB51EC9, 0xF5D8E78D, 0x7AFECC71, 0xC21CD535}, 0};
inline constexpr GatedSite kSigninInfo{"SigninInfo", 0x830DB0B8, {0xC26B3629, 0x4B891CED, 0xD0ACE5D1, 0x59F2CA95}, 0};
inline constexpr GatedSite kGetName{"GetName", 0x830DAB40, {0x03C9B651, 0x88EF9F15, 0x100D65D9, 0x99534A9D}, 0};
inline constexpr GatedSite kGetXuidA{"GetXuidA", 0x830DA2C0, {0xDB7757D1, 0xA0953C95, 0x29BB0559, 0xAEDEEA1D}, 0};
inline constexpr GatedSite kGetXuidB{"GetXuidB", 0x830DA408, {0x62432099, 0xEB61095D, 0x7084EE01, 0xF9AAF4C5}, 0};

// Group 1: XNet addresses.
inline constexpr GatedSite kTitleXnAddr{"TitleXnAddr", 0x82B74D10, {0x2C75C901, 0xB59BAFC5, 0x3AB9B489, 0x83DF9D4D}, 1};
inline constexpr GatedSite kXnAddrToInAddr{
    "XnAddrToInAddr", 0x82B74BF0, {0x2AC2E1E1, 0xB3E0C6A5, 0x3B06AF69, 0x8024B42D}, 1};
inline constexpr GatedSite kQosListen{"QosListen", 0x82B74C80, {0x2D897591, 0xB2AF5A55, 0x3BCD2319, 0x831309DD}, 1};

// Group 2: XGI sessions.
inline constexpr GatedSite kSessionCreate{
    "SessionCreate", 0x82B76128, {0xC3A305B9, 0x48C6EA7D, 0xD1E4F321, 0x590AD9E5}, 2};
inline constexpr GatedSite kSessionDelete{
    "SessionDelete", 0x82B76398, {0x1A6BA509, 0xE3898BCD, 0x68AF90B1, 0xF1CD7975}, 2};
inline constexpr GatedSite kSessionJoinLocal{
    "SessionJoinLocal", 0x82B76448, {0x54474CD9, 0xDD65559D, 0xA28B3A41, 0x2BA90305}, 2};
inline constexpr GatedSite kSessionJoinRemote{
    "SessionJoinRemote", 0x82B764F8, {0x8E231669, 0x1746FF2D, 0x9C64C411, 0x658AAAD5}, 2};
inline constexpr GatedSite kSessionLeaveLocal{
    "SessionLeaveLocal", 0x82B765A8, {0xC81CA039, 0x512286FD, 0xD6406FA1, 0x5F667465}, 2};
inline constexpr GatedSite kSessionLeaveRemote{
    "SessionLeaveRemote", 0x82B76650, {0x35B49C41, 0xBADA6505, 0x03F84BC9, 0x8B1E508D}, 2};
inline constexpr GatedSite kSessionStart{
    "SessionStart", 0x82B767D8, {0xEEA6F549, 0x77C4DA0D, 0xFCEAA0F1, 0x440889B5}, 2};
inline constexpr GatedSite kSessionEnd{"SessionEnd", 0x82B76878, {0xCC1AE3E9, 0x5538C8AD, 0xDA5ED191, 0xA37CB655}, 2};
inline constexpr GatedSite kSessionSearch{
    "SessionSearch", 0x82B76928, {0x07F68DB9, 0x8F14927D, 0x143A7B21, 0x9D5841E5}, 2};

// Group 3: Live virtuals of the online game.
inline constexpr GatedSite kCreateOnlineGame{
    "CreateOnlineGame", 0x82A0E268, {0x6E7AA0F9, 0xF79889BD, 0x7CBE6E61, 0xC5DC7725}, 3};
inline constexpr GatedSite kFindOnlineGames{
    "FindOnlineGames", 0x82A0F5F0, {0x02F56BE1, 0x8A1B70A5, 0x13395969, 0x985F3E2D}, 3};
inline constexpr GatedSite kJoinOnlineGame{
    "JoinOnlineGame", 0x82A10660, {0x5515D971, 0xDA3BBE35, 0xA35984F9, 0x287F6DBD}, 3};
inline constexpr GatedSite kStartOnlineGame{
    "StartOnlineGame", 0x82A158B0, {0x1CA490A1, 0xE5CA7965, 0x6AE85E29, 0xF20E24ED}, 3};
inline constexpr GatedSite kEndOnlineGame{
    "EndOnlineGame", 0x82A15B08, {0x4AA3A999, 0xD3C18E5D, 0x58E79701, 0x20057DC5}, 3};
inline constexpr GatedSite kShowInviteUI{
    "ShowInviteUI", 0x82A151D0, {0xDA09F1C1, 0xA32FD685, 0x284DBF49, 0xB193840D}, 3};

// Group 4: engine: net driver and client travel.
inline constexpr GatedSite kCreateNamedNetDriver{
    "CreateNamedNetDriver", 0x8258E2F8, {0xA8E93469, 0x300F1D2D, 0xB952E211, 0x3E70C8D5}, 4};
inline constexpr GatedSite kClientTravel{
    "ClientTravel", 0x82574920, {0x8B24BE31, 0x104A84F5, 0x99686DB9, 0x1E8E727D}, 4};

// Group 5: the game's socket calls.
inline constexpr GatedSite kNetSocket{"NetSocket", 0x82B74930, {0x054C5B21, 0x8A9221E5, 0x13B006A9, 0x98D7EF6D}, 5};
inline constexpr GatedSite kNetSendTo{"NetSendTo", 0x82B74AA0, {0x958D29B1, 0x1AD30E75, 0xE3F11739, 0x6B14FDFD}, 5};
inline constexpr GatedSite kNetRecvFrom{"NetRecvFrom", 0x82B74A68, {0x71D088F9, 0xF6F691BD, 0x7E147661, 0xC73A5F25}, 5};

// Group 6: console command, srand, movie calls, controller input, engine tick, actor moves.
inline constexpr GatedSite kActorConsoleCommand{
    "ActorConsoleCommand", 0x826A1F30, {0xF9805121, 0x7EA637E5, 0xC7C41CA9, 0x4CEBE56D}, 6};
inline constexpr GatedSite kCrtSrand{"CrtSrand", 0x830B53B0, {0xCEDE1DA1, 0x57FDE265, 0xDF03CB29, 0xA421D1ED}, 6};
inline constexpr GatedSite kMovieActionScriptVoid{
    "MovieActionScriptVoid", 0x829B1990, {0xA4ACAD81, 0x2DF2B245, 0xB5109B09, 0x3A3661CD}, 6};
inline constexpr GatedSite kInputGetState{
    "InputGetState", 0x830D9E00, {0xA0F52F11, 0x281B35D5, 0xB1391A99, 0x365CE35D}, 6};
inline constexpr GatedSite kEngineTick{"EngineTick", 0x825A4D98, {0x14296F09, 0x9D4F75CD, 0x626D5AB1, 0xEBB32375}, 6};
inline constexpr GatedSite kMovieExternalCall{
    "MovieExternalCall", 0x829A1FA0, {0xEE0F6CB1, 0x772D7575, 0xFC735A39, 0x459120FD}, 6};
inline constexpr GatedSite kFarMoveActor{
    "FarMoveActor", 0x825D4E10, {0xBF359801, 0x045B7EC5, 0x8D794789, 0x129F2C4D}, 6};

// The unlock override: the script-call routine it overrides and the name lookup it relies on.
inline constexpr GatedSite kCallFunction{
    "CallFunction", 0x82313048, {0x4DA178D9, 0xD2C7419D, 0x5BE52641, 0x230B0F05}, kUnlockGroup};
inline constexpr GatedSite kNameToString{
    "NameToString", 0x823392B0, {0xD7208AA1, 0x5C469365, 0x25647829, 0xAA8A5EED}, kUnlockGroup};

}  // namespace gated_site

// Every gated site, group by group, each group in the order it is checked.
inline constexpr GatedSite kGatedSites[] = {
    gated_site::kSigninState,
    gated_site::kCheckPrivilege,
    gated_site::kSigninInfo,
    gated_site::kGetName,
    gated_site::kGetXuidA,
    gated_site::kGetXuidB,
    gated_site::kTitleXnAddr,
    gated_site::kXnAddrToInAddr,
    gated_site::kQosListen,
    gated_site::kSessionCreate,
    gated_site::kSessionDelete,
    gated_site::kSessionJoinLocal,
    gated_site::kSessionJoinRemote,
    gated_site::kSessionLeaveLocal,
    gated_site::kSessionLeaveRemote,
    gated_site::kSessionStart,
    gated_site::kSessionEnd,
    gated_site::kSessionSearch,
    gated_site::kCreateOnlineGame,
    gated_site::kFindOnlineGames,
    gated_site::kJoinOnlineGame,
    gated_site::kStartOnlineGame,
    gated_site::kEndOnlineGame,
    gated_site::kShowInviteUI,
    gated_site::kCreateNamedNetDriver,
    gated_site::kClientTravel,
    gated_site::kNetSocket,
    gated_site::kNetSendTo,
    gated_site::kNetRecvFrom,
    gated_site::kActorConsoleCommand,
    gated_site::kCrtSrand,
    gated_site::kMovieActionScriptVoid,
    gated_site::kInputGetState,
    gated_site::kEngineTick,
    gated_site::kMovieExternalCall,
    gated_site::kFarMoveActor,
    gated_site::kCallFunction,
    gated_site::kNameToString,
};

// Each group's sites stand together, the groups in order: GatedGroup takes one
// run of the table.
constexpr bool GatedSitesGrouped() {
  for (size_t i = 1; i < std::size(kGatedSites); ++i) {
    if (kGatedSites[i].group < kGatedSites[i - 1].group) return false;
  }
  return true;
}
static_assert(GatedSitesGrouped(), "kGatedSites lists each group's sites together, groups in order");

// The sites of one group, in the order they are checked; empty for a group
// that has none.
constexpr std::span<const GatedSite> GatedGroup(int group) {
  size_t first = 0;
  while (first < std::size(kGatedSites) && kGatedSites[first].group != group) ++first;
  size_t end = first;
  while (end < std::size(kGatedSites) && kGatedSites[end].group == group) ++end;
  return std::span<const GatedSite>(kGatedSites).subspan(first, end - first);
}

}  // namespace tbx
