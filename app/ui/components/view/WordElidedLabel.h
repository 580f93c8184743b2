#pragma once

#include <QFontMetrics>
#include <QLabel>
#include <QResizeEvent>
#include <QString>

namespace brennix {

// `text` shortened to `width` at the end of its last whole word that fits, followed by "…";
// the text itself when it fits, and a cut inside the first word when not even that fits.
inline QString elideAtWord(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString ellipsis(QChar(0x2026));
    for (qsizetype space = text.lastIndexOf(' '); space > 0;
         space = text.lastIndexOf(' ', space - 1)) {
        const QString kept = text.left(space).trimmed();
        if (kept.isEmpty()) break;
        if (metrics.horizontalAdvance(kept + ellipsis) <= width) return kept + ellipsis;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

// One line of text shortened at a word to the label's width; the full text is its tooltip.
class WordElidedLabel : public QLabel {
public:
    explicit WordElidedLabel(QWidget* parent = nullptr) : QLabel(parent) {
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
    void elide() { setText(elideAtWord(fullText_, fontMetrics(), width())); }

    QString fullText_;
};

}  // namespace brennix
