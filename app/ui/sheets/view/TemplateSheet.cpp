/*
 * Edits the name and notes of a stored template, or makes a new one from a machine, from a
 * machine's snapshot or by cloning another template. templateSheetMode picks the texts and the
 * path from what the constructor was given, and typed text goes into record_, which save() reads.
 * save() sends an edit to saveEdit and the rest, once the name is found free, to startCopy. That
 * takes the leases, copies on a store worker and lists the result on the main queue, using local
 * copies and a QPointer because the sheet can be gone by then.
 */
#include "ui/sheets/view/TemplateSheet.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "core/MachineNames.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "stores/StoreWorkers.h"
#include "stores/TemplateManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/sheets/model/FreeNames.h"

namespace brennix {

// `mode_` and the widgets are built from record_, snapshot_, sourceTemplate_ and edit_, not from
// the parameters, which have been moved from. Those members must therefore stay declared ahead of
// `mode_` and the widgets in the class.
TemplateSheet::TemplateSheet(UiContext& context, std::shared_ptr<TemplateManager> store,
                             Template record, std::optional<MachineTarget> machine,
                             std::optional<Snapshot> snapshot,
                             std::optional<Template> sourceTemplate, bool edit, QWidget* parent,
                             std::function<std::string()> drawName)
    : CreationSheet(parent),
      context_(context),
      store_(std::move(store)),
      record_(std::move(record)),
      snapshot_(std::move(snapshot)),
      sourceTemplate_(std::move(sourceTemplate)),
      edit_(edit),
      drawName_(std::move(drawName)),
      mode_(templateSheetMode(record_.source, snapshot_ ? &snapshot_->name : nullptr,
                              sourceTemplate_ ? &sourceTemplate_->name : nullptr, edit_)),
      source_(new QLineEdit(QString::fromStdString(mode_.sourceText), this)),
      name_(new QLineEdit(QString::fromStdString(record_.name), this)),
      regenerate_(new IconButtonView({}, "arrow.clockwise", 0, 14, QColor(), this)),
      notes_(new QPlainTextEdit(QString::fromStdString(record_.notes), this)),
      confirm_(new QPushButton(QString::fromStdString(mode_.button), this)),
      machine_(std::move(machine)) {
    setObjectName("templateSheet");
    setFixedWidth(400);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new TitleView(QString::fromStdString(mode_.title),
                                    QString("document.badge.plus"), this));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    source_->setObjectName("source");
    source_->setEnabled(false);
    addLabeledGridRow(*grid, "Source", source_);
    auto* nameRow = new QWidget(this);
    auto* nameLayout = new QHBoxLayout(nameRow);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    name_->setObjectName("name");
    nameLayout->addWidget(name_);
    regenerate_->setObjectName("regenerate");
    regenerate_->setToolTip("Regenerate a unique name");
    nameLayout->addWidget(regenerate_);
    addLabeledGridRow(*grid, "Name", nameRow);
    notes_->setObjectName("notes");
    notes_->setFixedHeight(100);
    addLabeledGridRow(*grid, "Notes", notes_);
    column->addLayout(grid);
    confirm_->setObjectName("confirm");
    addButtonRow(*column, confirm_, mode_.helpTopic);

    // Typed text is the opener's value at once.
    bindNameAndNotes(*name_, *notes_, *confirm_, record_.name, record_.notes,
                     [this] { return value(); });
    connect(regenerate_, &QToolButton::clicked, this, [this] { regenerateName(); });
    connect(confirm_, &QPushButton::clicked, this, [this] { save(); });
}

nlohmann::json TemplateSheet::value() const {
    nlohmann::json value = {{"template", record_}, {"edit", edit_}};
    // An absent snapshot or source template leaves its key out; the sheet registry reads a missing
    // key as none.
    if (snapshot_) value["snapshot"] = *snapshot_;
    if (sourceTemplate_) value["sourceTemplate"] = *sourceTemplate_;
    return value;
}

void TemplateSheet::regenerateName() {
    // Finding a free name can fail; the name already typed then stays as it is.
    const auto name = freeTemplateName(*store_, drawName_);
    if (!name) {
        context_.services.report(name.message(), true);
        return;
    }
    // Set in the field rather than in record_, which follows as it does for typed text.
    name_->setText(QString::fromStdString(*name));
}

void TemplateSheet::save() {
    if (record_.name.empty() || isBusy()) return;
    if (mode_.path == TemplateSheetPath::edit) {
        saveEdit();
        return;
    }
    const auto same = store_->namedTemplate(record_.name);
    // Two different answers: `same` is false when the lookup itself failed, `*same` is true when a
    // template already has the name.
    if (!same) {
        context_.services.report(same.message(), true);
        return;
    }
    if (*same) {
        context_.services.report("Template name already exists.", true);
        return;
    }
    startCopy();
}

void TemplateSheet::saveEdit() {
    const auto list = store_->templates();
    if (!list) {
        context_.services.report(list.message(), true);
        return;
    }
    for (const auto& other : *list) {
        // The stored entry of this very template has the same name when only the notes changed, so
        // the ids must differ too. Editing id 1 named "Base" passes its own entry, but is refused
        // if id 2 is also "Base".
        if (other.name == record_.name && other.id != record_.id) {
            context_.services.report("A Template with this name already exists.", true);
            return;
        }
    }
    store_->updateTemplate(record_);
    emit saved(value());
    accept();
}

void TemplateSheet::startCopy() {
    QPointer<TemplateSheet> self(this);
    auto store = store_;
    const Template record = record_;
    const auto snapshot = snapshot_;
    const auto sourceTemplate = sourceTemplate_;
    // What the copy is made of (the template cloned, or the machine) is busy from the press
    // until the new template is listed; a busy one refuses at once.
    const std::optional<MachineTarget> machine = machine_;
    // With neither a source template nor a machine there is nothing to copy and the press does
    // nothing. Past this line, no source template means there is a machine, which the lease below
    // relies on.
    if (!sourceTemplate && !machine) return;
    const MachineLease lease =
        sourceTemplate ? MachineLocks::acquireTemplate(sourceTemplate->id, sourceTemplate->name,
                                                       MachineLocks::kCloning)
                       : MachineLocks::acquire(machine->name(), MachineLocks::kMakingTemplate);
    if (!lease) {
        context_.services.report(lease.refusal(), true);
        return;
    }
    // The name stays the new template's from the check under it until it is listed.
    const MachineLease naming = MachineLocks::acquireTemplateName(
        record.name, sourceTemplate ? MachineLocks::kCloning : MachineLocks::kMakingTemplate);
    if (!naming) {
        context_.services.report(naming.refusal(), true);
        return;
    }
    // Shown only once both leases are held, so the refusals above have no busy sheet to hide.
    showBusy();
    // A copy of a snapshot announces but does not emit `saved`, a copy of the machine itself does
    // both, and a clone only emits `saved`.
    const bool announce = snapshot.has_value() || !sourceTemplate.has_value();
    const bool callBack = !snapshot.has_value();
    const nlohmann::json finished = value();
    Services* services = &context_.services;
    EventBus* bus = &context_.events.bus();
    WindowRouter* router = &context_.router;
    boost::asio::post(storeWorkers(), [=] {
        CommandResult result;
        {
            const MachineLocks::Scope scope(lease);
            // The snapshot is tested first, then the source template; the plain copy of the
            // machine is what remains when there is neither.
            result = snapshot ? store->createTemplateFromSnapshot(*machine, record, *snapshot)
                     : sourceTemplate ? store->cloneTemplate(record, *sourceTemplate)
                                      : store->createTemplateFromVM(*machine, record);
        }
        MainQueue::shared().post([=] {
            // Held until the template is listed.
            const MachineLease listing = lease;
            // Using `lease` and `naming` in this body is what makes the [=] lambdas capture them.
            // Nothing else in the lambdas uses `naming`, so without this line it would not be kept
            // past startCopy.
            const MachineLease listingName = naming;
            if (self) self->hideBusy();
            // The template is made once it is listed: only then is success told. Reported
            // whether or not the sheet is still open.
            const Outcome made =
                result.success
                    ? store->listNewTemplate(
                          record, snapshot ? std::optional(snapshot->name) : std::nullopt)
                    : result;
            // `made` is the outcome of the listing when the copy succeeded and that of the copy
            // otherwise, so a failed copy is not listed and its own message is the one told.
            services->report(made.message, isError(made));
            // A failure of either step leaves the sheet open with its text, ready for another try.
            if (!made.success) return;
            if (self) self->accept();
            if (announce) {
                bus->post(AppEvent::refreshTemplates());
                router->open("templates-view", nlohmann::json("templates"));
            }
            // `self` is tested again because accept() and the calls after it can run code that
            // destroys the sheet.
            if (callBack && self) emit self->saved(finished);
        });
    });
}

}  // namespace brennix
