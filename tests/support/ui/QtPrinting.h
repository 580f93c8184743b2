#pragma once

#include <QString>
#include <ostream>

// Qt's strings as their text in test failures (gtest would print their bytes). In the global
// namespace, where argument-dependent lookup finds it for QString.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
