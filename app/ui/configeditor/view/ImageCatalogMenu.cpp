/*
 * Ties the items of a combo box to positions in a vector of catalog entries. Filling the menu
 * stores each entry's position as its item's data, so built-in entries can be listed ahead of
 * custom ones while lookups in both directions still speak of positions in the vector. The menu
 * holds no link to the vector itself, so it has to be filled again when the entries change, before
 * a selection is read or shown.
 */
#include "ui/configeditor/view/ImageCatalogMenu.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStandardItemModel>
#include <algorithm>

namespace brennix {

namespace {

// Shared by "– Select –" and the separator; positions start at 0, so it cannot be mistaken for an
// entry.
constexpr int kNoCatalogEntry = -1;

}  // namespace

std::optional<std::size_t> catalogEntryForPath(const std::vector<ImageCatalogEntry>& entries,
                                               const std::filesystem::path& imagesFolder,
                                               const std::string& path) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Compares path text, not files: another spelling of the same path does not match, and the
        // first of several equal entries wins.
        if ((imagesFolder / entries[i].fileName).string() == path) return i;
    }
    return std::nullopt;
}

void fillImageCatalogMenu(QComboBox& menu, const std::vector<ImageCatalogEntry>& entries) {
    menu.clear();
    menu.addItem(QStringLiteral("– Select –"), kNoCatalogEntry);
    bool hasCustom = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].isCustom) {
            hasCustom = true;
            continue;
        }
        menu.addItem(QString::fromStdString(entries[i].shortName), static_cast<int>(i));
    }
    if (!hasCustom) return;
    menu.addItem(QStringLiteral("── Custom ──"), kNoCatalogEntry);
    // A combo box has no call to disable a single item, so this goes through its standard item
    // model; the separator was just added and is therefore the last item.
    if (auto* items = qobject_cast<QStandardItemModel*>(menu.model())) {
        items->item(menu.count() - 1)->setEnabled(false);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].isCustom) continue;
        // With a custom entry at 0 and a built-in one at 1, the items carry -1, 1, -1, 0.
        menu.addItem(QString::fromStdString(entries[i].shortName), static_cast<int>(i));
    }
}

std::optional<std::size_t> imageCatalogEntryAt(const QComboBox& menu, int index) {
    // For index -1 the data is invalid and toInt() gives 0, which is a real position, so the index
    // has to be tested as well.
    const int entry = menu.itemData(index).toInt();
    if (index < 0 || entry == kNoCatalogEntry) return std::nullopt;
    return static_cast<std::size_t>(entry);
}

void showImageCatalogEntry(QComboBox& menu, std::optional<std::size_t> entry) {
    const int data = entry ? static_cast<int>(*entry) : kNoCatalogEntry;
    // findData() returns the first match, so no entry lands on "– Select –" and not on the
    // separator. An entry missing from the menu gives -1, which max() turns into item 0.
    menu.setCurrentIndex(std::max(0, menu.findData(data)));
}

QWidget* labelledMenu(const QString& label, QComboBox* menu, int width, QWidget* parent) {
    auto* labelled = new QWidget(parent);
    labelled->setFixedWidth(width);
    auto* row = new QHBoxLayout(labelled);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(label, labelled));
    menu->setParent(labelled);
    row->addWidget(menu, 1);
    return labelled;
}

}  // namespace brennix
