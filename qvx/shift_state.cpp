// Kept apart from the other helpers: Xlib's macros (Status, None, Bool) would
// clash with names elsewhere.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "qvx/file_helpers.h"

namespace qvx {

bool IsShiftHeld() {
  // Before the window exists nothing else knows the key state, so ask the X
  // server directly; without a display, Shift counts as not held.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  bool held = false;
  for (KeySym sym : {XK_Shift_L, XK_Shift_R}) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) held = true;
  }
  XCloseDisplay(display);
  return held;
}

}  // namespace qvx
