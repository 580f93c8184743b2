#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TemporaryDirectory.h"

namespace brennix::test {

// An HTTP or HTTPS server on 127.0.0.1 at a free port that serves the scripted paths image
// downloads are tested against, each connection on a thread of its own:
//   "/ok.iso"        3 MiB of known bytes (okBytes()) with "Content-Length"
//   "/SHA256SUMS"    a GNU-form list with the right digest of ok.iso
//   "/BAD-SUMS"      the same form with a wrong digest
//   "/CHECKSUM"      a BSD-form list with the right digest
//   "/chunked.iso"   2 MiB (chunkedBytes()) in chunked encoding
//   "/missing.iso"   404
//   "/partial.iso"   206 with a body
//   "/redirect.iso"  302 to /ok.iso
//   "/tohuge.iso"    302 with a 300-byte body to /huge.iso
//   "/toftp.iso"     302 to an ftp address
//   "/slow.iso"      declares 1 MiB, sends 64 KiB, then holds until released or stopped
//   "/drop.iso"      declares 1 MiB, closes after 100 KiB
//   "/huge.iso"      declares 1 TiB, sends 64 KiB, then holds
// plus the paths added with serve(); anything else is 404. With TLS the certificate (for
// 127.0.0.1 and localhost) is made at start and written to caFile().
class DownloadTestServer {
public:
    struct Options {
        bool tls = false;
    };

    DownloadTestServer();
    explicit DownloadTestServer(Options options);
    ~DownloadTestServer();
    DownloadTestServer(const DownloadTestServer&) = delete;
    DownloadTestServer& operator=(const DownloadTestServer&) = delete;

    unsigned short port() const { return port_; }
    // "http(s)://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;
    // The certificate to trust for TLS (empty without TLS).
    const std::filesystem::path& caFile() const { return caFile_; }

    static const std::string& okBytes();
    static const std::string& chunkedBytes();

    // Serves `body` at `path` with "Content-Length" (shared, not copied per request).
    void serve(const std::string& path, std::shared_ptr<const std::string> body);
    // How many connections are holding a body right now.
    int holding() const;
    // Lets every held body end (the connection closes).
    void release();

private:
    struct State;

    std::shared_ptr<State> state_;
    unsigned short port_ = 0;
    bool tls_ = false;
    std::unique_ptr<TemporaryDirectory> folder_;
    std::filesystem::path caFile_;
};

}  // namespace brennix::test
