/*
 * Fills the view's size into default settings and checks for zeros, so an unknown size of 0 by 0
 * cannot start.
 */
#include "ui/vm/model/VideoSettings.h"

namespace brennix {

VideoSettings freshVideoSettings(int viewWidth, int viewHeight) {
    VideoSettings settings;
    settings.width = viewWidth;
    settings.height = viewHeight;
    return settings;
}

bool canStartRecording(const VideoSettings& settings) {
    return settings.width != 0 && settings.height != 0 && settings.fps != 0;
}

}  // namespace brennix
