#pragma once

#include <QFrame>
#include <QPointer>

#ifndef Q_MOC_RUN
#include "ui/catalog/model/ImageCatalogRow.h"
#endif

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QVariantAnimation;
class QWidget;

namespace brennix {

class BusySheet;
class ImageCatalogViewModel;
class Services;
class WordElidedLabel;

// One catalog row as a card: icon, names, status or progress, and the controls its state
// offers. The window keeps one card per row id and hands it each refresh's row, so hover and
// a running re-import survive the refresh.
class ImageCatalogRowView : public QFrame {
    Q_OBJECT
public:
    ImageCatalogRowView(ImageCatalogViewModel& model, Services& services,
                        QWidget* parent = nullptr);

    void setRow(const ImageCatalogRow& row, bool selected);
    const ImageCatalogRow& row() const { return row_; }
    bool isSelected() const { return selected_; }
    bool isHovered() const { return hovered_; }
    // The texts of the status line or progress block, and of the visible controls.
    QString statusText() const;
    QString sizeText() const;
    QStringList actionNames() const;
    QWidget* action(const QString& name) const;

    void showInFinder();
    void confirmDelete();
    void confirmRemove();
    void reImport();

signals:
    void clicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildActions();
    void animateTo(QVariantAnimation* animation, double target, int milliseconds);

    ImageCatalogViewModel& model_;
    Services& services_;
    ImageCatalogRow row_;
    bool hasRow_ = false;
    bool selected_ = false;
    bool hovered_ = false;
    double hoverLevel_ = 0;
    double selectLevel_ = 0;
    QVariantAnimation* hoverAnimation_;
    QVariantAnimation* selectAnimation_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* typeBadge_;
    QLabel* customBadge_;
    QLabel* size_;
    WordElidedLabel* detail_;
    QWidget* statusLine_;
    QLabel* statusDot_;
    WordElidedLabel* status_;
    QWidget* progressBlock_;
    QProgressBar* progress_;
    QLabel* progressText_;
    QLabel* speed_;
    QLabel* eta_;
    QWidget* actions_;
    QHBoxLayout* actionsLayout_;
    int actionArea_ = -1;
    QPointer<BusySheet> copying_;
};

}  // namespace brennix
