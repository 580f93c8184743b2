/*
 * Feeds hand-made H.264 and HEVC packets to AnnexB and compares the output byte for byte. Two
 * things are covered: rewriting start codes to the four-byte form, and completing keyframes with
 * parameter sets remembered from earlier packets. That memory lives in the normaliser object, so
 * the order of calls on one object matters, and each table row starts with a new one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/video/AnnexB.h"

namespace brennix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order with nothing between them, so start codes have to be listed explicitly.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes kShort{0, 0, 1};
const Bytes kLong{0, 0, 0, 1};

// H.264 units: the first byte's low five bits are the type.
const Bytes kSps{0x67, 0x4D, 0x00, 0x28};
// The low five bits of the first bytes give type 7 for 0x67 (SPS), 8 for 0x68 (PPS), 5 for 0x65
// (IDR) and 1 for 0x41.
const Bytes kPps{0x68, 0xEE, 0x3C, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};
const Bytes kDelta{0x41, 0x9A, 0x02, 0x03};

// HEVC units: bits 1-6 of the first byte are the type (VPS 32, SPS 33, PPS 34, IDR 19, 1).
const Bytes kVps{0x40, 0x01, 0x0C};
// The type is the first byte shifted right by one: 0x42 gives 33, 0x44 gives 34, 0x26 gives 19 and
// 0x02 gives 1.
const Bytes kHevcSps{0x42, 0x01, 0x01};
const Bytes kHevcPps{0x44, 0x01, 0xC1};
const Bytes kHevcIdr{0x26, 0x01, 0xAF};
const Bytes kHevcDelta{0x02, 0x01, 0xD0};

TEST(AnnexBTest, SplitsAtBothStartCodesAndWritesFourByteOnes) {
    struct Case {
        const char* name;
        Bytes packet;
        Bytes expected;
    };
    // Start codes with no bytes after them, at the end or back to back, are dropped and yield no
    // empty unit.
    const Case cases[] = {
        {"mixed start codes", concat({kShort, kSps, kLong, kPps, kShort, kIdr}),
         concat({kLong, kSps, kLong, kPps, kLong, kIdr})},
        {"trailing start code", concat({kLong, kDelta, kShort}), concat({kLong, kDelta})},
        {"empty units", concat({kLong, kLong, kDelta, kShort, kShort}), concat({kLong, kDelta})},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnexB normaliser(VideoCodec::h264);
        EXPECT_EQ(normaliser.normalise(c.packet, false), c.expected);
    }
}

TEST(AnnexBTest, PutsTheNewestParameterSetsInFrontOfKeyframesThatLackThem) {
    struct Case {
        const char* name;
        VideoCodec codec;
        Bytes first;
        Bytes keyframeAlone;
        Bytes delta;
        Bytes expectedKeyframe;
    };
    const Case cases[] = {
        {"H.264", VideoCodec::h264, concat({kLong, kSps, kLong, kPps, kLong, kIdr}),
         concat({kLong, kIdr}), concat({kLong, kDelta}),
         concat({kLong, kSps, kLong, kPps, kLong, kIdr})},
        {"HEVC", VideoCodec::hevc,
         concat({kLong, kVps, kLong, kHevcSps, kLong, kHevcPps, kLong, kHevcIdr}),
         concat({kLong, kHevcIdr}), concat({kLong, kHevcDelta}),
         concat({kLong, kVps, kLong, kHevcSps, kLong, kHevcPps, kLong, kHevcIdr})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnexB normaliser(c.codec);
        // A keyframe that already has its sets passes unchanged, without a second copy, and its
        // sets are remembered for the next call.
        EXPECT_EQ(normaliser.normalise(c.first, true), c.first);
        EXPECT_EQ(normaliser.normalise(c.keyframeAlone, true), c.expectedKeyframe);
        // The sets are known by now, but a delta frame must not get them.
        EXPECT_EQ(normaliser.normalise(c.delta, false), c.delta);
    }
}

TEST(AnnexBTest, ANewerParameterSetReplacesTheRememberedOne) {
    AnnexB normaliser(VideoCodec::h264);
    const Bytes newerSps{0x67, 0x64, 0x00, 0x33};
    normaliser.normalise(concat({kLong, kSps, kLong, kPps, kLong, kIdr}), true);
    // Carries a new SPS and no PPS, so the two sets have to be remembered separately.
    normaliser.normalise(concat({kLong, newerSps, kLong, kIdr}), true);
    // The SPS comes from the second packet and the PPS still from the first.
    EXPECT_EQ(normaliser.normalise(concat({kLong, kIdr}), true),
              concat({kLong, newerSps, kLong, kPps, kLong, kIdr}));
}

}  // namespace
}  // namespace brennix
