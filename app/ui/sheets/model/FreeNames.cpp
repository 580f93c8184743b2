/*
 * Finds names not yet in use by handing a drawing function and a test for taken names to one
 * shared search loop.
 */
#include "ui/sheets/model/FreeNames.h"

#include <algorithm>

#include "core/MachineNames.h"
#include "library/BrennixManager.h"
#include "stores/TemplateManager.h"

namespace brennix {

std::string drawFreeName(const std::function<std::string()>& draw,
                         const std::function<bool(const std::string&)>& taken, int maxDraws) {
    std::string name;
    // With maxDraws 2 and the draws "Fox" and "Owl" both taken, the numbering below tries "Owl 2",
    // then "Owl 3". If maxDraws is 0, nothing is drawn and the numbering starts from an empty
    // name.
    for (int i = 0; i < maxDraws; ++i) {
        name = draw();
        if (!taken(name)) return name;
    }
    // Every draw was taken: number the last one.
    for (int number = 2;; ++number) {
        const std::string numbered = name + " " + std::to_string(number);
        // This is the loop's only exit, so `taken` must turn false for some number.
        if (!taken(numbered)) return numbered;
    }
}

std::string freeMachineName(const BrennixManager& library,
                            const std::function<std::string()>& draw) {
    // Fetched once for the whole search; the name found is not reserved.
    const auto items = library.items();
    return drawFreeName(draw ? draw : [] { return randomVirtualMachineName(); },
                        [&items](const std::string& candidate) {
                            return std::find(items.begin(), items.end(), candidate) != items.end();
                        });
}

common::StoredRead<std::string> freeTemplateName(const TemplateManager& templates,
                                                 const std::function<std::string()>& draw) {
    const auto list = templates.templates();
    if (!list) return list.failure();
    return drawFreeName(draw ? draw : [] { return randomVirtualMachineName(); },
                        [&templates](const std::string& candidate) {
                            return templates.namedTemplate(candidate).value().has_value();
                        });
}

}  // namespace brennix
