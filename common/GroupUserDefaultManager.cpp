/*
 * Keeps a few settings as keys of one JSON object, reached through file_. The typed getters share
 * readOrStore, which first looks without writing and, only when the key has no usable value,
 * stores a default inside modifyIfNeeded. When readOrStore answers none, the getter uses its
 * built-in default, or for the token one that is made once per instance. The setters write their
 * key through modify, while stringForKey and the notices only read.
 */
#include "common/GroupUserDefaultManager.h"

#include <algorithm>
#include <limits>

#include "common/SharedInstance.h"
#include "common/UUID.h"
#include "common/XDGPaths.h"

namespace brennix::common {

namespace {

// The bounds are those of int, so the cast in httpPort loses nothing: 3000000000 is an integer but
// is refused here, and httpPort then answers the default.
bool holdsPort(const nlohmann::json& value) {
    const auto number = integerValue(value);
    return number && *number >= std::numeric_limits<int>::min() &&
           *number <= std::numeric_limits<int>::max();
}

bool holdsBool(const nlohmann::json& value) { return value.is_boolean(); }

bool holdsString(const nlohmann::json& value) { return value.is_string(); }

bool isEmptyText(const nlohmann::json& value) {
    return value.is_string() && value.get_ref<const std::string&>().empty();
}

}  // namespace

GroupUserDefaultManager::GroupUserDefaultManager() : GroupUserDefaultManager(defaultPath()) {}

GroupUserDefaultManager::GroupUserDefaultManager(std::filesystem::path path)
    : file_(std::move(path)) {}

std::filesystem::path GroupUserDefaultManager::defaultPath() {
    return configHome() / "Brennix" / std::string(kFileName);
}

GroupUserDefaultManager& GroupUserDefaultManager::shared() {
    static SharedInstance<GroupUserDefaultManager> instance;
    return instance.get([] { return std::make_unique<GroupUserDefaultManager>(); });
}

std::optional<nlohmann::json> GroupUserDefaultManager::readOrStore(
    std::string_view key, bool (*holdsType)(const nlohmann::json&),
    const std::function<nlohmann::json()>& makeDefault,
    bool (*countsAsMissing)(const nlohmann::json&)) {
    const std::string name(key);
    // Null counts as missing for every key, and countsAsMissing can widen that. With isEmptyText,
    // a cliToken of "" is replaced by a new token, while a cliToken of 5 is usable here and fails
    // only the later type test.
    const auto usable = [countsAsMissing](const nlohmann::json& value) {
        return !value.is_null() && !(countsAsMissing && countsAsMissing(value));
    };
    // A file that cannot be used reads as the empty object, so a value found comes from a
    // usable file and the error needs looking at only when none is.
    if (auto value = file_.value(name); value && usable(*value)) {
        // A value of the wrong type leaves the method here, before the step that writes. An
        // httpPort stored as the text "8080" therefore stays in the file while httpPort answers
        // 49152.
        if (holdsType(*value)) return value;
        return std::nullopt;
    }
    // Without this stop, a file that cannot be used would look like one that merely lacks the key,
    // and the code would go on to store a default in it.
    if (file_.error()) return std::nullopt;
    nlohmann::json stored;
    const Outcome outcome = file_.modifyIfNeeded([&](nlohmann::json& object) {
        // The key is looked up again in the object being edited, because another writer may have
        // filled it since the first look. Its value is then taken and the object stays unchanged.
        const auto found = object.find(name);
        if (found != object.end() && usable(*found)) {
            stored = *found;
            return false;
        }
        // The default is made only at this point, so no token is generated when a usable one is
        // found.
        stored = makeDefault();
        object[name] = stored;
        return true;
    });
    // The type is tested again because the value may be one that another writer stored. After a
    // failed write the new default is dropped too, so cliToken does not hand out a token that was
    // reported as not saved.
    if (!outcome.success || !holdsType(stored)) return std::nullopt;
    return stored;
}

std::optional<std::string> GroupUserDefaultManager::unreadableNotice() const {
    const auto error = fileError();
    if (!error) return std::nullopt;
    return error->message + " Until it is repaired, the CLI server uses port " +
           std::to_string(kDefaultHttpPort) +
           " and a master token made for this run only, which zelk does not know.";
}

const std::string& GroupUserDefaultManager::fallbackToken() {
    // The lock makes simultaneous first calls agree on one token. The reference stays good after
    // the lock is released, because the token is not assigned again once it is set.
    std::lock_guard lock(tokenMutex_);
    if (!fallbackToken_) fallbackToken_ = UUID::random().toString();
    return *fallbackToken_;
}

int GroupUserDefaultManager::httpPort() {
    const auto value = readOrStore(kHttpPortKey, holdsPort, [] { return kDefaultHttpPort; });
    return value ? static_cast<int>(*integerValue(*value)) : kDefaultHttpPort;
}

bool GroupUserDefaultManager::cliServer() {
    const auto value = readOrStore(kCliServerKey, holdsBool, [] { return kDefaultCliServer; });
    return value ? value->get<bool>() : kDefaultCliServer;
}

bool GroupUserDefaultManager::httpsEnabled() {
    const auto value =
        readOrStore(kHttpsEnabledKey, holdsBool, [] { return kDefaultHttpsEnabled; });
    return value ? value->get<bool>() : kDefaultHttpsEnabled;
}

std::string GroupUserDefaultManager::cliToken() {
    const auto value = readOrStore(
        kCliTokenKey, holdsString, [] { return UUID::random().toString(); }, isEmptyText);
    // A second test after readOrStore, which checks only that the value is text. A stored token of
    // 10 characters gets past holdsString, fails here, and leads to the fallback without any
    // change to the file.
    if (value && isPresentableCliToken(value->get_ref<const std::string&>())) {
        return value->get<std::string>();
    }
    return fallbackToken();
}

std::optional<std::string> GroupUserDefaultManager::cliTokenProblem() const {
    if (file_.error()) return std::nullopt;
    const auto value = file_.value(kCliTokenKey);
    // The same values that make cliToken store a new token are no problem to report: a missing
    // key, null and the empty text.
    if (!value || value->is_null() || isEmptyText(*value)) return std::nullopt;
    std::string why;
    if (!value->is_string()) {
        why = "is not text";
    } else {
        const auto& text = value->get_ref<const std::string&>();
        if (isPresentableCliToken(text)) return std::nullopt;
        // These branches follow the rules of isPresentableCliToken, and the last one is reached by
        // elimination. A rule added there needs a branch here, or its refusals would be reported
        // as a control character. The empty text has returned above, so front() and back() have a
        // character to read.
        if (text.size() < kMinimumCliTokenLength) {
            why = "is shorter than " + std::to_string(kMinimumCliTokenLength) + " characters";
        } else if (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
                   text.back() == '\t') {
            why = "begins or ends with a blank";
        } else {
            why = "holds a control character";
        }
    }
    // The message names the key and the file but leaves out the token's value, so showing it does
    // not reveal the token.
    return "The master token (\"" + std::string(kCliTokenKey) + "\") in " + path().string() +
           " " + why + ", so no request can present it";
}

std::optional<std::string> GroupUserDefaultManager::cliTokenNotice() const {
    const auto problem = cliTokenProblem();
    if (!problem) return std::nullopt;
    return *problem +
           ". It is left as it is; until it is repaired, the CLI server uses a master token made "
           "for this run only, which zelk does not know.";
}

std::string GroupUserDefaultManager::credentialPassphrase() {
    const auto value = readOrStore(kCredentialPassphraseKey, holdsString,
                                   [] { return std::string(kDefaultCredentialPassphrase); });
    return value ? value->get<std::string>() : std::string(kDefaultCredentialPassphrase);
}

Outcome GroupUserDefaultManager::setHttpPort(int port) {
    return file_.modify([&](nlohmann::json& object) { object[std::string(kHttpPortKey)] = port; });
}

Outcome GroupUserDefaultManager::setCliServer(bool on) {
    return file_.modify([&](nlohmann::json& object) { object[std::string(kCliServerKey)] = on; });
}

Outcome GroupUserDefaultManager::setHttpsEnabled(bool on) {
    return file_.modify(
        [&](nlohmann::json& object) { object[std::string(kHttpsEnabledKey)] = on; });
}

bool GroupUserDefaultManager::isPresentableCliToken(std::string_view token) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    // The cast matters where char is signed: the byte 0xC3 of a UTF-8 letter would be negative
    // there and count as below 0x20. As written, bytes from 0x80 up pass. A tab inside the token
    // is refused as a control character, while a space inside is allowed.
    const auto isControl = [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
    };
    // The length test must come first, since front() and back() are undefined on an empty view.
    return token.size() >= kMinimumCliTokenLength && !isBlank(token.front()) &&
           !isBlank(token.back()) && std::none_of(token.begin(), token.end(), isControl);
}

Outcome GroupUserDefaultManager::setCliToken(std::string_view token) {
    if (!isPresentableCliToken(token)) {
        return Outcome::failure("The master token must have at least " +
                                std::to_string(kMinimumCliTokenLength) +
                                " characters, no blank at either end and no control characters.");
    }
    return setString(std::string(kCliTokenKey), token);
}

std::optional<std::string> GroupUserDefaultManager::stringForKey(const std::string& key) const {
    // Only looks: a missing key stays missing, where the typed getters would store a default.
    const auto value = file_.value(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Outcome GroupUserDefaultManager::setString(const std::string& key, std::string_view value) {
    return file_.modify([&](nlohmann::json& object) { object[key] = std::string(value); });
}

}  // namespace brennix::common
