#pragma once

#include <QWidget>
#include <chrono>
#include <string>

#include "core/ScopedToken.h"

class QLabel;

namespace brennix {

namespace tokenstyle {
class Dot;
}

// One row of the token list: status dot, label, scope badge, machine summary and the time of
// the last use relative to `now`.
class TokenRowView : public QWidget {
    Q_OBJECT
public:
    TokenRowView(const ScopedToken& token, std::chrono::system_clock::time_point now,
                 const std::string& locale, QWidget* parent = nullptr);

    const ScopedToken& token() const { return token_; }
    QColor dotColor() const;
    QString summaryText() const;
    // Empty for a token never used.
    QString lastUsedText() const;

private:
    ScopedToken token_;
    tokenstyle::Dot* dot_;
    QLabel* summary_;
    QLabel* lastUsed_;
};

}  // namespace brennix
