#pragma once

#include <QLabel>
#include <QWidget>

namespace brennix {

// A busy indicator: an indeterminate progress bar with a text under it.
class LoaderView : public QWidget {
    Q_OBJECT
public:
    explicit LoaderView(const QString& text, QWidget* parent = nullptr);

    QString text() const { return label_->text(); }
    void setText(const QString& text) { label_->setText(text); }

private:
    QLabel* label_;
};

}  // namespace brennix
