#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "platform/video/VideoCodecParameters.h"

namespace brennix {

// Brings encoder packets into one form: every NAL unit behind a 4-byte start code
// (00 00 00 01), empty units dropped, and the parameter sets in front of every keyframe. It
// remembers the newest parameter set of each kind (H.264 SPS and PPS; HEVC VPS, SPS and PPS)
// and puts them in front of a keyframe that lacks any of them.
class AnnexB {
public:
    explicit AnnexB(VideoCodec codec) : codec_(codec) {}

    // The NAL units of a packet split at 3- and 4-byte start codes, without their start codes
    // and trailing zero bytes; empty units are left out.
    static std::vector<std::span<const std::uint8_t>> units(std::span<const std::uint8_t> packet);
    // The NAL unit type of a unit's first byte for `codec`.
    static int unitType(VideoCodec codec, std::span<const std::uint8_t> unit);

    std::vector<std::uint8_t> normalise(std::span<const std::uint8_t> packet, bool keyframe);

private:
    bool isParameterSet(int type) const;

    VideoCodec codec_;
    std::map<int, std::vector<std::uint8_t>> parameterSets_;
};

}  // namespace brennix
