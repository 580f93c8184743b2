#pragma once

#include <QPalette>

#include "core/AppAppearance.h"

namespace brennix {

// Sets the whole application's look: the Fusion style with our light or dark palette. "System"
// shows the light one. Open windows follow at once. Main thread.
void applyAppearance(AppAppearance appearance);

QPalette lightPalette();
QPalette darkPalette();

// Whether the application shows its dark palette now (windows read this, none keeps its own).
bool isDarkAppearance();

}  // namespace brennix
