#pragma once

#include <QObject>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "model/OperatingSystemDistro.h"
#include "model/Template.h"
#endif

namespace brennix {

class TemplatesModel;
struct UiContext;

// The picture name of a template: "mac" ("mac-white" in the dark appearance) for a macOS
// template, else the distro's picture ("linux" without a distro).
std::string templateIconName(OperatingSystem os, std::optional<OperatingSystemDistro> distro,
                             bool dark);

// What the templates window does with one template: edit, clone, delete, create a machine,
// configuration, the file manager, favourite, tag colour and notes. A template is found by its
// name (the first of the store's list); an unknown name does nothing. The sheets are the
// window's, reached through `Hooks`. Main thread.
class TemplateActions : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The template sheet: `record` edited in place when `source` is none, else a clone of
        // `source` proposed as `record`.
        std::function<void(const Template& record, const std::optional<Template>& source)>
            templateSheet;
        // The sheet that makes a machine from `record`.
        std::function<void(const Template& record)> machineSheet;
        // Draws a name; randomVirtualMachineName when empty.
        std::function<std::string()> drawName;
    };

    TemplateActions(UiContext& context, TemplatesModel& model, Hooks hooks,
                    QObject* parent = nullptr);

    void openConfiguration(const std::string& name);
    void editSelectedTemplate();
    void cloneSelectedTemplate();
    void createMachineFromSelected();
    void confirmAndDeleteTemplate(const std::string& name);
    // The template's bundle, templates/<UPPER-CASE ID>.zelk, shown when it exists.
    void showTemplateInFinder(const std::string& name);
    bool isFavoriteTemplate(const std::string& name) const;
    void setTemplateFavorite(const std::string& name, bool favorite);
    void setTemplateTagColor(const std::string& name, const std::optional<std::string>& color);
    // Writes `text` as the description of the template's configuration; answers whether it
    // was stored. A failed write is reported with the store's message.
    bool saveTemplateNotes(const std::string& name, const std::string& text);

    // The template prepared last for the sheets.
    const Template& templateObject() const { return templateObject_; }

private:
    UiContext& context_;
    TemplatesModel& model_;
    Hooks hooks_;
    Template templateObject_;
};

}  // namespace brennix
