/*
 * Picks a compression for a response from the request's Accept-Encoding text and rewrites the body
 * with zlib. The entry point for a whole response is apply, which asks negotiate for a coding,
 * passes the body through compress and then brings the headers into line with the new bytes. No
 * state is kept between calls, and a failure in zlib leaves the response uncompressed.
 */
#include "server/http/ResponseCompressor.h"

#include <zlib.h>

#include <charconv>
#include <stdexcept>

namespace brennix {

namespace {

constexpr std::size_t kInitialBufferSize = 1024;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The weight of one "q=" parameter value; none when it is not a number from 0 to 1.
std::optional<double> parseWeight(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test rejects trailing text, so "0.5x" gives none although its start parses.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 1) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

ResponseCompressor::Coding ResponseCompressor::negotiate(
    const std::optional<std::string>& acceptEncoding) {
    if (!acceptEncoding) return Coding::identity;
    std::optional<double> gzip, deflate, any;
    std::string_view rest = *acceptEncoding;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

        auto semicolon = item.find(';');
        std::string_view coding = trim(item.substr(0, semicolon));
        double weight = 1;
        bool valid = true;
        // Each pass cuts the item past one semicolon, so parameters other than q are skipped and
        // the last valid q sets the weight.
        while (semicolon != std::string_view::npos) {
            item.remove_prefix(semicolon + 1);
            semicolon = item.find(';');
            std::string_view parameter = trim(item.substr(0, semicolon));
            if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
                parameter[1] == '=') {
                auto parsed = parseWeight(trim(parameter.substr(2)));
                if (parsed) {
                    weight = *parsed;
                } else {
                    valid = false;
                }
            }
        }
        // A bad weight drops the whole item: "gzip;q=2, gzip;q=0.5" leaves gzip at 0.5.
        if (!valid) continue;
        if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) {
            // The first valid mention wins. The optional keeps "gzip;q=0" apart from gzip not
            // being named, so a later "*" cannot bring it back.
            if (!gzip) gzip = weight;
        } else if (equalsIgnoringCase(coding, "deflate")) {
            if (!deflate) deflate = weight;
        } else if (coding == "*") {
            if (!any) any = weight;
        }
    }
    // "*" stands for gzip unless gzip is named itself.
    double gzipWeight = gzip ? *gzip : (any ? *any : 0);
    double deflateWeight = deflate ? *deflate : 0;
    if (gzipWeight <= 0 && deflateWeight <= 0) return Coding::identity;
    // A tie goes to gzip; "gzip;q=0.5, deflate" compares 0.5 with 1 and picks deflate.
    return gzipWeight >= deflateWeight ? Coding::gzip : Coding::deflate;
}

std::string ResponseCompressor::compress(std::string_view data, Coding coding) {
    if (coding == Coding::identity) return std::string(data);
    z_stream stream{};
    // In zlib, 15 is the largest window with a zlib wrapper, which is what HTTP calls deflate;
    // adding 16 asks for a gzip wrapper instead.
    int windowBits = coding == Coding::gzip ? 31 : 15;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib initialisation failed");
    }
    std::string out(kInitialBufferSize, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        // A full buffer doubles, so 3000 bytes of output take 1024, 2048, then 4096. Resizing may
        // move the buffer, so next_out is computed afresh on each pass.
        if (stream.total_out == out.size()) out.resize(out.size() * 2);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        result = deflate(&stream, Z_FINISH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            deflateEnd(&stream);
            throw std::runtime_error("zlib compression failed");
        }
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void ResponseCompressor::apply(HTTPResponse& response,
                               const std::optional<std::string>& acceptEncoding) {
    if (response.status == 204 || response.status == 304) return;
    // A body that already has a coding must not be encoded a second time.
    if (response.body.empty() || response.hasHeader("Content-Encoding")) return;
    Coding coding = negotiate(acceptEncoding);
    if (coding == Coding::identity) return;
    try {
        // The body is replaced only once compress has returned, so an exception leaves the
        // original intact.
        response.body = compress(response.body, coding);
    } catch (const std::exception&) {
        return;  // sent as it is
    }
    // A length set by a writer counted the uncompressed bytes.
    for (auto& header : response.headers) {
        if (equalsIgnoringCase(header.name, "Content-Length")) {
            header.value = std::to_string(response.body.size());
        }
    }
    response.headers.push_back({"Content-Encoding", coding == Coding::gzip ? "gzip" : "deflate"});
}

}  // namespace brennix
