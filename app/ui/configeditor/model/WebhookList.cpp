/*
 * Entries reach the stored list only through a check on adding, whereas later edits and removals
 * go by position with a bounds test and nothing more.
 */
#include "ui/configeditor/model/WebhookList.h"

#include <algorithm>

#include "core/Webhooks.h"

namespace brennix {

WebhookList::WebhookList(std::vector<std::string> urls) : urls_(std::move(urls)) {}

std::string trimmedWebhookEntry(const std::string& typed) {
    const auto first = typed.find_first_not_of(" \t");
    // Text of nothing but blanks must leave here: passing npos to substr as the start would throw.
    if (first == std::string::npos) return {};
    const auto last = typed.find_last_not_of(" \t");
    // For " \tab " first is 2 and last is 3, so 2 characters are kept.
    return typed.substr(first, last - first + 1);
}

bool WebhookList::canAdd() const {
    // The cast keeps bytes of non-ASCII text from turning negative; such bytes count as content.
    return std::any_of(newURL_.begin(), newURL_.end(), [](unsigned char c) {
        return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f';
    });
}

bool WebhookList::add() {
    std::string entry = trimmedWebhookEntry(newURL_);
    // Only entries the sender posts to are taken, so every stored address is one it uses.
    if (!webhookURL(entry)) {
        invalid_ = true;
        return false;
    }
    invalid_ = false;
    urls_.push_back(std::move(entry));
    newURL_.clear();
    return true;
}

void WebhookList::edit(std::size_t index, std::string text) {
    if (index < urls_.size()) urls_[index] = std::move(text);
}

void WebhookList::remove(std::size_t index) {
    if (index < urls_.size()) urls_.erase(urls_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace brennix
