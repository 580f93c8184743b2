#pragma once

#include <string>

namespace brennix {

// The zoom of a topology diagram: the factor shown and the factor at the end of the last zoom
// action, the base of a pinch. Steps are 0.2 in double arithmetic, clamped to 0.4 … 2.5.
class TopologyZoom {
public:
    static constexpr double kMinimum = 0.4;
    static constexpr double kMaximum = 2.5;
    static constexpr double kStep = 0.2;

    double zoomScale() const { return zoomScale_; }
    double lastZoom() const { return lastZoom_; }

    void zoomIn();
    void zoomOut();
    void reset();
    // A pinch of magnification `magnification` since it began: from `lastZoom`, clamped.
    void pinchChanged(double magnification);
    void pinchEnded();
    // "179%": the factor × 100 cut toward zero.
    std::string label() const;

private:
    double zoomScale_ = 1.0;
    double lastZoom_ = 1.0;
};

}  // namespace brennix
