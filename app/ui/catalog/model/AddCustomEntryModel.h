#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>

namespace brennix {

// The form of "Add Custom Entry": a name, an OS type and a download address or a local file,
// with the proposed file name in the images folder. Main thread.
class AddCustomEntryModel : public QObject {
    Q_OBJECT
public:
    enum class EntryMode { downloadURL, localFile };

    // The OS type starts at "Linux": this computer runs no macOS guests.
    explicit AddCustomEntryModel(QObject* parent = nullptr);

    EntryMode entryMode() const { return mode_; }
    const QString& name() const { return name_; }
    const QString& url() const { return url_; }
    const QString& fileName() const { return fileName_; }
    // "macOS" or "Linux".
    const QString& osType() const { return osType_; }
    const std::optional<std::filesystem::path>& selectedLocalFile() const { return localFile_; }

    // Switching the mode clears the address, the file and the file name.
    void setEntryMode(EntryMode mode);
    void setName(const QString& name);
    void setURL(const QString& url);
    void setOSType(const QString& osType);
    void setFileName(const QString& fileName);
    // Takes the chosen file's name as the file name unless the person edited it.
    void acceptChosenFile(const std::filesystem::path& file);

    // A non-empty address that is not an http or https URL.
    bool showsURLHint() const;
    // A non-empty file name the images folder would not take.
    bool showsFileNameHint() const;
    bool canAdd() const;

    QString trimmedName() const;
    QString trimmedURL() const;
    QString trimmedFileName() const;

signals:
    void changed();

private:
    void updateDerivedFileName();

    EntryMode mode_ = EntryMode::downloadURL;
    QString name_;
    QString url_;
    QString fileName_;
    QString osType_;
    QString lastDerivedFileName_;
    std::optional<std::filesystem::path> localFile_;
};

}  // namespace brennix
