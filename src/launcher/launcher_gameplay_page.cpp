// The Gameplay page: language, intro skip, unlock switches, frame rate, what
// the window shows while playing, and the names of the four local players.
#include <imgui.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pacing/frame_rate_setting.h"
#include "launcher/launcher_dialog.h"
#include "qvx/settings_rows.h"
#include "qvx/settings_store.h"
#include "settings/settings_at_start.h"
#include "qvx/launcher_frame.h"

namespace tbx {

namespace {

// The buffer of one name field; names the game takes are far shorter.
constexpr std::size_t kNameBufferSize = 64;

const char* NameMessage(PlayerNameStatus status) {
  switch (status) {
    case PlayerNameStatus::kEmpty:
      return "Enter a name.";
    case PlayerNameStatus::kBadCharacter:
      return "That name has a character that cannot be used.";
    case PlayerNameStatus::kTooManyCharacters:
      return "Maximum 15 characters.";
    case PlayerNameStatus::kTooManyBytes:
      return "Name is too long for the game (15-byte limit).";
    case PlayerNameStatus::kAcceptable:
      break;
  }
  return nullptr;
}

// What the field's last edit was refused for, per settings key, for the life
// of the process: the message stays until the next edit of that field.
std::map<std::string, PlayerNameStatus>& LastNameEditStatus() {
  static std::map<std::string, PlayerNameStatus> statuses;
  return statuses;
}

struct NameEdit {
  std::string stored;  // as the field showed it before this edit
  PlayerNameStatus status = PlayerNameStatus::kAcceptable;
};

// Refuses an edit that leaves a name the game cannot hold: the field goes back
// to the stored name. Deleting everything is allowed (the page then asks for a name).
int PlayerNameEditFilter(ImGuiInputTextCallbackData* data) {
  auto* edit = static_cast<NameEdit*>(data->UserData);
  const std::string_view text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  edit->status = CheckPlayerNameCharacters(text);
  if (edit->status != PlayerNameStatus::kAcceptable) {
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, edit->stored.c_str());
  }
  return 0;
}

PlayerNameStatus StoredNameStatus(std::string_view name) {
  const std::string_view trimmed = TrimNameSpaces(name);
  if (trimmed.empty()) return PlayerNameStatus::kEmpty;
  return CheckPlayerNameCharacters(trimmed);
}

void PlayerNameRow(qvx::Ui& ui, const PlayerNameSlot& slot) {
  qvx::SettingsStore* store = ui.Settings();
  const std::string key = slot.settings_key;
  NameEdit edit;
  edit.stored = store ? store->Get(key, "") : std::string();
  // The field holds at most 63 bytes; a refused edit puts back what it showed.
  if (edit.stored.size() > kNameBufferSize - 1) edit.stored.resize(kNameBufferSize - 1);
  ui.BeginRows(slot.label, "Up to 15 characters.");
  char buffer[kNameBufferSize];
  std::memcpy(buffer, edit.stored.data(), edit.stored.size());
  buffer[edit.stored.size()] = '\0';
  ImGui::PushID(key.c_str());
  ImGui::SetNextItemWidth(-FLT_MIN);
  const bool changed = ImGui::InputTextWithHint("##text", slot.default_name, buffer, sizeof buffer,
                                                ImGuiInputTextFlags_CallbackEdit, PlayerNameEditFilter, &edit);
  if (changed && store) store->Set(key, buffer);
  // A refused edit puts the text back, so the field reports no change: its
  // reason is remembered all the same, or the player would never see it.
  if (changed || edit.status != PlayerNameStatus::kAcceptable) LastNameEditStatus()[key] = edit.status;
  ImGui::PopID();
  PlayerNameStatus status = LastNameEditStatus()[key];
  if (status == PlayerNameStatus::kAcceptable) status = StoredNameStatus(store ? store->Get(key, "") : "");
  if (const char* message = NameMessage(status)) ui.Note(message);
}

std::vector<qvx::ChoiceOption> LanguageChoices() {
  std::vector<qvx::ChoiceOption> options;
  for (const LanguageOption& language : LanguageOptions) options.push_back({language.code, language.display_name});
  return options;
}

std::vector<qvx::ChoiceOption> FrameRateChoices() {
  std::vector<qvx::ChoiceOption> options;
  for (const int32_t rate : AllowedFrameRates) {
    const std::string value = std::to_string(rate);
    options.push_back({value, rate == 30 ? "30 Original" : rate == 0 ? "Unlimited" : value});
  }
  return options;
}

}  // namespace

void LauncherDialog::DrawGameplayPage(qvx::Ui& ui) {
  static const std::vector<qvx::ChoiceOption> languages = LanguageChoices();
  static const std::vector<qvx::ChoiceOption> frame_rates = FrameRateChoices();
  ui.ComboRow("Language",
              "The language of the game's text and menus, and of this launcher. Applied when the game starts.",
              "tbx_language", "en-US", languages);
  ui.ToggleRow("Skip intro", "Start directly at the title screen", "tbx_skip_intro", false, "Off", "On");
  ui.ToggleRow("Unlock secret characters",
               "Every character can be selected while this is on. Your save and achievements do not change.",
               "tbx_unlock_secret_characters", false, "Off", "On");
  ui.ToggleRow("Unlock race tracks",
               "Every race track can be selected in a free race while this is on. Your save and achievements do "
               "not change.",
               "tbx_unlock_race_tracks", false, "Off", "On");
  // Eight rates in at most four segments: shown as a combo box.
  ui.ChoiceRow("Frame rate",
               "The maximum frame rate the game renders. The game's clock follows real time, so game speed does "
               "not change. 30 is the console rate. Unlimited stops at 300.",
               "tbx_frame_rate", "60", frame_rates, 4);
  ui.ToggleRow("Frame rate in title",
               "Shows the game's frame rate in the window title: Tumbo Racers Recompiled | FPS: 60.00", "tbx_show_fps",
               true, "Off", "On");
  ui.ToggleRow("Render resolution in title", "Shows the game's render resolution in the window title",
               "tbx_show_render_resolution", false, "Off", "On");
  ui.ToggleRow("Frame counter", "Shows the game's frame rate in the corner. F2 toggles it while playing.",
               "tbx_show_frame_counter", false, "Hidden", "Shown");
  // The header's id stays the same in every language, so its open state does too.
  if (ui.CollapsingSection(std::string(qvx::Translate("Local player names")) + "###local_player_names", true)) {
    ui.Note("Names shown for local players. Save data is not affected.");
    for (const PlayerNameSlot& slot : PlayerNameSlots) PlayerNameRow(ui, slot);
  }
}

}  // namespace tbx
