/*
 * Ties a dialog to its drawer from construction to destruction.
 */
#include "rex/ui/imgui_dialog.h"

#include "rex/ui/imgui_drawer.h"

namespace rex::ui {

ImGuiDialog::ImGuiDialog(ImGuiDrawer* drawer) : drawer_(drawer) {
  if (drawer_) drawer_->AddDialog(this);
}

ImGuiDialog::~ImGuiDialog() {
  if (drawer_) drawer_->RemoveDialog(this);
}

void ImGuiDialog::Close() {
  if (closing_) return;
  // Set before OnClose so that a nested Close returns at once.
  closing_ = true;
  OnClose();
  if (drawer_) drawer_->ScheduleDestroy(this);
}

ImGuiIO& ImGuiDialog::GetIO() { return drawer_->GetIO(); }

}  // namespace rex::ui
