#pragma once

#include <QPointer>
#include <functional>
#include <memory>

#include "ui/components/view/Sheets.h"
#include "ui/settings/model/SettingsReactions.h"

class QPushButton;
class QVBoxLayout;

namespace brennix {

class OnboardingModel;
class PermissionProbe;
struct UiContext;

// The first-run walkthrough: eight pages over the main window, one at a time, sliding left or
// right as the walkthrough goes on or back, with a row of progress dots below. Every control
// stores its setting at once, so closing it on any page (Escape, the close button, the window
// manager's close) finishes it as the last page's "Start Using Brennix" does; Help offers it
// again. Main thread.
class OnboardingSheet : public Sheet {
    Q_OBJECT
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 480;
    static constexpr int kSlideMs = 350;

    struct Parts {
        // The login item, the library's redraw and USB listening; the tray hook is not used.
        SettingsReactionHooks hooks;
        PermissionProbe* probe = nullptr;  // none: the host's
    };

    // The parts every walkthrough gets, set once by the application before any window opens.
    static void setDefaultParts(Parts parts);
    static const Parts& defaultParts();

    // `context` must outlive the sheet; `onComplete` runs after the walkthrough was finished.
    OnboardingSheet(UiContext& context, Parts parts, std::function<void()> onComplete,
                    QWidget* parent);
    ~OnboardingSheet() override;

    OnboardingModel& model() { return *model_; }
    // The page shown (the one sliding in while a slide runs).
    QWidget* currentPage() const { return page_; }
    // A button of the current page by its text; null when there is none.
    QPushButton* pageButton(const QString& text) const;

public slots:
    // Escape and every close: the walkthrough is finished.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showStep();
    QWidget* buildPage(int step);
    // "← Back" and "Continue →" at the bottom of a page, to fixed steps.
    void addNavigation(QVBoxLayout* column, int backStep, int nextStep);
    QWidget* buildWelcome();
    QWidget* buildFolder();
    QWidget* buildQuickSetup();
    QWidget* buildPermissions();
    QWidget* buildWorkspace();
    QWidget* buildTools();
    QWidget* buildDashboard();
    QWidget* buildFinish();
    void appearanceChosen(int index);
    void finishAndOpenHelp();

    UiContext& context_;
    Parts parts_;
    std::unique_ptr<PermissionProbe> ownProbe_;
    OnboardingModel* model_;
    SettingsReactions* reactions_;
    QWidget* pageArea_;
    QPointer<QWidget> page_;
    QWidget* dots_;
    int shownStep_ = 0;
    bool finishing_ = false;
};

}  // namespace brennix
