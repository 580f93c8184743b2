#pragma once

#include <QToolButton>
#include <QWidget>

class QHBoxLayout;
class QVBoxLayout;

namespace brennix {

// A header row with a disclosure triangle in front of it and a content widget under it, shown
// only while the group is expanded. Clicking the triangle toggles it; the header's own clicks
// stay the header's. Starts collapsed. Main thread.
class DisclosureGroup : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `header` and `content` (either may be replaced later).
    DisclosureGroup(QWidget* header, QWidget* content, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    QToolButton* triangle() const { return triangle_; }
    QWidget* header() const { return header_; }
    QWidget* content() const { return content_; }
    // Replaces the content (the old one is deleted once control returns to the event loop);
    // keeps the expansion.
    void setContent(QWidget* content);
    // The left margin of the content, so that nested rows line up under the header's text.
    void setContentIndent(int indent);

signals:
    void expandedChanged(bool expanded);

private:
    void updateTriangle();

    QToolButton* triangle_;
    QWidget* header_;
    QWidget* content_;
    QVBoxLayout* column_;
    QWidget* contentHolder_;
    QVBoxLayout* contentLayout_;
    bool expanded_ = false;
};

}  // namespace brennix
