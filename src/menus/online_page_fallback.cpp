// The Online page until online menus exist: no settings pushed, no notices,
// one paragraph on the page; PLAY still waits for a passed connection test
// while online play is on.
#include "menus/online_page.h"

#include "qvx/settings_rows.h"
#include "qvx/settings_store.h"

namespace tbx {

std::vector<std::string> OnlinePage::Update(qvx::SettingsStore& settings) {
  (void)settings;
  return {};
}

bool OnlinePage::PlayCheck(qvx::SettingsStore& settings) {
  return settings.GetBool("tbx_online_enabled", false) &&
         settings.Get("tbx_online_connection_test", "") != "udp 7101-7110";
}

void OnlinePage::Draw(qvx::Ui& ui) { ui.Paragraph("Online play is not available in this build."); }

}  // namespace tbx
