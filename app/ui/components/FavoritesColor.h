#pragma once

#include <QColor>
#include <QPalette>

namespace brennix {

// "favoritesColor": the colour of the paused and suspended state icons of a machine.
inline const QColor kFavoritesColor{0xF2, 0xA9, 0x3B};

// The favourites star as `palette` shows it: the amber above on a dark window, a deeper amber on
// a light one, where the light amber stands less than 3:1 apart.
inline QColor favoritesColor(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? kFavoritesColor
                                                             : QColor(0x9C, 0x61, 0x00);
}

}  // namespace brennix
