#include "ui/components/LoaderView.h"

#include <QProgressBar>
#include <QVBoxLayout>

namespace brennix {

LoaderView::LoaderView(const QString& text, QWidget* parent)
    : QWidget(parent), label_(new QLabel(text, this)) {
    auto* bar = new QProgressBar(this);
    bar->setRange(0, 0);
    label_->setAlignment(Qt::AlignHCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(bar);
    layout->addWidget(label_);
    layout->addStretch();
}

}  // namespace brennix
