#pragma once

#include <deque>
#include <string>
#include <vector>

#include "ui/components/model/Services.h"

namespace brennix::test {

// Services that record every call in order and answer from queues the test fills; `now` is
// fixed. Alerts and reports are recorded only (report also applies the real rule, so the test
// can see what it logged or showed through the core's presenters).
class RecordingServices : public Services {
public:
    // One call: its name and its arguments joined by "|".
    std::vector<std::string> calls;
    // The titles the PNG save panels were asked for, in order.
    std::vector<std::string> panelTitles;
    std::deque<bool> confirmAnswers;
    // Runs while a confirmation is open, before it is answered: what else happens meanwhile.
    std::function<void()> whileConfirming;
    // Runs while a folder panel is open, before it is answered.
    std::function<void()> whileChoosing;
    std::deque<std::optional<std::filesystem::path>> panelAnswers;
    std::chrono::system_clock::time_point fixedNow{std::chrono::seconds(1'700'000'000)};
    std::optional<int> batteryLevel;
    std::vector<std::string> openedURLs;

    // The recorded report calls, in order.
    std::vector<std::string> reports() const;

    void alert(const std::string& title, const std::string& message, bool isError) override;
    void report(const std::string& message, bool isError,
                const std::optional<std::string>& logSource = std::nullopt) override;
    bool confirm(const std::string& message,
                 const std::optional<std::string>& informative = std::nullopt) override;
    void fileSuccess(const std::filesystem::path& path, const std::string& message,
                     bool allowOpen) override;
    std::optional<std::filesystem::path> chooseFolder(const PanelOptions& options) override;
    std::optional<std::filesystem::path> chooseFile(const PanelOptions& options) override;
    std::optional<std::filesystem::path> choosePNGSave(const std::string& name,
                                                       const std::string& title) override;
    std::optional<std::filesystem::path> chooseTextSave(const std::string& name) override;
    void chooseMovieSave(
        const std::string& name,
        std::function<void(std::optional<std::filesystem::path>)> completion) override;
    void reveal(const std::filesystem::path& path) override;
    void copyText(const std::string& text) override;
    void copyImage(const QImage& image) override;
    void notify(const std::string& title, const std::string& body) override;
    std::chrono::system_clock::time_point now() const override { return fixedNow; }
    std::optional<int> battery() const override { return batteryLevel; }

protected:
    void openCheckedURL(const std::string& url) override;

private:
    std::optional<std::filesystem::path> nextPanelAnswer();
};

}  // namespace brennix::test
