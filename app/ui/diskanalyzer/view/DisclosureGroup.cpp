/*
 * Builds a collapsible row: a triangle and header on top, the content in a holder widget below.
 * Expanding shows or hides the holder, not the content, which is why the content can be swapped
 * without touching the expansion state. Triangle clicks and callers both go through setExpanded,
 * so the arrow, the holder and the signal agree.
 */
#include "ui/diskanalyzer/view/DisclosureGroup.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace brennix {

DisclosureGroup::DisclosureGroup(QWidget* header, QWidget* content, QWidget* parent)
    : QWidget(parent),
      triangle_(new QToolButton(this)),
      header_(header),
      content_(content),
      column_(new QVBoxLayout(this)),
      contentHolder_(new QWidget(this)),
      contentLayout_(new QVBoxLayout(contentHolder_)) {
    setObjectName("disclosureGroup");
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    triangle_->setObjectName("disclosureTriangle");
    triangle_->setAutoRaise(true);
    triangle_->setFixedSize(16, 16);
    triangle_->setFocusPolicy(Qt::NoFocus);
    connect(triangle_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });

    auto* headerRow = new QHBoxLayout();
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(2);
    headerRow->addWidget(triangle_, 0, Qt::AlignVCenter);
    header_->setParent(this);
    headerRow->addWidget(header_, 1);
    column_->addLayout(headerRow);

    contentLayout_->setContentsMargins(18, 0, 0, 0);
    contentLayout_->setSpacing(0);
    content_->setParent(contentHolder_);
    contentLayout_->addWidget(content_);
    column_->addWidget(contentHolder_);
    // Hidden explicitly, to match expanded_ starting as false; otherwise showing the group would
    // show the content too.
    contentHolder_->setVisible(false);
    updateTriangle();
}

void DisclosureGroup::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    contentHolder_->setVisible(expanded_);
    updateTriangle();
    emit expandedChanged(expanded_);
}

void DisclosureGroup::setContent(QWidget* content) {
    // Later: the old rows may be running the handler that led here.
    contentLayout_->removeWidget(content_);
    // deleteLater leaves the widget alive until the event loop runs, so it is hidden at once. The
    // new content must be a different widget from the current one, which is deleted.
    content_->hide();
    content_->deleteLater();
    content_ = content;
    content_->setParent(contentHolder_);
    contentLayout_->addWidget(content_);
    // A child added to a visible parent stays hidden until shown. In a collapsed group this
    // reveals nothing, because the holder is still hidden.
    content_->show();
}

void DisclosureGroup::setContentIndent(int indent) {
    contentLayout_->setContentsMargins(indent, 0, 0, 0);
}

void DisclosureGroup::updateTriangle() {
    triangle_->setArrowType(expanded_ ? Qt::DownArrow : Qt::RightArrow);
    triangle_->setToolTip(expanded_ ? "Collapse" : "Expand");
}

}  // namespace brennix
