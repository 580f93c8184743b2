#pragma once

#include <string>

namespace brennix {

// What the template sheet does with its confirm button.
enum class TemplateSheetPath {
    fromMachine,  // a new template copied from a machine, or a clone of a template
    fromSnapshot, // a new template copied from a snapshot
    edit,         // the stored template's name and notes
};

// How the template sheet presents itself, from what its opener handed it.
struct TemplateSheetMode {
    std::string title;
    std::string sourceText;
    std::string button;
    std::string helpTopic;
    TemplateSheetPath path = TemplateSheetPath::fromMachine;
};

// A source template makes a clone ("Clone Template", "Clone"); otherwise `edit` makes an edit.
// The "Source" text is the snapshot's name, else the source template's, else the machine's. A
// snapshot always selects the snapshot copy, whatever `edit` says.
TemplateSheetMode templateSheetMode(const std::string& machine, const std::string* snapshotName,
                                    const std::string* sourceTemplateName, bool edit);

}  // namespace brennix
