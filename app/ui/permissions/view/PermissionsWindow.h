#pragma once

#include <QWidget>
#include <memory>

namespace brennix {

class PermissionProbe;
class PermissionsView;
class SettingsKeys;

// "Permissions": the permission rows with a help button for the "permissions" topic.
class PermissionsWindow : public QWidget {
    Q_OBJECT
public:
    // `probe` none: the host's. `settings` must outlive the window.
    PermissionsWindow(SettingsKeys& settings, PermissionProbe* probe = nullptr,
                      QWidget* parent = nullptr);
    ~PermissionsWindow() override;

    PermissionsView* view() const { return view_; }
    void openHelp();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<PermissionProbe> ownProbe_;
    PermissionsView* view_;
};

}  // namespace brennix
