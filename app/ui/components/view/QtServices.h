#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/components/model/Services.h"

namespace brennix {

// The desktop's services through the core's presenters and Qt: alerts and notifications as the
// core shows them, the standard file panels, the file manager, the browser and the clipboard.
class QtServices : public Services {
public:
    // Panels open over `panelParent` while it exists.
    explicit QtServices(QWidget* panelParent = nullptr) : panelParent_(panelParent) {}

    void alert(const std::string& title, const std::string& message, bool isError) override;
    bool confirm(const std::string& message,
                 const std::optional<std::string>& informative) override;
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
    std::chrono::system_clock::time_point now() const override;
    std::optional<int> battery() const override;

protected:
    void openCheckedURL(const std::string& url) override;

private:
    QWidget* parent() const;

    QPointer<QWidget> panelParent_;
};

}  // namespace brennix
