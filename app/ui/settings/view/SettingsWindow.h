#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "ui/settings/model/SettingsReactions.h"
#include "ui/settings/model/SettingsTab.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class QVBoxLayout;

namespace brennix {

class CertificateManager;
class CliSettingsModel;
class FilePickerView;
class IconButtonView;
class PermissionProbe;
class SessionManager;
struct UiContext;

// The settings window: six tabs (Storage, General, Interface, CLI, Advanced, Network) over the
// stored settings, a footer with the update check and the tab's help. Every control stores its
// key at once; the window's reactions (SettingsReactions) live as long as the window. Opens on
// Storage; the `showSettingsAdvanced` event selects Advanced, also when it was posted before.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    // What the window needs beyond the context: the reactions' hooks, the dashboard sessions
    // (for switching the second factor off), the HTTPS identity and the permission probe.
    struct Parts {
        SettingsReactionHooks hooks;
        SessionManager* sessions = nullptr;
        CertificateManager* certificates = nullptr;  // none: the shared one
        PermissionProbe* probe = nullptr;            // none: the host's
        // The Interface tab's widget switch: on publishes the machines, off withdraws them.
        std::function<void(bool on)> setWidget;
    };

    using NetworkTabFactory = std::function<QWidget*(UiContext&, QWidget* parent)>;

    SettingsWindow(UiContext& context, Parts parts, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The Network tab's content, set once by the application before any window opens; without
    // one the tab says that the network manager is not available.
    static void setNetworkTabFactory(NetworkTabFactory factory);

    SettingsTab selectedTab() const { return selectedTab_; }
    void selectTab(SettingsTab tab);
    // The footer's help button: the selected tab's topic through the main window.
    void openTabHelp();
    // The Advanced tab's "Test": grabs this window.
    void testScreenCapture();

    CliSettingsModel& cliModel() const { return *cli_; }
    SettingsReactions& reactions() const { return *reactions_; }
    QWidget* tabPage(SettingsTab tab) const { return pages_[std::size_t(tab)]; }
    QToolButton* tabButton(SettingsTab tab) const { return tabButtons_[std::size_t(tab)]; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildStorage();
    QWidget* buildGeneral();
    QWidget* buildInterface();
    QWidget* buildCli();
    QWidget* buildAdvanced();
    QWidget* buildNetwork();
    QWidget* buildFooter();
    void refreshStorage();
    void refreshCli();
    void refreshAdvanced();
    void settingChanged(const QString& key);
    void openCertificatePicker();
    void appearanceChosen(int index);

    UiContext& context_;
    Parts parts_;
    std::unique_ptr<PermissionProbe> ownProbe_;
    SettingsReactions* reactions_;
    CliSettingsModel* cli_;
    SettingsTab selectedTab_ = SettingsTab::storage;
    std::vector<QToolButton*> tabButtons_;
    std::vector<QWidget*> pages_;
    std::vector<std::function<void()>> refreshers_;

    // Storage.
    QLabel* storageHint_ = nullptr;
    FilePickerView* folderPicker_ = nullptr;
    // Advanced.
    QPushButton* captureTest_ = nullptr;
};

}  // namespace brennix
