#pragma once

// How a failing check prints the error codes of Asio and Beast: by their category and message
// (`websocket:1 "The WebSocket stream was gracefully closed at both endpoints"`), not as the
// bytes of the object. GoogleTest finds these printers by the types' namespaces.

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>
#include <ostream>

namespace boost::system {
inline void PrintTo(const error_code& code, std::ostream* out) {
    *out << code.category().name() << ':' << code.value() << " \"" << code.message() << '"';
}
}  // namespace boost::system

namespace boost::beast::websocket {
inline void PrintTo(error code, std::ostream* out) {
    ::boost::system::PrintTo(make_error_code(code), out);
}
}  // namespace boost::beast::websocket

namespace boost::beast::http {
inline void PrintTo(error code, std::ostream* out) {
    ::boost::system::PrintTo(make_error_code(code), out);
}
}  // namespace boost::beast::http

namespace boost::asio::error {
inline void PrintTo(basic_errors code, std::ostream* out) {
    ::boost::system::PrintTo(make_error_code(code), out);
}
inline void PrintTo(misc_errors code, std::ostream* out) {
    ::boost::system::PrintTo(make_error_code(code), out);
}
}  // namespace boost::asio::error
