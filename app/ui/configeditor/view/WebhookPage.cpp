/*
 * Shows the machine's webhook URLs as editable rows, with a field to add another and a sample
 * payload. list_ is a working copy between the widgets and the configuration: typing, adding and
 * removing change list_ first, then store() writes all its URLs to the configuration. refresh()
 * goes the other way, reloading list_ from the configuration and then updating the rows. Each
 * row's handlers hold its position in the list, so the rows must be rebuilt whenever the number of
 * URLs changes. Adding and removing leave that to refresh().
 */
#include "ui/configeditor/view/WebhookPage.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

constexpr int kRowsMaximumHeight = 160;

QFont monospacedBody() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

}  // namespace

// storedURLs() can run in the initialiser list because it needs only config() from the base class,
// which is constructed before list_.
WebhookPage::WebhookPage(ConfigEditorModel& model, QWidget* parent)
    : ConfigPage(model, parent), list_(storedURLs()) {
    auto* column = new QWidget(this);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    auto* title = new QLabel(tr("Webhook Notifications"), column);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    header->addWidget(title);
    header->addWidget(makeCaptionLabel(
        tr("Brennix will POST a JSON payload to each URL when this VM changes state."), column));
    layout->addLayout(header);

    auto* box = new QFrame(column);
    box->setObjectName(QStringLiteral("webhookBox"));
    // The selector names the box, so the background and rounded corners do not spread to the
    // widgets inside it.
    box->setStyleSheet(QStringLiteral(
        "#webhookBox { background: rgba(127, 127, 127, 20); border-radius: 8px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    boxLayout->setSpacing(0);

    empty_ = makeCaptionLabel(tr("No webhook URLs configured."), box);
    empty_->setContentsMargins(2, 8, 2, 8);
    boxLayout->addWidget(empty_);

    scroll_ = new QScrollArea(box);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setMaximumHeight(kRowsMaximumHeight);
    rowsHolder_ = new QWidget(scroll_);
    rowsHolder_->setAutoFillBackground(false);
    rows_ = new QVBoxLayout(rowsHolder_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    scroll_->setWidget(rowsHolder_);
    scroll_->viewport()->setAutoFillBackground(false);
    boxLayout->addWidget(scroll_);

    auto* divider = makePageDivider(box);
    boxLayout->addWidget(divider);
    boxLayout->addSpacing(8);

    auto* addRow = new QHBoxLayout;
    addRow->setSpacing(6);
    newURL_ = new QLineEdit(box);
    newURL_->setFont(monospacedBody());
    newURL_->setPlaceholderText(QStringLiteral("https://example.com/webhook"));
    // textEdited reports typing only; text set by the program does not pass through here.
    connect(newURL_, &QLineEdit::textEdited, this, [this](const QString& text) {
        list_.setNewURL(text.toStdString());
        updateAddState();
    });
    // Return reaches addTyped() even while the Add button is disabled, so it is the result of
    // list_.add() that guards the list.
    connect(newURL_, &QLineEdit::returnPressed, this, [this] { addTyped(); });
    add_ = new QPushButton(tr("Add"), box);
    connect(add_, &QPushButton::clicked, this, [this] { addTyped(); });
    addRow->addWidget(newURL_, 1);
    addRow->addWidget(add_);
    boxLayout->addLayout(addRow);

    error_ = makeCaptionLabel(tr("Enter a valid http:// or https:// URL."), box, false);
    setErrorTextStyle(*error_);
    error_->setContentsMargins(0, 4, 0, 0);
    boxLayout->addWidget(error_);
    layout->addWidget(box);

    auto* example = new QVBoxLayout;
    example->setSpacing(4);
    example->addWidget(makeCaptionLabel(tr("Payload example"), column));
    // The example has no blanks to break at: it wraps anywhere, so the page never widens.
    auto* payload = new QPlainTextEdit(
        QStringLiteral(
            R"({"event":"vm.started","vm_name":"MyVM","timestamp":"2026-05-02T10:30:00Z"})"),
        column);
    QFont code = monospacedBody();
    code.setPointSizeF(title->font().pointSizeF() * 0.85);
    payload->setFont(code);
    payload->setReadOnly(true);
    payload->setWordWrapMode(QTextOption::WrapAnywhere);
    payload->setFrameShape(QFrame::NoFrame);
    payload->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    payload->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    payload->setStyleSheet(QStringLiteral("background: transparent;"));
    payload->viewport()->setAutoFillBackground(false);
    // The editor draws its text in the Text colour, so the placeholder grey is copied into that
    // role.
    QPalette grey = payload->palette();
    grey.setColor(QPalette::Text, grey.color(QPalette::PlaceholderText));
    payload->setPalette(grey);
    payload->document()->setDocumentMargin(0);
    // Room for two lines of text plus 4 pixels: a line spacing of 15 gives 34. With both scroll
    // bars off, a third wrapped line would be cut.
    payload->setFixedHeight(QFontMetrics(code).lineSpacing() * 2 + 4);
    example->addWidget(payload);
    layout->addLayout(example);

    // The cast is unchecked and holds only as long as ConfigPage installs a QVBoxLayout. Index 0
    // puts the column above anything already there.
    static_cast<QVBoxLayout*>(this->layout())->insertWidget(0, column);
    // Both calls use the label, scroll area, button and error created above, so they come last.
    rebuildRows();
    updateAddState();
}

std::vector<std::string> WebhookPage::storedURLs() const {
    std::vector<std::string> urls;
    for (const auto& url : config().webhookUrls) urls.push_back(url.str());
    return urls;
}

// Replaces the whole stored list rather than one entry. The lambda holds `urls` by reference, so
// edit() has to run it before this method returns.
void WebhookPage::store() {
    std::vector<ConfigText> urls(list_.urls().begin(), list_.urls().end());
    edit([&urls](VirtualMachineConfig& c) { c.webhookUrls = urls; });
}

void WebhookPage::addTyped() {
    // Read again from the field, since text set by the program never reached list_ through
    // textEdited.
    list_.setNewURL(newURL_->text().toStdString());
    if (list_.add()) {
        // clear() does not emit textEdited, so the typing handler does not run here.
        newURL_->clear();
        store();
    }
    updateAddState();
}

void WebhookPage::refresh() {
    list_.setURLs(storedURLs());
    // With an equal count the rows are kept and updated in place, so a field being typed in keeps
    // its focus. A different count means the positions held by the handlers no longer fit: after
    // removing one of three URLs, the last row would still hold index 2 in a list of two.
    if (list_.urls().size() != fields_.size()) {
        rebuildRows();
    } else {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const QString text = QString::fromStdString(list_.urls()[i]);
            // setText() moves the cursor to the end, so it is skipped when the field already shows
            // the text, as it does after the user's own typing.
            if (fields_[i]->text() != text) fields_[i]->setText(text);
            fields_[i]->setToolTip(text);
            removes_[i]->setToolTip(tr("Remove ") + text);
        }
    }
    updateAddState();
}

void WebhookPage::rebuildRows() {
    // takeAt() hands over the item, which must be deleted here; the closing stretch is an item
    // without a widget. The widgets go later, as a rebuild may run inside a signal from one of
    // them. Once out of the layout they no longer count in its size.
    while (auto* item = rows_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    fields_.clear();
    removes_.clear();
    const auto& urls = list_.urls();
    for (std::size_t index = 0; index < urls.size(); ++index) {
        const QString text = QString::fromStdString(urls[index]);
        auto* row = new QWidget(rowsHolder_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(2, 6, 2, 6);
        line->setSpacing(8);
        auto* bolt = new QLabel(row);
        bolt->setFixedWidth(16);
        bolt->setPixmap(SymbolIcon::tinted(QStringLiteral("bolt"),
                                           palette().color(QPalette::PlaceholderText), 14)
                            .pixmap(14, 14));
        auto* field = new QLineEdit(text, row);
        field->setFont(monospacedBody());
        field->setFrame(false);
        field->setStyleSheet(QStringLiteral("background: transparent;"));
        field->setToolTip(text);
        // `index` is fixed when the row is built and stays right only until the number of URLs
        // changes.
        connect(field, &QLineEdit::textEdited, this, [this, index](const QString& typed) {
            list_.edit(index, typed.toStdString());
            store();
        });
        auto* remove = new IconButtonView(
            [this, index] {
                // One turn later: the button goes with its row.
                QMetaObject::invokeMethod(
                    this,
                    [this, index] {
                        // The queued call is bound to this page, so it is dropped if the page is
                        // destroyed first.
                        list_.remove(index);
                        store();
                    },
                    Qt::QueuedConnection);
            },
            QStringLiteral("trash"), 2, 16, QColor(0xd7, 0x00, 0x15), row);
        remove->setToolTip(tr("Remove ") + text);
        line->addWidget(bolt);
        line->addWidget(field, 1);
        line->addWidget(remove);
        rows_->addWidget(row);
        // Dividers go between rows, not after the last: three URLs give three rows and two
        // dividers, six layout items with the stretch.
        if (index + 1 < urls.size()) rows_->addWidget(makePageDivider(rowsHolder_));
        fields_.push_back(field);
        removes_.push_back(remove);
    }
    rows_->addStretch(1);
    // A widget added to the layout of a shown page is shown one turn later, and until then
    // counts for nothing in the layout's size: shown now, the rows are measured with the rest.
    for (int index = 0; index < rows_->count(); ++index) {
        // The stretch has no widget and is passed over.
        if (QWidget* widget = rows_->itemAt(index)->widget()) widget->show();
    }
    // Either the label or the scroll area shows, never both.
    empty_->setVisible(urls.empty());
    scroll_->setVisible(!urls.empty());
    // As high as the rows, up to the box's limit; more rows scroll.
    rowsHolder_->adjustSize();
    // Rows that need 90 pixels get 90; rows that need 250 get 160 and scroll.
    scroll_->setFixedHeight(std::min(kRowsMaximumHeight, rowsHolder_->sizeHint().height()));
}

// Reads list_, not the field, so typed text must be handed to setNewURL() before this is called.
void WebhookPage::updateAddState() {
    add_->setEnabled(list_.canAdd());
    error_->setVisible(list_.isInvalid());
}

// The vector is a copy, but its pointers hold only until the next rebuildRows().
std::vector<QLineEdit*> WebhookPage::rowFields() const { return fields_; }

// Gives null for a row past the end.
QAbstractButton* WebhookPage::removeButton(std::size_t row) const {
    return row < removes_.size() ? removes_[row] : nullptr;
}

}  // namespace brennix
