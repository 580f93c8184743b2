#pragma once

#include <QDialog>
#include <optional>

#include "ui/whatsnew/model/WhatsNew.h"

class QPushButton;

namespace brennix {

// Reads the first section of the compiled-in release notes (":/whatsnew.md") anew on each call;
// nothing when the resource is missing, unreadable or holds no usable section.
std::optional<WhatsNewEntry> loadWhatsNewEntry();

class WhatsNewView;

// Opens the sheet over `window` when the release notes hold an entry and gives it (it deletes
// itself when closed); nothing, showing nothing, otherwise.
WhatsNewView* presentWhatsNew(QWidget& window);

// The sheet listing what is new in this version: a window-modal dialog of fixed size over the
// main window. Without an entry it shows its header without the version line and no rows.
class WhatsNewView : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 480;

    explicit WhatsNewView(std::optional<WhatsNewEntry> entry, QWidget* parent = nullptr);

    QPushButton* continueButton() const { return continueButton_; }
    QPushButton* changelogButton() const { return changelogButton_; }

private:
    // Closes the sheet, then opens the changelog on the main window when there is one.
    void showFullChangelog();

    QPushButton* continueButton_;
    QPushButton* changelogButton_;
};

}  // namespace brennix
