#pragma once

#include <QCollator>
#include <QLocale>
#include <QString>
#include <string>

namespace brennix {

// Names as the list windows order and search them: compared case-insensitively in the
// locale's collation, matched case-insensitively.
class NameOrder {
public:
    explicit NameOrder(const QLocale& locale = QLocale()) : collator_(locale) {
        collator_.setCaseSensitivity(Qt::CaseInsensitive);
    }

    // Negative, zero or positive as `a` sorts before, with or after `b`.
    int compare(const std::string& a, const std::string& b) const {
        return collator_.compare(QString::fromStdString(a), QString::fromStdString(b));
    }
    static bool matches(const std::string& name, const std::string& search) {
        return QString::fromStdString(name).contains(QString::fromStdString(search),
                                                     Qt::CaseInsensitive);
    }

private:
    QCollator collator_;
};

}  // namespace brennix
