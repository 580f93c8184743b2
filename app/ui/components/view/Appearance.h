#pragma once

#include <QPalette>

#include "core/AppAppearance.h"

namespace brennix {

// Sets the whole application's look: our style (ControlStyle) with the light or dark palette.
// "System" shows the light one. Open windows follow at once. Main thread.
void applyAppearance(AppAppearance appearance);

class SettingsKeys;

// A choice of the appearance control: stores it under "appearance" and applies it; choosing
// what is stored does nothing.
void chooseAppearance(SettingsKeys& settings, AppAppearance chosen);

QPalette lightPalette();
QPalette darkPalette();

// Whether the application shows its dark palette now (windows read this, none keeps its own).
bool isDarkAppearance();

}  // namespace brennix
