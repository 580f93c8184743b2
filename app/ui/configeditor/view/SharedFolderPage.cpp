/*
 * Edits one entry of the configuration's shared folder list, found by index at each use. The
 * picker reports a chosen or removed folder to folderChosen(), which updates path, bookmark and
 * share name in one edit. The name can then be changed by hand, and refresh() copies the stored
 * values back into the widgets.
 */
#include "ui/configeditor/view/SharedFolderPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/SecurityBookmarks.h"
#include "ui/components/view/FilePickerView.h"

namespace brennix {

SharedFolderPage::SharedFolderPage(ConfigEditorModel& model, std::size_t folderIndex,
                                   Services& services, QWidget* parent)
    : ConfigPage(model, parent), index_(folderIndex) {
    const SharedFolder empty;
    // The named empty object lets the reference bind to either folder without a copy, and it lives
    // until the constructor ends.
    const SharedFolder& current = folder() ? *folder() : empty;

    // The callback copies the path into the queued call, since its reference parameter may be gone
    // by then. With this as the context object, Qt drops the call if the page is destroyed first.
    picker_ = new FilePickerView(
        true, QString::fromStdString(current.path), tr("Choose Folder"),
        tr("Drag & Drop Folder Here"),
        [this](const std::optional<std::filesystem::path>& path, bool) {
            // Handled one turn later, as the picker may still be on the stack.
            QMetaObject::invokeMethod(
                this, [this, path] { folderChosen(path); }, Qt::QueuedConnection);
        },
        true, services, this);
    // Above the grid, so that the rows below keep their own label column.
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, picker_);

    name_ = new QLineEdit(QString::fromStdString(current.sharedFolderName), this);
    name_->setFixedWidth(150);
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        editFolder([&typed](SharedFolder& f) { f.sharedFolderName = typed; });
    });
    addRow(tr("Name"), name_);

    readOnly_ = makeSwitch(current.readOnly, [this](bool on) {
        editFolder([on](SharedFolder& f) { f.readOnly = on; });
    });
    addRow(tr("Read Only"), readOnly_);
}

const SharedFolder* SharedFolderPage::folder() const {
    const auto& folders = config().sharedFolders;
    return index_ < folders.size() ? &folders[index_] : nullptr;
}

// An index past the end makes this an edit that changes nothing.
void SharedFolderPage::editFolder(const std::function<void(SharedFolder&)>& change) {
    const auto index = index_;
    edit([&change, index](VirtualMachineConfig& c) {
        if (index < c.sharedFolders.size()) change(c.sharedFolders[index]);
    });
}

void SharedFolderPage::folderChosen(const std::optional<std::filesystem::path>& chosen) {
    // Removing the folder leaves the read-only flag as it was.
    if (!chosen) {
        editFolder([](SharedFolder& f) {
            f.path = std::string();
            f.bookmark.reset();
            f.sharedFolderName = std::string();
        });
        return;
    }
    // A trailing separator would leave no last component for the share name.
    const auto path = chosen->lexically_normal();
    // "/srv/x/../data/" normalises to "/srv/data/", which has no file name, so its parent
    // "/srv/data" is used and the share is named "data".
    const auto clean = path.has_filename() ? path : path.parent_path();
    const auto bookmark = SecurityBookmarks::makeBookmark(clean);
    editFolder([&](SharedFolder& f) {
        f.path = clean.string();
        f.bookmark = bookmark;
        f.sharedFolderName = clean.filename().string();
    });
}

void SharedFolderPage::refresh() {
    const SharedFolder* current = folder();
    if (!current) return;
    const QString path = QString::fromStdString(current->path);
    // Widgets are set only when they differ, so the cursor stays in place while the person types a
    // name.
    if (picker_->path() != path) picker_->setPath(path);
    const QString name = QString::fromStdString(current->sharedFolderName);
    if (name_->text() != name) name_->setText(name);
    readOnly_->setChecked(current->readOnly);
}

}  // namespace brennix
