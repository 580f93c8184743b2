#pragma once

#include <QString>
#include <string>

namespace brennix {

// The model's UTF-8 text as Qt's.
inline QString qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace brennix
