/*
 * Builds the list row for a stored record that could not be read, offering its id, the reason and
 * a button to revoke it. The record is used only during construction and not kept. The button just
 * runs the caller's callback; the row does not change or remove itself afterwards.
 */
#include "ui/tokens/view/UnreadableTokenRowView.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/tokens/view/TokenStyle.h"

namespace brennix {

UnreadableTokenRowView::UnreadableTokenRowView(const UnreadableScopedToken& record,
                                               std::function<void()> revoke, QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    // One column, the button under the words: the row never asks for more width than the list
    // gives, whatever the reason says.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(3);
    auto* label = tokenstyle::text(QString::fromStdString(record.tokenId),
                                   tokenstyle::subheadline(QFont::Medium), QColor(), this);
    label->setObjectName("unreadableTokenId");
    column->addWidget(label);
    message_ = tokenstyle::text(
        QString::fromStdString("This stored token cannot be read: " + record.reason),
        tokenstyle::caption(), tokenstyle::secondary(this), this);
    message_->setObjectName("unreadableTokenReason");
    // A long reason wraps onto further lines and makes the row taller instead of wider.
    message_->setWordWrap(true);
    column->addWidget(message_);
    revoke_ = new QPushButton("Revoke…", this);
    revoke_->setObjectName("revokeUnreadableToken");
    // The callback is moved into the connection and lives as long as that does. It is called
    // without a check, so it must not be empty: calling an empty std::function throws.
    connect(revoke_, &QPushButton::clicked, this, [revoke = std::move(revoke)] { revoke(); });
    column->addWidget(revoke_, 0, Qt::AlignLeft);
}

QString UnreadableTokenRowView::messageText() const { return message_->text(); }

}  // namespace brennix
