#pragma once

#include <boost/asio/io_context.hpp>

namespace brennix {

// The runtime's shared I/O thread: one Asio io_context that serves the sockets of every
// machine's serial ports. Handlers that run on it must not block.
//
// Started on first use and kept for the life of the process, so that objects destroyed late
// during exit can still hand their sockets back to it.
boost::asio::io_context& runtimeIOContext();

}  // namespace brennix
