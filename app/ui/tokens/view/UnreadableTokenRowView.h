#pragma once

#include <QWidget>
#include <functional>

#include "core/ScopedToken.h"

class QLabel;
class QPushButton;

namespace brennix {

// A row of the tokens list for a stored record that does not read as a token: its id, that it
// cannot be read and why, and the button that revokes it (`revoke` asks first).
class UnreadableTokenRowView : public QWidget {
    Q_OBJECT
public:
    UnreadableTokenRowView(const UnreadableScopedToken& record, std::function<void()> revoke,
                           QWidget* parent = nullptr);

    QString messageText() const;
    QPushButton* revokeButton() const { return revoke_; }

private:
    QLabel* message_;
    QPushButton* revoke_;
};

}  // namespace brennix
