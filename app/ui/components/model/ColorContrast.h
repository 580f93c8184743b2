#pragma once

#include <QColor>

namespace brennix {

// Relative luminance of an opaque colour as the accessibility guidelines define it (0 black,
// 1 white); the alpha channel is ignored.
double relativeLuminance(const QColor& color);

// The contrast ratio of two opaque colours, from 1 (the same) to 21 (black on white).
double contrastRatio(const QColor& first, const QColor& second);

// `top` (with its alpha) drawn over the opaque `bottom`.
QColor composited(const QColor& top, const QColor& bottom);

// The contrast the text and edges of controls keep against their background: 4.5:1 for text,
// 3:1 for the edges and marks that show a control and its state.
inline constexpr double kTextContrast = 4.5;
inline constexpr double kControlContrast = 3.0;

// What the colour of small text (captions, links and hints of 10 px or so) is chosen to reach:
// where a small letter's stems fall across pixels depends on the screen's font options, and its
// darkest smoothed pixel reads up to a point below its colour.
inline constexpr double kSmallTextContrast = kTextContrast + 1.0;

}  // namespace brennix
