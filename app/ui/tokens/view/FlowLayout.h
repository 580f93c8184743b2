#pragma once

#include <QLayout>
#include <QList>

namespace brennix {

// Places its items left to right at their size hints and wraps onto further rows when the
// width is used up; `spacing` between neighbours and between rows. Rows are left-aligned and
// items top-aligned within their row.
class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(double spacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    double spacing_;
    QList<QLayoutItem*> items_;
};

}  // namespace brennix
