#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brennix {

// The bounds the server puts on every connection. The defaults are the production values;
// tests build servers with small ones.
struct ServerLimits {
    // Request line and header lines together, in bytes.
    std::size_t maxHeadBytes = 64 * 1024;
    std::size_t maxHeaderCount = 128;
    // The request body after chunk decoding.
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    // The body of an image upload ("/vm/images/upload"), which is staged on disk, not held.
    std::uint64_t maxUploadBodyBytes = 64ULL * 1024 * 1024 * 1024;

    std::chrono::milliseconds tlsHandshakeTimeout{10'000};
    // From acceptance (after the TLS handshake) until the head is complete.
    std::chrono::milliseconds headTimeout{30'000};
    // Longest time without a body byte while a body is expected.
    std::chrono::milliseconds bodyIdleTimeout{30'000};
    // Longest wait for the reply of work handed to the main thread.
    std::chrono::milliseconds replyTimeout{300'000};
    // After the response: the peer has this long to close before the server does.
    std::chrono::milliseconds lingerTimeout{5'000};

    std::size_t webSocketMaxMessageBytes = 16384;
    std::chrono::milliseconds webSocketHandshakeTimeout{30'000};
    std::chrono::milliseconds webSocketIdleTimeout{300'000};
    // From the first byte of a client frame until its last (as long as for a request's head),
    // and from a close until the client has taken the close frame.
    std::chrono::milliseconds webSocketFrameTimeout{30'000};
    // What one WebSocket connection may hold queued for its client: the bytes of its messages
    // and a fixed cost per message. The socket handlers hold back far earlier (their send
    // gates); a connection whose queue still grows past this is closed with 1008.
    std::size_t webSocketMaxQueuedBytes = 16 * 1024 * 1024;

    // Connections open at one time from one client address, and in all; the total is further
    // held below the process's descriptor limit. A connection beyond either is closed as soon
    // as it is accepted. Every local client shares 127.0.0.1, so the first leaves room for
    // a few hundred clients of one program at once.
    std::size_t maxConnectionsPerAddress = 2048;
    std::size_t maxConnections = 16384;

    // Shares of what is held for a credential: the master token, each scoped token, and the web
    // token of each machine's channels each have their own. A share counts the connections
    // authorised on their heads whose bodies are still coming, and the WebSocket channels:
    // those past it are answered 429 on their heads. 256 leaves room for a busy dashboard
    // and many scripts of one credential at once, and lets no one credential take more than an
    // eighth of the places of an address.
    std::size_t maxConnectionsPerCredential = 256;
    // Places, of each address's and of the total cap, that only the master token's connections
    // may hold: the owner is served whatever the other credentials hold. At most half of a cap.
    std::size_t ownerReservedConnections = 128;
    // The bytes of request bodies being read at once, charged on the head (by the declared
    // length, or chunk by chunk) and given back when the connection closes. The owner's share
    // takes a few of the largest bodies at once; a scoped token's is below one of them: the
    // routes that take bodies from scoped tokens read configurations of a few kilobytes, and
    // uploads are staged on disk, not held. Requests whose routes answer without a credential
    // (sign-in, input events) share one small share.
    std::size_t maxBodyBytesOfOwner = 64 * 1024 * 1024;
    std::size_t maxBodyBytesPerCredential = 8 * 1024 * 1024;
    std::size_t maxBodyBytesWithoutCredential = 4 * 1024 * 1024;

    bool operator==(const ServerLimits&) const = default;
};

}  // namespace brennix
