#pragma once

#include <cstddef>
#include <string>

namespace brennix::common {

// The thread that draws every window and answers every request. A whole-file read there holds
// all of them up for as long as it takes, so none there reads more than kMainThreadReadLimit
// bytes: the opener (RegularFile.h) refuses to open a larger file there for reading, before a
// byte of it is read, unless its caller reads at most that much of it. Work that needs more runs
// on another thread.
inline constexpr std::size_t kMainThreadReadLimit = std::size_t{64} << 20;

// Makes the calling thread the main thread; the application does so first thing. Until then no
// thread is.
void designateMainThread();
// Whether the calling thread is the designated main thread.
bool onMainThread();

// Why a file of `size` bytes is not read on the main thread.
std::string tooLargeForMainThread(std::size_t size);

}  // namespace brennix::common
