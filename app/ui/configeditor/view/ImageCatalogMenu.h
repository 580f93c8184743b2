#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "catalog/ImageCatalog.h"
#endif

class QComboBox;
class QFrame;
class QString;
class QWidget;

namespace brennix {

// The catalog entry whose file in the images folder is `path`; none when no entry's is.
std::optional<std::size_t> catalogEntryForPath(const std::vector<ImageCatalogEntry>& entries,
                                               const std::filesystem::path& imagesFolder,
                                               const std::string& path);

// Fills `menu` with "– Select –", the built-in entries in order and, when there are custom
// entries, a disabled "── Custom ──" followed by them; every item is listed under its short name.
void fillImageCatalogMenu(QComboBox& menu, const std::vector<ImageCatalogEntry>& entries);
// The position in the entries of the menu's item `index`; none for "– Select –" and the
// separator.
std::optional<std::size_t> imageCatalogEntryAt(const QComboBox& menu, int index);
// Shows the item of the entry at `entry`, or "– Select –".
void showImageCatalogEntry(QComboBox& menu, std::optional<std::size_t> entry);
// `menu` after the text `label`, both together `width` pixels wide.
QWidget* labelledMenu(const QString& label, QComboBox* menu, int width, QWidget* parent);

}  // namespace brennix
