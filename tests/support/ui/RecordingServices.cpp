/*
 * Stands in for the user and the desktop: each override appends a line to `calls`, and those that
 * ask something then take their answer from the front of a queue. All the file and folder panels
 * draw on the same queue, so a test must fill it in the order the panels will open. A queue that
 * has run out answers as a user who declines would, with no path or with false.
 */
#include "support/ui/RecordingServices.h"

namespace brennix::test {

namespace {

std::string flag(bool on) { return on ? "true" : "false"; }

}  // namespace

std::optional<std::filesystem::path> RecordingServices::nextPanelAnswer() {
    // Calling front() on an empty deque is undefined, hence the check. A queued entry may itself
    // be nullopt, which lets a test cancel one panel and still answer the next.
    if (panelAnswers.empty()) return std::nullopt;
    auto answer = panelAnswers.front();
    panelAnswers.pop_front();
    return answer;
}

void RecordingServices::alert(const std::string& title, const std::string& message, bool isError) {
    calls.push_back("alert|" + title + "|" + message + "|" + flag(isError));
}

std::vector<std::string> RecordingServices::reports() const {
    std::vector<std::string> found;
    for (const auto& call : calls) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test: "alert|report|" is not counted.
        if (call.rfind("report|", 0) == 0) found.push_back(call);
    }
    return found;
}

void RecordingServices::report(const std::string& message, bool isError,
                               const std::optional<std::string>& logSource) {
    // A missing log source and an empty one give the same line, ending in "|".
    calls.push_back("report|" + message + "|" + flag(isError) + "|" + logSource.value_or(""));
    // Recording comes first, so anything the base records through this object follows the report's
    // own line.
    Services::report(message, isError, logSource);
}

bool RecordingServices::confirm(const std::string& message,
                                const std::optional<std::string>& informative) {
    calls.push_back("confirm|" + message + "|" + informative.value_or(""));
    // Runs before the queue is read, so the callback can still push the answer this confirmation
    // will take.
    if (whileConfirming) whileConfirming();
    if (confirmAnswers.empty()) return false;
    const bool answer = confirmAnswers.front();
    confirmAnswers.pop_front();
    return answer;
}

void RecordingServices::fileSuccess(const std::filesystem::path& path, const std::string& message,
                                    bool allowOpen) {
    calls.push_back("fileSuccess|" + path.string() + "|" + message + "|" + flag(allowOpen));
}

std::optional<std::filesystem::path> RecordingServices::chooseFolder(const PanelOptions& options) {
    calls.push_back("chooseFolder|" + options.title + "|" + options.message + "|" + options.prompt);
    if (whileChoosing) whileChoosing();
    return nextPanelAnswer();
}

std::optional<std::filesystem::path> RecordingServices::chooseFile(const PanelOptions& options) {
    calls.push_back("chooseFile|" + options.title + "|" + options.message + "|" + options.prompt);
    return nextPanelAnswer();
}

std::optional<std::filesystem::path> RecordingServices::choosePNGSave(const std::string& name,
                                                                      const std::string& title) {
    calls.push_back("choosePNGSave|" + name);
    // The title is kept apart, so the line in `calls` holds the name alone.
    panelTitles.push_back(title);
    return nextPanelAnswer();
}

std::optional<std::filesystem::path> RecordingServices::chooseTextSave(const std::string& name) {
    calls.push_back("chooseTextSave|" + name);
    return nextPanelAnswer();
}

void RecordingServices::chooseMovieSave(
    const std::string& name, std::function<void(std::optional<std::filesystem::path>)> completion) {
    calls.push_back("chooseMovieSave|" + name);
    // The completion runs before this method returns. Without one, no answer is taken and the
    // queue stays as it was.
    if (completion) completion(nextPanelAnswer());
}

void RecordingServices::reveal(const std::filesystem::path& path) {
    calls.push_back("reveal|" + path.string());
}

void RecordingServices::openCheckedURL(const std::string& url) {
    calls.push_back("openURL|" + url);
    openedURLs.push_back(url);
}

void RecordingServices::copyText(const std::string& text) { calls.push_back("copyText|" + text); }

void RecordingServices::copyImage(const QImage& image) {
    // Only the size is kept, not the pixels: a 640 by 480 image gives "copyImage|640x480".
    calls.push_back("copyImage|" + std::to_string(image.width()) + "x" +
                    std::to_string(image.height()));
}

void RecordingServices::notify(const std::string& title, const std::string& body) {
    calls.push_back("notify|" + title + "|" + body);
}

}  // namespace brennix::test
