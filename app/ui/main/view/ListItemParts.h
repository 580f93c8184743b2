#pragma once

#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "ui/components/model/ListQuery.h"
#include "ui/main/model/MachineRowState.h"
#include "ui/main/model/VMExtras.h"

class QLabel;
class QToolButton;

namespace brennix {

class WarningBadgeView;

// The pieces the rows and cards of the snapshot and template lists share.

// The widget's font scaled by `factor`.
QFont scaledFont(const QWidget& widget, qreal factor);
// The picture at `opacity`, fitted into `size` (or, with `fill`, filling it), clipped to
// rounded corners.
QPixmap fadedPicture(const QPixmap& source, QSize size, qreal opacity, bool fill);
// " · "-joined processors, memory and disk of `extras`; none while they are hidden or unknown.
std::optional<QString> extrasDetailLine(bool shown, const std::optional<VMExtras>& extras);
// Whether `extras` call for the warning badge: the disks are nearly full or paths are missing.
bool extrasWarn(const std::optional<VMExtras>& extras);
// The badge of a row for `extras`, brought up to date as updateWarningBadge does.
WarningBadgeView* updateWarningBadge(WarningBadgeView* badge, const std::optional<VMExtras>& extras,
                                     QWidget* parent);

// A machine's next scheduled event: its mark in `mark`, drawn from the symbols in `color` at the
// height of `when`'s font, and the time in `when`; both hidden without one or when not `shown`.
void showNextScheduleEvent(QLabel& mark, QLabel& when,
                           const std::optional<NextScheduleEvent>& event, const QColor& color,
                           bool shown);

// A machine's linked-clone parent on `button`: its name, or that the machine's linked-clone
// record cannot be read (why, in the tooltip); hidden for a machine that is no linked clone.
void showCloneParent(QToolButton& button, const MachineRowState& state);

// The header of a group section: its name in the secondary colour and, when `renamable`, a
// pencil ("Rename group") that hands itself and the group's name to `rename`.
class ListGroupHeader : public QWidget {
    Q_OBJECT
public:
    using Rename = std::function<void(QWidget& anchor, const std::string& group)>;
    ListGroupHeader(const ListSection& section, bool renamable, Rename rename,
                    QWidget* parent = nullptr);

private:
    ListSection section_;
};

}  // namespace brennix
