#pragma once

#include <string_view>

namespace zelk {

// OpenSSL's start-up reads the system's configuration file, loads its error texts and fills its
// tables of cipher and digest names. libcurl's global set-up runs all of it, which costs a short
// command about as much as its own work, and a plain-HTTP request uses none of it: hashing and
// encryption fetch their algorithms from the default provider without it.

// Lets this process start OpenSSL without those parts when its first request is plain HTTP.
// For a one-shot command, whose requests all go to the one target it resolved.
void startOpenSSLOnDemand();

// Before libcurl's global set-up for a request to `url`: the light start when it is allowed and
// `url` is plain HTTP, else the whole start.
void prepareOpenSSLFor(std::string_view url);

// Before any TLS connection: the whole start. After a light start, the configuration file is
// read now, so that the system's TLS settings hold.
void prepareOpenSSLForTls();

}  // namespace zelk
