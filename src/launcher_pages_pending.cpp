// Empty forms of the launcher pages and window functions still being written;
// each goes away when its real function lands.
#include <filesystem>
#include <string>

#include "launcher_achievements.h"
#include "launcher_dialog.h"

namespace tbx {

void LauncherDialog::DrawDisplayPage(qvx::Ui& ui) { (void)ui; }
void LauncherDialog::DrawGraphicsPage(qvx::Ui& ui) { (void)ui; }
std::string LauncherDialog::MonitorLabel(int32_t position) const { return std::to_string(position); }

}  // namespace tbx
