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

    // From acceptance until the TLS handshake is done (a silent connection included).
    std::chrono::milliseconds tlsHandshakeTimeout{10'000};
    // What a TLS handshake holds (its record buffers and the state of the keys being agreed),
    // charged from its first byte to the share without a credential until its head is whole.
    std::size_t tlsHandshakeBytes = 64 * 1024;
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
    // token of each machine's channels each have their own. A connection is charged to the
    // credential its request is authorised for, from its head (a request with a body) or from
    // its authentication (one without), until its answer is out; and a WebSocket channel for
    // as long as it lasts. Those past a share are answered 429. 256 leaves room for a busy
    // dashboard and many scripts of one credential at once, and lets no one credential take
    // more than an eighth of the places of an address.
    std::size_t maxConnectionsPerCredential = 256;
    // Places, of each address's and of the total cap, that only the master token's connections
    // may hold: the owner is served whatever the other credentials hold. At most half of a cap.
    std::size_t ownerReservedConnections = 128;
    // The bytes of request bodies being read at once, charged on the head (by the declared
    // length, or chunk by chunk) and given back when the connection closes. The owner's share
    // takes a few of the largest bodies at once; a scoped token's is below one of them: the
    // routes that take bodies from scoped tokens read configurations of a few kilobytes, and
    // uploads are staged on disk, not held.
    std::size_t maxBodyBytesOfOwner = 64 * 1024 * 1024;
    std::size_t maxBodyBytesPerCredential = 8 * 1024 * 1024;

    // The one share of the connections that hold no credential: those whose heads are still
    // coming, the requests to routes that answer without a credential (pages, static files,
    // the sign-in, the screen page's input events) and every connection that lingers after its
    // answer, the owner's excepted. Its places and bytes are never the owner's reserve.
    //
    // Answers being made at once for the requests to one route that answers without a
    // credential (each has its own: the sign-in, the input events, the favicon, the static
    // files, ...): past it, such a request is answered 429, and a flood of one route leaves
    // the others, the sign-in included, their room. Small beside the caps: pages and sign-ins
    // are answered at once.
    std::size_t maxConnectionsWithoutCredential = 64;
    // The bytes held for them: the heads being read and the bodies of requests to routes that
    // answer without a credential (a body larger than the whole share is answered 413). When a
    // connection needs more than is left, the oldest connections that hold such bytes and still
    // wait for their heads or bodies are closed to make room: a connection that sends its
    // request at once is served whatever others trickle. Their time is bounded too: a head must
    // be whole within `headTimeout` of acceptance, and such a body within `bodyIdleTimeout` of
    // its head, however it trickles.
    std::size_t maxBytesWithoutCredential = 16 * 1024 * 1024;

    bool operator==(const ServerLimits&) const = default;
};

}  // namespace brennix
