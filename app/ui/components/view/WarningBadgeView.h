#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolButton>

#include "ui/components/view/Popover.h"

namespace brennix {

// The orange warning triangle of a row whose entry has a problem: a disk nearly full, or paths
// its configuration names that no longer exist. The tooltip lists them; a click opens a
// "Warnings" popover (a second click closes it). It shows only what its caller computed.
class WarningBadgeView : public QToolButton {
    Q_OBJECT
public:
    WarningBadgeView(bool diskWarning, QStringList missingPaths, QWidget* parent = nullptr);

    // The tooltip's lines joined by line feeds.
    static QString tooltipText(bool diskWarning, const QStringList& missingPaths);

    // The open popover; none while it is closed.
    Popover* popover() const { return popover_; }
    void togglePopover();

private:
    bool diskWarning_;
    QStringList missingPaths_;
    QPointer<Popover> popover_;
};

}  // namespace brennix
