/*
 * Keeps the shown factor and a separate pinch base, which are brought level by each method here
 * except a running pinch.
 */
#include "ui/components/model/TopologyZoom.h"

#include <algorithm>

namespace brennix {

void TopologyZoom::zoomIn() {
    zoomScale_ = std::min(zoomScale_ + kStep, kMaximum);
    lastZoom_ = zoomScale_;
}

void TopologyZoom::zoomOut() {
    zoomScale_ = std::max(zoomScale_ - kStep, kMinimum);
    lastZoom_ = zoomScale_;
}

void TopologyZoom::reset() {
    zoomScale_ = 1.0;
    lastZoom_ = 1.0;
}

void TopologyZoom::pinchChanged(double magnification) {
    // Scales the base rather than the shown factor: base 1.2 at 1.5 gives 1.8.
    zoomScale_ = std::clamp(lastZoom_ * magnification, kMinimum, kMaximum);
}

void TopologyZoom::pinchEnded() { lastZoom_ = zoomScale_; }

std::string TopologyZoom::label() const {
    return std::to_string(static_cast<int>(zoomScale_ * 100)) + "%";
}

}  // namespace brennix
