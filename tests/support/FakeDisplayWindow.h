#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/BackgroundDisplay.h"

namespace brennix::test {

// A background display window with a fixed number and, optionally, a frame source.
class FakeDisplayWindow : public DisplayWindow {
public:
    explicit FakeDisplayWindow(std::uint64_t number, std::shared_ptr<FrameSource> source = {})
        : number_(number), source_(std::move(source)) {}
    std::uint64_t windowNumber() const override { return number_; }
    std::shared_ptr<FrameSource> frameSource() const override { return source_; }

private:
    std::uint64_t number_;
    std::shared_ptr<FrameSource> source_;
};

}  // namespace brennix::test
