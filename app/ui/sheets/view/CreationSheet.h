#pragma once

#include <nlohmann/json.hpp>

#include "ui/components/view/Sheets.h"

namespace brennix {

// A sheet that creates or edits a record for its opener: window-modal over the opener's window
// (a plain window without one). The opener need not know which sheet it holds: every edit is
// reported with the sheet's whole value, and so is the value that was saved.
class CreationSheet : public Sheet {
    Q_OBJECT
public:
    explicit CreationSheet(QWidget* parent);

signals:
    // The value after each edit of a field.
    void valueChanged(const nlohmann::json& value);
    // The value as saved, just before the sheet closes.
    void saved(const nlohmann::json& value);
};

}  // namespace brennix
