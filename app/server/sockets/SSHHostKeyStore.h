#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/Outcome.h"
#include "common/SettingsFile.h"
#include "common/UUID.h"

namespace brennix {

// A guest's SSH host key as the SSH client library names and exports it.
struct SSHHostKey {
    std::string keyType;    // "ssh-ed25519", "ecdsa-sha2-nistp256", …
    std::string publicKey;  // Base64 of the key blob

    // "SHA256:" + unpadded Base64 of the blob's SHA-256 digest, as `ssh-keygen -l` prints it;
    // "" when the blob is not Base64.
    std::string fingerprint() const;

    bool operator==(const SSHHostKey&) const = default;
};

// The host keys of the guests the SSH terminal has reached, pinned per machine: one member per
// machine id (upper-case UUID text) holding "keyType", "publicKey", "fingerprint" and
// "firstSeen" (ISO 8601 UTC). A machine's first key is trusted and kept; any other key is
// refused until the user removes the member. The file is written atomically with mode 0600
// and never overwritten while it cannot be read.
class SSHHostKeyStore {
public:
    // "$XDG_CONFIG_HOME/Brennix/ssh_known_hosts.json".
    static std::filesystem::path defaultPath();

    explicit SSHHostKeyStore(std::filesystem::path path = defaultPath());

    enum class Verdict {
        unknown,     // no key kept for the machine: trust it once authentication succeeds
        matches,     // the kept key
        changed,     // another key: refuse before any credential is sent
        unreadable,  // the store cannot be read: refuse
    };
    struct Check {
        Verdict verdict = Verdict::unknown;
        // For `changed` and `unreadable`: the message for the user.
        std::string message;
    };
    Check check(const common::UUID& machine, const SSHHostKey& key) const;

    // Keeps `key` as the machine's key unless one is kept already (a key is never replaced).
    Outcome remember(const common::UUID& machine, const SSHHostKey& key,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    const std::filesystem::path& path() const { return file_.path(); }

private:
    mutable common::SettingsFile file_;
};

}  // namespace brennix
