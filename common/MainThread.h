#pragma once

#include <cstddef>

namespace brennix::common {

// The thread that draws every window and answers every request. A whole-file read there holds
// all of them up for as long as it takes, so none there reads more than kMainThreadReadLimit
// bytes (readRegularFile, readRegularFileUpTo): a larger file is refused before a byte of it is
// read. Work that needs more runs on another thread.
inline constexpr std::size_t kMainThreadReadLimit = std::size_t{64} << 20;

// Makes the calling thread the main thread; the application does so first thing. Until then no
// thread is.
void designateMainThread();
// Whether the calling thread is the designated main thread.
bool onMainThread();

}  // namespace brennix::common
