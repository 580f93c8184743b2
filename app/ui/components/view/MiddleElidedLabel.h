#pragma once

#include <QLabel>
#include <QResizeEvent>

namespace brennix {

// One line of text shortened in the middle to the label's width; the full text is its tooltip.
class MiddleElidedLabel : public QLabel {
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(0);
    }

    void setFullText(const QString& text) {
        fullText_ = text;
        setToolTip(text);
        elide();
    }
    QString fullText() const { return fullText_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, width())); }

    QString fullText_;
};

}  // namespace brennix
