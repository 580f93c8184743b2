#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/Outcome.h"
#include "common/SettingsFile.h"

namespace brennix::common {

// The group store: the few values that both brennix and zelk need to reach the application's
// HTTP server, in $XDG_CONFIG_HOME/Brennix/group.json.
//
// Each getter answers the stored value when the key holds its type. When the key is missing it
// stores the key's default (under the file's lock, only if still missing, so two programs
// racing on an empty file agree on one token) and answers what is stored. A value of the wrong
// type is left in place and the default answered. While the file cannot be read, the getters
// answer the defaults (one master token made once per instance and never stored) and
// `fileError()` tells why.
class GroupUserDefaultManager {
public:
    static constexpr std::string_view kFileName = "group.json";
    static constexpr std::string_view kHttpPortKey = "httpPort";
    static constexpr std::string_view kCliServerKey = "cliServer";
    static constexpr std::string_view kHttpsEnabledKey = "httpsEnabled";
    static constexpr std::string_view kCliTokenKey = "cliToken";
    static constexpr std::string_view kCredentialPassphraseKey = "credentialPassphrase";
    static constexpr std::size_t kMinimumCliTokenLength = 16;
    static constexpr int kDefaultHttpPort = 49152;
    static constexpr bool kDefaultCliServer = true;
    static constexpr bool kDefaultHttpsEnabled = false;
    // The passphrase both programs have always used for stored guest credentials.
    static constexpr std::string_view kDefaultCredentialPassphrase =
        "8D93BF12-BC37-4C5E-ACA0-E26BD9F3CAF2";

    // Over $XDG_CONFIG_HOME/Brennix/group.json of this moment's environment.
    GroupUserDefaultManager();
    explicit GroupUserDefaultManager(std::filesystem::path path);

    static std::filesystem::path defaultPath();
    static GroupUserDefaultManager& shared();

    const std::filesystem::path& path() const { return file_.path(); }

    int httpPort();
    bool cliServer();
    bool httpsEnabled();
    // The master token: upper-case UUID text, made and stored when none is stored (the empty
    // text is none). A stored value that no request can present (not text, or text that
    // isPresentableCliToken refuses) is left as it is, and a token made for this run only is
    // answered instead; cliTokenProblem says why.
    std::string cliToken();
    // Why the stored master token is not used, naming the file; none while it is usable,
    // missing, or the file does not read (unreadableNotice says that).
    std::optional<std::string> cliTokenProblem() const;
    // What a person is told meanwhile: cliTokenProblem and what the server uses instead.
    std::optional<std::string> cliTokenNotice() const;
    // Whether a request can present `token` as it is stored: at least kMinimumCliTokenLength
    // bytes (the empty one is none), no blank (space or tab) at either end, which a header
    // value loses, and no control character, which it cannot carry.
    static bool isPresentableCliToken(std::string_view token);
    // The passphrase of the credential cipher (common/CredentialCipher.h). Never log it.
    std::string credentialPassphrase();

    Outcome setHttpPort(int port);
    Outcome setCliServer(bool on);
    Outcome setHttpsEnabled(bool on);
    // Refuses a token that isPresentableCliToken refuses, and writes nothing.
    Outcome setCliToken(std::string_view token);

    // Other text values of the group store (for example "credentialPassphrase"); none when
    // absent or not text.
    std::optional<std::string> stringForKey(const std::string& key) const;
    Outcome setString(const std::string& key, std::string_view value);

    // Set while group.json exists but cannot be read.
    std::optional<SettingsFileError> fileError() const { return file_.error(); }
    // What a person is told while group.json cannot be read: why, and what the server uses
    // meanwhile (the default port, a master token made for this run only). None while it reads.
    std::optional<std::string> unreadableNotice() const;

private:
    // The stored value under `key` when `holdsType` accepts it; when the key is missing, or
    // holds a value `countsAsMissing` accepts, `makeDefault()` is stored first (unless another
    // writer stored a usable value meanwhile). None when the value has another type or the
    // file cannot be read or written.
    std::optional<nlohmann::json> readOrStore(
        std::string_view key, bool (*holdsType)(const nlohmann::json&),
        const std::function<nlohmann::json()>& makeDefault,
        bool (*countsAsMissing)(const nlohmann::json&) = nullptr);
    const std::string& fallbackToken();

    SettingsFile file_;
    std::mutex tokenMutex_;
    std::optional<std::string> fallbackToken_;
};

}  // namespace brennix::common
