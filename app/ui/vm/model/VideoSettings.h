#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// Whether a recording keeps the machine screen's own size or scales to a chosen one.
enum class ResolutionType { automatic, custom };

template <>
struct EnumTexts<ResolutionType> {
    static constexpr std::string_view kName = "ResolutionType";
    static constexpr std::array<EnumCase<ResolutionType>, 2> kCases{{
        {ResolutionType::automatic, "Auto"},
        {ResolutionType::custom, "Custom"},
    }};
};

// The choices of one screen recording. Not stored: each recording starts from fresh values.
struct VideoSettings {
    int width = 1920;
    int height = 1080;
    int fps = 30;
    bool recordAudio = false;
    ResolutionType resolutionType = ResolutionType::automatic;
    bool showCursor = false;

    bool operator==(const VideoSettings&) const = default;
};

// The values the recording sheet opens with: the machine view's size, 30 frames a second,
// automatic size, no microphone and no pointer.
VideoSettings freshVideoSettings(int viewWidth, int viewHeight);

// "Record" needs a width, a height and a frame rate other than 0 (negative numbers pass here;
// the recorder refuses them).
bool canStartRecording(const VideoSettings& settings);

}  // namespace brennix
