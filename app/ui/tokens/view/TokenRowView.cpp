/*
 * Builds one list row from a token in two lines: dot, label and scope badge above, machine summary
 * and last use below. Everything is computed once in the constructor from the token and the given
 * `now`, and the row has no way to update itself, so a changed token or a later time needs a new
 * row. The accessors read back what the widgets hold.
 */
#include "ui/tokens/view/TokenRowView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/tokens/model/TokenTexts.h"
#include "ui/tokens/view/TokenStyle.h"

namespace brennix {

TokenRowView::TokenRowView(const ScopedToken& token, std::chrono::system_clock::time_point now,
                           const std::string& locale, QWidget* parent)
    : QWidget(parent), token_(token) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(3);

    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    // The tone is judged at the same `now` as the relative time below, so both lines describe one
    // moment.
    dot_ = new tokenstyle::Dot(tokenstyle::toneColor(tokentexts::statusTone(token, now), this), 7,
                               this);
    first->addWidget(dot_, 0, Qt::AlignVCenter);
    auto* label = tokenstyle::text(QString::fromStdString(token.label),
                                   tokenstyle::subheadline(QFont::Medium), QColor(), this);
    label->setObjectName("tokenRowLabel");
    first->addWidget(label, 1);
    auto* scope = tokenstyle::badge(QString::fromStdString(tokentexts::scopeName(token.scope)),
                                    tokenstyle::scopeColor(token.scope), 0.15, 5, 2, 3,
                                    tokenstyle::caption2(QFont::Medium), this);
    scope->setObjectName("tokenRowScope");
    first->addWidget(scope, 0, Qt::AlignVCenter);
    column->addLayout(first);

    auto* second = new QHBoxLayout;
    second->setSpacing(4);
    summary_ = tokenstyle::text(QString::fromStdString(tokentexts::machineSummary(token.vmNames)),
                                tokenstyle::caption(), tokenstyle::secondary(this), this);
    summary_->setObjectName("tokenRowSummary");
    second->addWidget(summary_, 1);
    QColor faint = tokenstyle::secondary(this);
    // Scales the alpha instead of setting it, so a colour that is already translucent gets fainter
    // still: 0.8 would become 0.56.
    faint.setAlphaF(faint.alphaF() * 0.7);
    lastUsed_ = tokenstyle::text(
        token.lastUsedAt
            ? QString::fromStdString(tokentexts::relativeTime(*token.lastUsedAt, now, locale))
            : QString(),
        tokenstyle::caption2(), faint, this);
    lastUsed_->setObjectName("tokenRowLastUsed");
    // The label is created even for a token never used, only empty and hidden, so lastUsedText()
    // can read it in either case.
    lastUsed_->setVisible(token.lastUsedAt.has_value());
    second->addWidget(lastUsed_);
    column->addLayout(second);
}

// Gives the colour the dot was handed, not the contrast-adjusted one it paints with.
QColor TokenRowView::dotColor() const { return dot_->color(); }
QString TokenRowView::summaryText() const { return summary_->text(); }
QString TokenRowView::lastUsedText() const { return lastUsed_->text(); }

}  // namespace brennix
