#pragma once

#include <memory>

#include "BenchEnvironment.h"
#include "platform/display/FrameSource.h"

namespace brennix::bench {

// One frame of synthetic 1920 × 1080 screen content; `index` moves its animated parts.
Framebuffer screenFrame(int index);

// The end-to-end latency of a frame through the screen socket, H.264 and JPEG at 0.8: prints
// median, 95th percentile and the split. Answers the process's exit status.
int runScreenLatency();

// The bytes per second of JPEG pictures of an idle and a scrolling text console through the
// screen socket, at quality 1.0 and 0.7 (ScreenJpegBytes.cpp).
int runScreenJpegBytes();

}  // namespace brennix::bench
