/*
 * Pins the pure functions that turn a picture size or frame rate into encoder parameters: profile
 * and level, bit rate, keyframe interval and codec string. The tables sit on and just past each
 * threshold, so a changed limit or comparison shows up as one failing row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/video/VideoCodecParameters.h"

namespace brennix {
namespace {

TEST(VideoCodecParametersTest, H264ProfileLevelFollowsTheMacroblockCount) {
    struct Case {
        std::int64_t width, height, macroblocks;
        H264ProfileLevel profileLevel;
        std::string codecString;
    };
    // Sides are rounded up to whole blocks of 16: 1920x1080 is 120 * 68 = 8160. The step lies
    // between 8192 and 8256 blocks. In the codec string the profile and level are hexadecimal: 77
    // and 40 become 4d and 28.
    const Case cases[] = {
        {1920, 1080, 8160, {77, 40}, "avc1.4d0028"},
        {2048, 1024, 8192, {77, 40}, "avc1.4d0028"},
        {2064, 1024, 8256, {100, 51}, "avc1.640033"},
        {2560, 1440, 14400, {100, 51}, "avc1.640033"},
        {1025, 769, 65 * 49, {77, 40}, "avc1.4d0028"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(h264Macroblocks(c.width, c.height), c.macroblocks);
        EXPECT_EQ(h264ProfileLevel(c.width, c.height), c.profileLevel);
        EXPECT_EQ(videoCodecString(VideoCodec::h264, c.width, c.height), c.codecString);
    }
}

TEST(VideoCodecParametersTest, BitRateIsTwoBitsPerPixelWithinEachCodecsRange) {
    struct Case {
        std::int64_t width, height, h264, hevc;
    };
    // 1280 * 800 * 2 = 2,048,000 lies within both ranges. 3840x2160 would give 16,588,800 and is
    // cut to each codec's maximum; 320x240 would give 153,600 and is raised to the minimum, as is
    // an empty picture.
    const Case cases[] = {
        {1280, 800, 2'048'000, 2'048'000}, {1920, 1080, 4'147'200, 4'147'200},
        {3840, 2160, 8'000'000, 6'000'000}, {320, 240, 500'000, 400'000},
        {100, 100, 500'000, 400'000},       {2000, 1000, 4'000'000, 4'000'000},
        {0, 0, 500'000, 400'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(videoBitRate(VideoCodec::h264, c.width, c.height), c.h264);
        EXPECT_EQ(videoBitRate(VideoCodec::hevc, c.width, c.height), c.hevc);
    }
}

TEST(VideoCodecParametersTest, KeyframeIntervalIsFourSecondsOfFramesAtLeastOne) {
    // Four times the rate, but never below one: 0.5 gives 2, while 0.1 would give 0.4 and becomes
    // 1.
    const std::pair<double, int> cases[] = {{30, 120}, {10, 40}, {0.5, 2}, {0.1, 1}, {0, 1}};
    for (const auto& [fps, interval] : cases) {
        EXPECT_EQ(keyframeInterval(fps), interval) << fps;
    }
}

TEST(VideoCodecParametersTest, HevcCodecStringFollowsThePictureArea) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {921'600, "hvc1.1.6.L93.B0"},    {921'601, "hvc1.1.6.L120.B0"},
        {2'211'840, "hvc1.1.6.L120.B0"}, {8'847'360, "hvc1.1.6.L150.B0"},
        {8'847'361, "hvc1.1.6.L180.B0"},
    };
    for (const auto& [area, codecString] : cases) {
        // With a height of 1 the width is the area, so limits can be hit to the pixel. Each limit
        // belongs to the lower level.
        EXPECT_EQ(videoCodecString(VideoCodec::hevc, area, 1), codecString) << area;
    }
    // 2,073,600 pixels, between 921,600 and 2,211,840.
    EXPECT_EQ(videoCodecString(VideoCodec::hevc, 1920, 1080), "hvc1.1.6.L120.B0");
}

}  // namespace
}  // namespace brennix
