/*
 * Derives the template sheet's texts and its confirm action from which optional names are given
 * and from the edit flag.
 */
#include "ui/sheets/model/TemplateSheetMode.h"

namespace brennix {

TemplateSheetMode templateSheetMode(const std::string& machine, const std::string* snapshotName,
                                    const std::string* sourceTemplateName, bool edit) {
    TemplateSheetMode mode;
    if (sourceTemplateName) {
        mode.title = "Clone Template";
    } else {
        mode.title = edit ? "Edit Template" : "Create Template";
    }
    if (snapshotName) {
        mode.sourceText = *snapshotName;
    } else if (sourceTemplateName) {
        mode.sourceText = *sourceTemplateName;
    } else {
        mode.sourceText = machine;
    }
    mode.button = sourceTemplateName ? "Clone" : "Save";
    mode.helpTopic = sourceTemplateName ? "clonetemplate" : "createtemplate";
    // The path is chosen apart from the texts: with snapshot "S1", source template "T" and edit
    // set, the title is "Clone Template", the source text "S1" and the path fromSnapshot.
    if (snapshotName) {
        mode.path = TemplateSheetPath::fromSnapshot;
    } else {
        mode.path = edit ? TemplateSheetPath::edit : TemplateSheetPath::fromMachine;
    }
    return mode;
}

}  // namespace brennix
