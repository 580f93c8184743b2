#pragma once

#include <QMainWindow>
#include <map>
#include <optional>
#include <string>

#ifndef Q_MOC_RUN
#include "ui/catalog/model/ImageCatalogRow.h"
#endif

class QListWidget;
class QSplitter;
class QStackedWidget;
class QVBoxLayout;

namespace brennix {

class ImageCatalogRowView;
class ImageCatalogViewModel;
struct CatalogDownloads;
struct UiContext;

// "Image Catalog": the Linux and macOS sections in a sidebar and the selected section's rows
// as cards, refreshed every second while the window is shown. It opens on the Linux images,
// which this computer downloads.
class ImageCatalogView : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "image-catalog";

    // `downloads` none: the application's download manager.
    explicit ImageCatalogView(UiContext& context, const CatalogDownloads* downloads = nullptr,
                              QWidget* parent = nullptr);

    ImageCatalogViewModel& model() { return *model_; }
    ImageSection selectedSection() const { return section_; }
    void selectSection(ImageSection section);
    const std::optional<std::string>& selectedRowID() const { return selectedRowID_; }
    void toggleSelection(const std::string& rowID);
    bool showsEmptyState() const;
    // The cards shown, in order.
    std::vector<ImageCatalogRowView*> cards() const;
    ImageCatalogRowView* card(const std::string& rowID) const;
    void openHelp();
    // "Add Custom Entry": the sheet for the section shown now.
    void showAddSheet();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    UiContext& context_;
    ImageCatalogViewModel* model_;
    ImageSection section_ = ImageSection::linux;
    std::optional<std::string> selectedRowID_;
    QSplitter* splitter_;
    QListWidget* sections_;
    QStackedWidget* stack_;
    QVBoxLayout* cardsLayout_;
    // One card per row id, kept across refreshes.
    std::map<std::string, ImageCatalogRowView*> cards_;
};

}  // namespace brennix
