/*
 * Measures how well two colours stand apart: channels are made linear, weighted into a luminance,
 * and two luminances give the ratio. Luminance ignores alpha, so a translucent colour has to go
 * through composited with its background first.
 */
#include "ui/components/model/ColorContrast.h"

#include <algorithm>
#include <cmath>

namespace brennix {

namespace {

double linearChannel(double value) {
    // Undoes the sRGB encoding of a channel from 0 to 1, which is a straight line near black and a
    // power curve above it.
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

}  // namespace

double relativeLuminance(const QColor& color) {
    const QColor rgb = color.toRgb();
    return 0.2126 * linearChannel(rgb.redF()) + 0.7152 * linearChannel(rgb.greenF()) +
           0.0722 * linearChannel(rgb.blueF());
}

double contrastRatio(const QColor& first, const QColor& second) {
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05
    // keeps the divisor above zero: white and black give 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor composited(const QColor& top, const QColor& bottom) {
    const QColor over = top.toRgb();
    const QColor under = bottom.toRgb();
    const double alpha = over.alphaF();
    // Blends the encoded channels, not the linear ones: white at alpha 0.25 over black gives 0.25
    // in each channel. The result is opaque.
    const auto mix = [alpha](double a, double b) { return a * alpha + b * (1.0 - alpha); };
    return QColor::fromRgbF(float(mix(over.redF(), under.redF())),
                            float(mix(over.greenF(), under.greenF())),
                            float(mix(over.blueF(), under.blueF())));
}

}  // namespace brennix
