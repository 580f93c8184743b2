#include "runtime/RuntimeIO.h"

#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <exception>
#include <thread>

namespace brennix {

namespace {

struct RuntimeIOThread {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
    std::thread thread{[this] {
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& error) {
                // A handler's exception must not end the thread every pipe depends on.
                std::fprintf(stderr, "Runtime I/O handler failed: %s\n", error.what());
            }
        }
    }};
};

}  // namespace

boost::asio::io_context& runtimeIOContext() {
    // Never destroyed: its thread runs until the process ends.
    static RuntimeIOThread* const io = new RuntimeIOThread;
    return io->context;
}

}  // namespace brennix
