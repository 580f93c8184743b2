#pragma once

#include <QFrame>
#include <QString>

class QLineEdit;
class QMainWindow;
class QToolBar;

namespace brennix {

// The toolbar of a list window: fixed at the top, not movable, floatable or hideable.
QToolBar* addFixedToolbar(QMainWindow& window, const QString& objectName);

// The rounded search bar above a list window's control bar: a magnifying glass and a frameless
// field ("Search") with a clear button.
class ListSearchBar : public QFrame {
    Q_OBJECT
public:
    explicit ListSearchBar(QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }

private:
    QLineEdit* field_;
};

}  // namespace brennix
