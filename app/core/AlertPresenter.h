#pragma once

#include <optional>
#include <string>

#include "core/Installable.h"

namespace brennix {

// Shows modal messages to the person at the screen. Called on the main thread.
class AlertPresenter : public Installable<AlertPresenter> {
public:
    virtual ~AlertPresenter() = default;

    virtual void showAlert(const std::string& title, const std::string& message, bool isError) = 0;
    // A success message about a file, with a button that reveals it when `allowOpen`.
    virtual void showFileSuccessAlert(const std::string& path, const std::string& message,
                                      bool allowOpen) = 0;
    // Asks for confirmation; true when the person confirmed.
    virtual bool confirmAlert(const std::string& message,
                              const std::optional<std::string>& informative) = 0;
};

}  // namespace brennix
