#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <string>
#include <vector>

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
    // Shows these problems from now on: the tooltip at once, an open popover at its next
    // opening.
    void setWarnings(bool diskWarning, QStringList missingPaths);

private:
    bool diskWarning_;
    QStringList missingPaths_;
    QPointer<Popover> popover_;
};

// Brings the badge of a row up to its problems. `badge` is the row's badge so far (none when it
// showed none): it is kept and told the problems while there are some, so that a popover it
// opened stays open when the row is brought up to date; without problems it is hidden and
// deleted on the next turn of the event loop (the update may come from its own click). A new
// badge is made in `parent` when there was none; the caller places a badge that differs from
// `badge`.
WarningBadgeView* updateWarningBadge(WarningBadgeView* badge, bool diskWarning,
                                     const std::vector<std::string>& missingPaths, QWidget* parent);

}  // namespace brennix
