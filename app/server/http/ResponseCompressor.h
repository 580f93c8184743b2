#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/HTTPMessage.h"

namespace brennix {

// The response compressor: gzip or deflate (the zlib stream) as the request's
// "Accept-Encoding" allows.
class ResponseCompressor {
public:
    enum class Coding { identity, gzip, deflate };

    // Candidates are "gzip", "deflate" and "*" (gzip); q=0 excludes a coding; the highest
    // weight wins and gzip wins a tie. No usable candidate gives identity.
    static Coding negotiate(const std::optional<std::string>& acceptEncoding);

    // Compresses the body in place and adds "Content-Encoding", unless the response already
    // names an encoding, has no body, or is a 204 or 304 answer.
    static void apply(HTTPResponse& response, const std::optional<std::string>& acceptEncoding);

    // zlib at the default level: gzip with windowBits 31, deflate with windowBits 15.
    static std::string compress(std::string_view data, Coding coding);
};

}  // namespace brennix
