#include "platform/video/AnnexB.h"

#include <array>
#include <set>

namespace brennix {

namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};

// Where the next 00 00 01 begins at or after `from`, or the packet's size.
std::size_t nextStartCode(std::span<const std::uint8_t> packet, std::size_t from) {
    for (std::size_t at = from; at + 3 <= packet.size(); ++at) {
        if (packet[at] == 0 && packet[at + 1] == 0 && packet[at + 2] == 1) return at;
    }
    return packet.size();
}

void appendUnit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::vector<std::span<const std::uint8_t>> AnnexB::units(std::span<const std::uint8_t> packet) {
    std::vector<std::span<const std::uint8_t>> found;
    std::size_t begin = 0;
    while (begin <= packet.size()) {
        const std::size_t code = nextStartCode(packet, begin);
        std::size_t end = code;
        // A unit never ends in a zero byte: zeros before a start code belong to it (the first
        // byte of a 4-byte start code, or trailing padding).
        while (end > begin && packet[end - 1] == 0) --end;
        if (end > begin) found.push_back(packet.subspan(begin, end - begin));
        if (code == packet.size()) break;
        begin = code + 3;
    }
    return found;
}

int AnnexB::unitType(VideoCodec codec, std::span<const std::uint8_t> unit) {
    if (unit.empty()) return -1;
    return codec == VideoCodec::h264 ? unit[0] & 0x1F : (unit[0] >> 1) & 0x3F;
}

bool AnnexB::isParameterSet(int type) const {
    if (codec_ == VideoCodec::h264) return type == 7 || type == 8;
    return type == 32 || type == 33 || type == 34;
}

std::vector<std::uint8_t> AnnexB::normalise(std::span<const std::uint8_t> packet, bool keyframe) {
    const auto found = units(packet);
    std::set<int> carried;
    for (const auto unit : found) {
        const int type = unitType(codec_, unit);
        if (!isParameterSet(type)) continue;
        carried.insert(type);
        parameterSets_[type].assign(unit.begin(), unit.end());
    }

    std::vector<std::uint8_t> out;
    out.reserve(packet.size() + 4 * found.size() + 64);
    // A keyframe that lacks a parameter set gets all of them in front, newest of each kind in
    // type order, so that each set comes before the ones that refer to it.
    const bool complete = carried.size() == parameterSets_.size();
    if (keyframe && !complete) {
        for (const auto& entry : parameterSets_) appendUnit(out, entry.second);
    }
    for (const auto unit : found) {
        if (keyframe && !complete && isParameterSet(unitType(codec_, unit))) continue;
        appendUnit(out, unit);
    }
    return out;
}

}  // namespace brennix
