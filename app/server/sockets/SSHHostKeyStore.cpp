#include "server/sockets/SSHHostKeyStore.h"

#include <span>
#include <string_view>

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/ISODate.h"
#include "common/XDGPaths.h"

namespace brennix {

namespace {

std::string storedText(const nlohmann::json& member, const char* key) {
    const auto found = member.find(key);
    return found != member.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string SSHHostKey::fingerprint() const {
    const auto blob = common::decodeBase64(publicKey);
    if (!blob) return "";
    const auto digest =
        common::sha256(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    std::string text = common::encodeBase64(std::span<const std::uint8_t>(digest));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

std::filesystem::path SSHHostKeyStore::defaultPath() {
    return common::configHome() / "Brennix" / "ssh_known_hosts.json";
}

SSHHostKeyStore::SSHHostKeyStore(std::filesystem::path path) : file_(std::move(path)) {}

SSHHostKeyStore::Check SSHHostKeyStore::check(const common::UUID& machine,
                                              const SSHHostKey& key) const {
    const auto snapshot = file_.snapshot();
    if (const auto error = file_.error()) {
        return {Verdict::unreadable, "Cannot check the SSH host key: " + error->message};
    }
    const auto member = snapshot->find(machine.toString());
    if (member == snapshot->end()) return {Verdict::unknown, {}};
    if (member->is_object() && storedText(*member, "keyType") == key.keyType &&
        storedText(*member, "publicKey") == key.publicKey) {
        return {Verdict::matches, {}};
    }
    const std::string expected = member->is_object() ? storedText(*member, "fingerprint") : "";
    return {Verdict::changed,
            "Host key verification failed \xE2\x80\x94 the SSH host key of this VM has changed "
            "(now " +
                key.fingerprint() + ", expected " + expected +
                "). Nothing was sent to it. The guest may have been reinstalled, or another "
                "machine may be answering in its place: the host's operator must check and "
                "accept the new key before this VM can be reached over SSH."};
}

Outcome SSHHostKeyStore::remember(const common::UUID& machine, const SSHHostKey& key,
                                  std::chrono::system_clock::time_point now) {
    return file_.modifyIfNeeded([&](nlohmann::json& object) {
        const std::string id = machine.toString();
        if (object.contains(id)) return false;
        object[id] = {{"keyType", key.keyType},
                      {"publicKey", key.publicKey},
                      {"fingerprint", key.fingerprint()},
                      {"firstSeen", common::formatISODate(now)}};
        return true;
    });
}

}  // namespace brennix
