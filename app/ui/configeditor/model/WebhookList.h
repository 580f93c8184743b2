#pragma once

// The webhook page's list, free of widgets: the addresses of the configuration and the add
// field's text and error state.

#include <cstddef>
#include <string>
#include <vector>

namespace brennix {

class WebhookList {
public:
    explicit WebhookList(std::vector<std::string> urls = {});

    const std::vector<std::string>& urls() const { return urls_; }
    // Takes the configuration's list again; the add field keeps its text and state.
    void setURLs(std::vector<std::string> urls) { urls_ = std::move(urls); }

    const std::string& newURL() const { return newURL_; }
    void setNewURL(std::string text) { newURL_ = std::move(text); }
    // The last add was refused; only an accepted add clears it.
    bool isInvalid() const { return invalid_; }
    // The add button's state: the field holds more than white space.
    bool canAdd() const;

    // The field's text without blanks and tabs at either end is appended, and the field
    // emptied, when the webhook sender would post to it; otherwise the list and the field stay
    // and the error is shown. Answers whether it was added.
    bool add();
    // Entries are edited in place without any check; an out-of-range index does nothing.
    void edit(std::size_t index, std::string text);
    void remove(std::size_t index);

private:
    std::vector<std::string> urls_;
    std::string newURL_;
    bool invalid_ = false;
};

// The entry `typed` is stored as: without spaces and tabs at either end.
std::string trimmedWebhookEntry(const std::string& typed);

}  // namespace brennix
