#pragma once

#include <QWidget>
#include <nlohmann/json.hpp>
#include <string>

#include "library/BrennixManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/sheets/view/CreationSheet.h"

namespace brennix::test {

// Opens sheet `id` as a window of the machine named by the value's "vm" does: on that machine as
// it stands now (its identifier read now); without a "vm", on no machine.
inline CreationSheet* openSheetNamed(WindowRouter& router, BrennixManager& library,
                                     const std::string& id, nlohmann::json value, QWidget* parent) {
    if (!value.is_object() || !value.contains("vm") || !value["vm"].is_string()) {
        return router.openSheet(id, value, parent);
    }
    const std::string machine = value["vm"].get<std::string>();
    value.erase("vm");
    return router.openSheet(id, library.openedTarget(machine), value, parent);
}

}  // namespace brennix::test
