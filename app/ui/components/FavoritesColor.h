#pragma once

#include <QColor>

namespace brennix {

// "favoritesColor": the colour of the paused and suspended state icons of a machine.
inline const QColor kFavoritesColor{0xF2, 0xA9, 0x3B};

}  // namespace brennix
