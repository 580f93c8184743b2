/*
 * Keeps the entered values and a proposed file name that follows them until the person types
 * another. A setter given the value already held returns without a signal, so a field writing back
 * what it was told cannot loop. A file name that is not empty and differs from
 * lastDerivedFileName_ counts as edited. Validity is worked out from the trimmed text on each
 * call, not stored.
 */
#include "ui/catalog/model/AddCustomEntryModel.h"

#include "catalog/CustomCatalogStore.h"
#include "catalog/ImageFiles.h"
#include "catalog/ImageURL.h"
#include "ui/tokens/model/TokenTexts.h"

namespace brennix {

AddCustomEntryModel::AddCustomEntryModel(QObject* parent) : QObject(parent), osType_("Linux") {}

QString AddCustomEntryModel::trimmedName() const { return tokentexts::trimmedLabel(name_); }
QString AddCustomEntryModel::trimmedURL() const { return tokentexts::trimmedLabel(url_); }
QString AddCustomEntryModel::trimmedFileName() const { return tokentexts::trimmedLabel(fileName_); }

void AddCustomEntryModel::updateDerivedFileName() {
    const QString proposal = QString::fromStdString(CustomCatalogStore::deriveFileName(
        trimmedURL().toStdString(), trimmedName().toStdString(), osType_.toStdString()));
    // An edited name stays. An emptied field takes the proposal again at the next change.
    if (!fileName_.isEmpty() && fileName_ != lastDerivedFileName_) return;
    fileName_ = proposal;
    lastDerivedFileName_ = proposal;
}

void AddCustomEntryModel::setEntryMode(EntryMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    localFile_.reset();
    url_.clear();
    fileName_.clear();
    // Forgotten with the name, so a proposal from the old mode is not compared with names of the
    // new one.
    lastDerivedFileName_.clear();
    emit changed();
}

void AddCustomEntryModel::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    // For a local file the name comes from the file chosen, and a typed entry name must not
    // replace it.
    if (mode_ == EntryMode::downloadURL) updateDerivedFileName();
    emit changed();
}

void AddCustomEntryModel::setURL(const QString& url) {
    if (url == url_) return;
    url_ = url;
    updateDerivedFileName();
    emit changed();
}

void AddCustomEntryModel::setOSType(const QString& osType) {
    if (osType == osType_) return;
    osType_ = osType;
    updateDerivedFileName();
    emit changed();
}

void AddCustomEntryModel::setFileName(const QString& fileName) {
    if (fileName == fileName_) return;
    fileName_ = fileName;
    if (fileName_.isEmpty()) lastDerivedFileName_.clear();
    emit changed();
}

void AddCustomEntryModel::acceptChosenFile(const std::filesystem::path& file) {
    localFile_ = file;
    // Recording the name as derived lets a second choice replace it: a.iso, then b.iso, gives
    // b.iso. After an edit only the file changes.
    if (fileName_.isEmpty() || fileName_ == lastDerivedFileName_) {
        fileName_ = QString::fromStdString(file.filename().string());
        lastDerivedFileName_ = fileName_;
    }
    emit changed();
}

bool AddCustomEntryModel::showsURLHint() const {
    return mode_ == EntryMode::downloadURL && !url_.isEmpty() &&
           !isDownloadableURL(trimmedURL().toStdString());
}

bool AddCustomEntryModel::showsFileNameHint() const {
    return !trimmedFileName().isEmpty() && !isValidImageFileName(trimmedFileName().toStdString());
}

bool AddCustomEntryModel::canAdd() const {
    if (trimmedName().isEmpty() || trimmedFileName().isEmpty()) return false;
    if (!isValidImageFileName(trimmedFileName().toStdString())) return false;
    // Tests that a file was chosen, not that it still exists on disk.
    if (mode_ == EntryMode::localFile) return localFile_.has_value();
    return isDownloadableURL(trimmedURL().toStdString());
}

}  // namespace brennix
