#pragma once

#include <QFontMetrics>
#include <QLabel>
#include <QResizeEvent>

namespace brennix {

// One line of text shortened to the label's width by `elided`; the full text is its tooltip.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr) : QLabel(parent) {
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
    virtual QString elided(const QString& text, const QFontMetrics& metrics, int width) const = 0;

    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(elided(fullText_, fontMetrics(), width())); }

    QString fullText_;
};

// An elided label shortened in the middle.
class MiddleElidedLabel : public ElidedLabel {
public:
    using ElidedLabel::ElidedLabel;

protected:
    QString elided(const QString& text, const QFontMetrics& metrics, int width) const override {
        return metrics.elidedText(text, Qt::ElideMiddle, width);
    }
};

}  // namespace brennix
