/*
 * Encodes synthetic pictures with the real encoders and inspects the bitstream: unit types, start
 * codes, timestamps, decoded luma, data volume and the options x264 reports. Tests of the
 * mailbox-based encoders attach an OutputCollector and mostly go through encodeOne(), which hands
 * in a frame and waits for its output. Tests of VideoEncoderCore call encodeFrame() directly and
 * get packets back from the call, with flush() for those held back. Expected keyframe positions
 * follow from the frame rate, so changing a rate here also moves them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "H264TestDecoder.h"
#include "core/UserDefaultManager.h"
#include "platform/video/AnnexB.h"
#include "platform/video/VideoEncoder.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A diagonal colour gradient that moves by `shift` pixels, so consecutive frames differ.
std::shared_ptr<const Framebuffer> gradient(int width, int height, int shift = 0) {
    auto frame = std::make_shared<Framebuffer>();
    frame->width = width;
    frame->height = height;
    // The cast comes first so that the product is computed in size_t and not in int.
    frame->pixels.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The sum can pass the width, and the cast then wraps: at width 64, x = 63 with shift
            // 1 gives 255, with shift 2 it gives 258, stored as 2. The bytes of a pixel are red,
            // green, blue and one unused.
            frame->pixels.push_back(static_cast<std::uint8_t>((x + shift) * 255 / width));
            frame->pixels.push_back(static_cast<std::uint8_t>(y * 255 / height));
            frame->pixels.push_back(static_cast<std::uint8_t>((x + y) * 127 / (width + height)));
            frame->pixels.push_back(0);
        }
    }
    return frame;
}

// The BT.709 limited-range luma of each pixel.
std::vector<double> lumaOf(const Framebuffer& frame, int width, int height) {
    std::vector<double> luma;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows are found by the frame's own width, so a smaller width and height read the top
            // left part of the picture. This is how a 1025x769 source is compared with a 1024x768
            // result.
            const auto* p = &frame.pixels[(static_cast<std::size_t>(y) * frame.width + x) * 4];
            // Black gives 16 and white 16 + 219 = 235.
            luma.push_back(16 + 219 * (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255);
        }
    }
    return luma;
}

// Gives the types in stream order, which the keyframe tests need to see what stands before the
// first slice.
std::vector<int> unitTypes(VideoCodec codec, const Bytes& data) {
    std::vector<int> types;
    for (const auto unit : AnnexB::units(data)) types.push_back(AnnexB::unitType(codec, unit));
    return types;
}

bool hasType(VideoCodec codec, const Bytes& data, int type) {
    const auto types = unitTypes(codec, data);
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Every 00 00 01 in the data is the tail of a 00 00 00 01.
bool onlyLongStartCodes(const Bytes& data) {
    // Written as at + 3 <= size because size - 3 would wrap round for data shorter than three
    // bytes.
    for (std::size_t at = 0; at + 3 <= data.size(); ++at) {
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
            if (at == 0 || data[at - 1] != 0) return false;
        }
    }
    return true;
}

struct Output {
    Bytes data;
    bool keyframe = false;
    std::int64_t timestamp = 0;
};

// Collects an encoder's outputs and lets the test wait for the next one.
class OutputCollector {
public:
    // The callback may run on a thread other than the test's, hence the lock. It keeps a pointer
    // to this collector, which must exist as long as frames can still be delivered.
    void attach(VideoEncoder& encoder) {
        encoder.setOnEncodedFrame([this](Bytes data, bool keyframe, std::int64_t timestamp) {
            std::lock_guard lock(mutex_);
            outputs_.push_back({std::move(data), keyframe, timestamp});
            arrived_.notify_all();
        });
    }

    // Waits until `count` outputs have arrived (a hang guard, not a timing).
    [[nodiscard]] bool waitFor(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // The condition looks at the total so far, so an output that came before the call counts
        // as well. False means that the limit passed first.
        return arrived_.wait_for(lock, limit, [&] { return outputs_.size() >= count; });
    }

    // Returns a copy made under the lock, so the caller can read it while further outputs arrive.
    std::vector<Output> outputs() const {
        std::lock_guard lock(mutex_);
        return outputs_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Output> outputs_;
};

// Hands `frame` in and waits for its output, so that no frame is replaced in the mailbox.
Output encodeOne(VideoEncoder& encoder, OutputCollector& collector,
                 std::shared_ptr<const Framebuffer> frame, bool force = false) {
    // Taken before the frame is handed in; taken afterwards, it could already include this frame's
    // output, and the wait would be for one that never comes.
    const auto before = collector.outputs().size();
    encoder.encode(std::move(frame), force);
    EXPECT_TRUE(collector.waitFor(before + 1));
    const auto outputs = collector.outputs();
    // After a timeout the result is an empty Output, so the caller's own checks fail instead of
    // reading past the end.
    return outputs.size() > before ? outputs[before] : Output{};
}

TEST(VideoEncoderTest, H264KeyframesCarryParameterSetsAndDeltasDoNot) {
    auto encoder = VMH264Encoder::create(64, 48, 10);
    ASSERT_TRUE(encoder);
    OutputCollector collector;
    collector.attach(*encoder);

    const auto first = encodeOne(*encoder, collector, gradient(64, 48, 0));
    EXPECT_TRUE(first.keyframe);
    // The next check copies four bytes, so the test has to stop here if there are fewer.
    ASSERT_GE(first.data.size(), 4u);
    EXPECT_EQ(Bytes(first.data.begin(), first.data.begin() + 4), (Bytes{0, 0, 0, 1}));
    EXPECT_TRUE(onlyLongStartCodes(first.data));
    auto types = unitTypes(VideoCodec::h264, first.data);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    // Supplemental information units (type 6) may stand between the parameter sets (7 and 8) and
    // the IDR slice (5), so they are skipped.
    std::size_t at = 2;
    while (at < types.size() && types[at] == 6) ++at;
    ASSERT_LT(at, types.size());
    EXPECT_EQ(types[at], 5);

    // At 10 frames a second the keyframe interval is 40, so none is due within these nine frames.
    for (int i = 1; i <= 9; ++i) {
        const auto delta = encodeOne(*encoder, collector, gradient(64, 48, i));
        EXPECT_FALSE(delta.keyframe) << i;
        EXPECT_FALSE(hasType(VideoCodec::h264, delta.data, 7)) << i;
        EXPECT_TRUE(onlyLongStartCodes(delta.data)) << i;
    }

    // Only the force flag can explain a keyframe here, ten frames after the first.
    const auto forced = encodeOne(*encoder, collector, gradient(64, 48, 10), true);
    EXPECT_TRUE(forced.keyframe);
    EXPECT_TRUE(hasType(VideoCodec::h264, forced.data, 7));
    EXPECT_TRUE(hasType(VideoCodec::h264, forced.data, 8));
    EXPECT_TRUE(hasType(VideoCodec::h264, forced.data, 5));

    // 40 frames after the forced one at most, a keyframe comes on its own.
    bool unforcedKeyframe = false;
    // Stops at the first keyframe. It may come earlier than frame 40, but not later.
    for (int i = 1; i <= 40 && !unforcedKeyframe; ++i) {
        const auto output = encodeOne(*encoder, collector, gradient(64, 48, 10 + i));
        if (output.keyframe) {
            unforcedKeyframe = true;
            EXPECT_TRUE(hasType(VideoCodec::h264, output.data, 7));
        }
    }
    EXPECT_TRUE(unforcedKeyframe);
}

TEST(VideoEncoderTest, TimeStampsAreTheMonotonicClockAtEachEncodeAndRise) {
    auto encoder = VMH264Encoder::create(64, 48, 30);
    ASSERT_TRUE(encoder);
    OutputCollector collector;
    collector.attach(*encoder);
    std::int64_t previous = -1;
    for (int i = 0; i < 8; ++i) {
        const auto before = monotonicMicroseconds();
        encoder->encode(gradient(64, 48, i), false);
        const auto after = monotonicMicroseconds();
        ASSERT_TRUE(collector.waitFor(static_cast<std::size_t>(i) + 1));
        const auto stamp = collector.outputs().back().timestamp;
        EXPECT_GE(stamp, before);
        // Stamps have to rise even if the clock has not moved between two calls. Such a stamp is
        // the previous one plus 1, which can lie past `after`.
        EXPECT_LE(stamp, std::max(after, previous + 1));
        EXPECT_GT(stamp, previous);
        previous = stamp;
    }
}

TEST(VideoEncoderTest, DecodedPicturesKeepTheSourcesLumaAndEvenSize) {
    struct Case {
        int width, height, frames;
        int decodedWidth, decodedHeight;
    };
    // Odd sides lose their last column and row: 1025x769 becomes 1024x768.
    const Case cases[] = {{64, 48, 12, 64, 48}, {1025, 769, 2, 1024, 768}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto encoder = VMH264Encoder::create(c.width, c.height, 10);
        ASSERT_TRUE(encoder);
        OutputCollector collector;
        collector.attach(*encoder);
        // One decoder for the whole sequence, because delta frames build on the pictures before
        // them.
        test::H264TestDecoder decoder;
        for (int i = 0; i < c.frames; ++i) {
            const auto source = gradient(c.width, c.height, i);
            const auto output = encodeOne(*encoder, collector, source);
            const auto pictures = decoder.decode(output.data);
            // Exactly one picture for each output also shows that the encoder does not hold back
            // or reorder frames.
            ASSERT_EQ(pictures.size(), 1u) << i;
            ASSERT_EQ(pictures[0].width, c.decodedWidth);
            ASSERT_EQ(pictures[0].height, c.decodedHeight);
            const auto expected = lumaOf(*source, c.decodedWidth, c.decodedHeight);
            double difference = 0;
            for (std::size_t p = 0; p < expected.size(); ++p) {
                difference += std::abs(expected[p] - pictures[0].luma[p]);
            }
            // About 0.3 here; BT.601 coefficients or full range would give 8 and more.
            EXPECT_LT(difference / static_cast<double>(expected.size()), 2) << i;
        }
    }
}

TEST(VideoEncoderTest, NoiseStaysWithinTheBitRateBudget) {
    // Uses the core directly: without a mailbox no frame can be replaced, so 600 frames must give
    // 600 packets.
    auto core = VideoEncoderCore::create(VideoCodec::h264, 320, 240, 30);
    ASSERT_TRUE(core);
    // A fixed seed gives the same noise in every run. Noise hardly compresses, which puts the rate
    // control under pressure.
    std::mt19937 random(7);
    Framebuffer frame{320, 240, 0, Bytes(320 * 240 * 4)};
    std::size_t total = 0;
    int runAbove = 0;
    int longestRunAbove = 0;
    int outputs = 0;
    for (int i = 0; i < 600; ++i) {
        for (auto& byte : frame.pixels) byte = static_cast<std::uint8_t>(random());
        // Steps of 33,333 microseconds are 30 frames a second, so the 600 frames span 20 seconds.
        for (const auto& packet : core->encodeFrame(frame, i * 33'333, false)) {
            ++outputs;
            total += packet.data.size();
            // The bit rate for 320x240 is the minimum of 500,000 bits, or 62,500 bytes, a second.
            // A packet above 125,000 bytes thus holds more than two seconds' worth by itself; the
            // run starts again at each smaller packet.
            runAbove = packet.data.size() > 125'000 ? runAbove + 1 : 0;
            longestRunAbove = std::max(longestRunAbove, runAbove);
        }
    }
    EXPECT_EQ(outputs, 600);
    EXPECT_LT(longestRunAbove, 30);
    // 20 seconds at 62,500 bytes with a tenth to spare: 1,375,000 bytes.
    EXPECT_LE(static_cast<double>(total), 20 * 62'500 * 1.1);
}

// The options string libx264 writes into its first keyframe, e.g. "... subme=2 ... crf=23.0".
std::string x264Options(const std::vector<EncodedPacket>& packets) {
    for (const auto& packet : packets) {
        // Built from iterators, so zero bytes in the stream are kept and do not end the text.
        const std::string text(packet.data.begin(), packet.data.end());
        const auto at = text.find("x264 - core");
        // The options end at a zero byte. Without one, find gives npos and substr simply runs to
        // the end of the packet.
        if (at != std::string::npos) return text.substr(at, text.find('\0', at) - at);
    }
    return {};
}

TEST(VideoEncoderTest, TuningsPickTheirPresetRateControlAndKeyframeSpacing) {
    struct Case {
        EncoderTuning tuning;
        std::vector<std::string> options;
        std::vector<int> keyframes;  // frame numbers of the keyframes among 50 at 10 fps
        // For live, 50 is simply all of them. For movie, 49 means that at least one packet must
        // still be waiting when flush() is called.
        int packetsBeforeFlush;      // at most
    };
    const std::vector<Case> cases = {
        // superfast, capped bit rate, a keyframe every four seconds, nothing held back
        {EncoderTuning::live, {"subme=1", "me=dia", "bframes=0", "keyint=40", "vbv_maxrate="},
         {0, 40}, 50},
        // veryfast, constant quality, a keyframe every two seconds; the look-ahead holds some
        {EncoderTuning::movie, {"subme=2", "me=hex", "bframes=0", "keyint=20", "rc=crf",
                                "crf=23.0"},
         {0, 20, 40}, 49},
    };
    for (const auto& c : cases) {
        auto core = VideoEncoderCore::create(VideoCodec::h264, 64, 48, 10, c.tuning);
        ASSERT_TRUE(core);
        std::vector<EncodedPacket> packets;
        const auto still = gradient(64, 48);
        for (int i = 0; i < 50; ++i) {
            // A still picture: no scene cut brings a keyframe of its own.
            for (auto& packet : core->encodeFrame(*still, i * 100'000, i == 0)) {
                packets.push_back(std::move(packet));
            }
        }
        // Has to be checked before flush(), which hands out the packets held back.
        EXPECT_LE(static_cast<int>(packets.size()), c.packetsBeforeFlush);
        for (auto& packet : core->flush()) packets.push_back(std::move(packet));
        ASSERT_EQ(packets.size(), 50u);

        const auto options = x264Options(packets);
        for (const auto& option : c.options) {
            // The space in front keeps a key from matching the tail of a longer one: "me=" also
            // occurs in "subme=".
            EXPECT_NE(options.find(" " + option), std::string::npos) << option << " in " << options;
        }
        if (c.tuning == EncoderTuning::movie) {
            // Constant quality is meant to run without a rate cap, so the option that live
            // requires must be absent here.
            EXPECT_EQ(options.find("vbv_maxrate="), std::string::npos) << options;
        }
        std::vector<int> keyframes;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            // Step i * 100,000 in packet order shows that no frame was lost or reordered,
            // including those from flush().
            EXPECT_EQ(packets[i].timestamp, static_cast<std::int64_t>(i) * 100'000);
            if (packets[i].keyframe) keyframes.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(keyframes, c.keyframes);
        // Frames after the end give nothing.
        EXPECT_TRUE(core->encodeFrame(*gradient(64, 48, 0), 6'000'000, false).empty());
    }
    // Only H.264 has the movie settings.
    EXPECT_FALSE(VideoEncoderCore::create(VideoCodec::hevc, 64, 48, 10, EncoderTuning::movie));
}

// Based on the core test environment because the test writes to the shared user defaults.
class HevcEncoderTest : public test::CoreTestEnvironment {};

TEST_F(HevcEncoderTest, OfferedOnlyWithTheSettingAndKeyframesCarryAllThreeParameterSets) {
    EXPECT_TRUE(VMH264Encoder::hardwareEncoderAvailable());
    // Checked before the setting is written, so that the later true can only come from the
    // setting.
    EXPECT_FALSE(VMHEVCEncoder::hardwareEncoderAvailable());
    ASSERT_TRUE(UserDefaultManager::shared().set("webStreamHEVC", true).success);
    EXPECT_TRUE(VMHEVCEncoder::hardwareEncoderAvailable());

    auto encoder = VMHEVCEncoder::create(64, 48, 10);
    ASSERT_TRUE(encoder);
    OutputCollector collector;
    collector.attach(*encoder);
    const auto first = encodeOne(*encoder, collector, gradient(64, 48));
    EXPECT_TRUE(first.keyframe);
    EXPECT_TRUE(onlyLongStartCodes(first.data));
    std::vector<int> beforeSlice;
    for (const int type : unitTypes(VideoCodec::hevc, first.data)) {
        // In HEVC, types below 32 are slices and those from 32 up are not, so the loop collects
        // just what precedes the picture data.
        if (type < 32) break;  // the first slice
        beforeSlice.push_back(type);
    }
    // VPS, SPS and PPS must each be there before the first slice; their order is not checked.
    for (const int parameterSet : {32, 33, 34}) {
        EXPECT_NE(std::find(beforeSlice.begin(), beforeSlice.end(), parameterSet),
                  beforeSlice.end())
            << parameterSet;
    }
}

TEST(VideoEncoderTest, CreationFailsBelowTwoPixels) {
    EXPECT_FALSE(VMH264Encoder::create(1, 48, 10));
    EXPECT_FALSE(VMH264Encoder::create(64, 0, 10));
    // The size is fine here, and the frame rate of 0 alone makes creation fail.
    EXPECT_FALSE(VideoEncoderCore::create(VideoCodec::h264, 64, 48, 0));
}

TEST(VideoEncoderTest, InvalidatedEncoderIsSilentAndDestructionDoesNotWaitForTheMailbox) {
    auto encoder = VMH264Encoder::create(64, 48, 10);
    ASSERT_TRUE(encoder);
    OutputCollector collector;
    collector.attach(*encoder);
    encodeOne(*encoder, collector, gradient(64, 48));
    encoder->invalidate();
    // Forced, so a working encoder would surely answer it with a keyframe.
    encoder->encode(gradient(64, 48, 1), true);
    // One output is already there from before invalidate(), so a count of 2 means one more. A
    // passing run waits out the full 200 ms.
    EXPECT_FALSE(collector.waitFor(2, 200ms));

    auto large = VMH264Encoder::create(1920, 1080, 30);
    ASSERT_TRUE(large);
    const auto frame = gradient(1920, 1080);
    // Handed in without waiting, so that work is likely still pending when the encoder is
    // destroyed. The frames share one picture, since the content does not matter.
    for (int i = 0; i < 3; ++i) large->encode(frame, false);
    const auto start = std::chrono::steady_clock::now();
    // The time limit covers the destructor alone; creating the encoder and the picture happened
    // before the clock was read.
    large.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace brennix
