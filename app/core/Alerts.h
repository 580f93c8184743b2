#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brennix {

// Shows an alert titled `title` with `message` as its text (critical style when `isError`),
// later on the main thread; returns at once from any thread. Without an installed
// AlertPresenter it writes "<title>: <message>" to standard error.
void showAlert(const std::string& title, const std::string& message, bool isError);

// The one way to report a failure or an information message. While a remote request is being
// handled, or in server mode, the message goes to the log under "Server" (the source name is
// not used) and nothing is shown; otherwise an alert titled "Error" or "Information" is shown
// and, when a source name is given, the message is also logged under it.
void reportMessage(const std::string& message, bool isError,
                   const std::optional<std::string>& logSourceName = std::nullopt);

// Tells that a file was written ("Success"), with buttons to open (when `allowOpen`) or reveal
// it; later on the main thread. Without a presenter it writes "Success: <message>" to
// standard error. It does not apply the server-mode rule.
void showFileSuccessAlert(const std::filesystem::path& path, const std::string& message,
                          bool allowOpen);

// Asks the person on the calling (main) thread; true when they chose "OK". Without a
// presenter the answer is false.
bool confirmAlert(const std::string& message,
                  const std::optional<std::string>& informative = std::nullopt);

}  // namespace brennix
