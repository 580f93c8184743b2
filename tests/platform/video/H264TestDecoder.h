#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brennix::test {

// One decoded picture's luma plane.
struct DecodedLuma {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> luma;
};

// libavcodec's H.264 decoder, fed one access unit at a time.
class H264TestDecoder {
public:
    H264TestDecoder();
    ~H264TestDecoder();
    // The pictures this access unit completes.
    std::vector<DecodedLuma> decode(std::span<const std::uint8_t> accessUnit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace brennix::test
