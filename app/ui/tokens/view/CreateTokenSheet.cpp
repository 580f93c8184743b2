/*
 * Builds the form for a new access token and keeps it in step with a CreateTokenModel. Edits flow
 * one way, from each widget's signal into the model's setters or fields. What the form shows flows
 * back: when the model emits changed, updateFromModel() rereads errors, section visibility,
 * permission ticks and the Create button's state, while paintScope redraws the two access level
 * rows. The constructor creates every widget before it connects updateFromModel() and first calls
 * it, because that method uses the widgets without null checks. Creating goes through
 * createToken(), which closes the sheet only when the model returns a token.
 */
#include "ui/tokens/view/CreateTokenSheet.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/components/model/Services.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/tokens/view/TokenStyle.h"

namespace brennix {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Gives local time in whole milliseconds; any finer part of the time point is cut off, so a round
// trip through toTimePoint() can lose less than a millisecond.
QDateTime toDateTime(TimePoint time) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

TimePoint toTimePoint(const QDateTime& time) {
    return TimePoint(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// A heading, with a required mark when asked.
QWidget* heading(const QString& title, bool required, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(tokenstyle::text(title, tokenstyle::subheadline(QFont::DemiBold), QColor(), row));
    if (required) {
        layout->addWidget(tokenstyle::text("*", tokenstyle::subheadline(QFont::DemiBold),
                                           tokenstyle::accent(parent), row));
    }
    layout->addStretch();
    return row;
}

// Starts empty and hidden, so a section takes no space for an error until showMessage() has one to
// show.
QLabel* errorLabel(QWidget* parent) {
    auto* label = tokenstyle::text(QString(), tokenstyle::caption(), tokenstyle::red(), parent);
    label->hide();
    return label;
}

// No message both clears the text and hides the label, so an old error can't reappear when the
// label is next shown.
void showMessage(QLabel* label, const std::optional<QString>& message) {
    label->setText(message.value_or(QString()));
    label->setVisible(message.has_value());
}

QFrame* box(QWidget* parent, const QString& name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    // The rule is tied to the object name, for example QFrame#machineList, because QLabel is
    // itself a QFrame: a plain QFrame rule would draw the border and background around labels
    // inside the box too. Each box therefore needs a name of its own.
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: palette(base); border: 1px solid "
                                        "palette(mid); border-radius: 8px; }")
                             .arg(name));
    return frame;
}

// One access level choice: the whole row is the button.
QPushButton* scopeRow(const QString& title, const QString& badgeText, const QString& description,
                      QWidget* parent, QLabel** icon, QLabel** titleLabel) {
    // Builds the row from labels laid out inside a push button. The icon label is returned without
    // a picture and the title in its normal weight; the caller keeps both pointers and paints them
    // by the current choice. Both out parameters are written unconditionally, so neither may be
    // null.
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    // Push buttons in a dialog are auto-default, so without this Enter in a text field could press
    // this row and change the access level.
    button->setAutoDefault(false);
    button->setStyleSheet("QPushButton { border: none; text-align: left; }");
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    *icon = new QLabel(button);
    row->addWidget(*icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* line = new QHBoxLayout;
    *titleLabel = tokenstyle::text(title, tokenstyle::subheadline(), QColor(), button);
    line->addWidget(*titleLabel);
    if (!badgeText.isEmpty()) {
        line->addWidget(tokenstyle::badge(badgeText, tokenstyle::secondary(parent), 0.15, 5, 1, 3,
                                          tokenstyle::caption2(), button));
    }
    line->addStretch();
    texts->addLayout(line);
    auto* detail = tokenstyle::text(description, tokenstyle::caption(), tokenstyle::secondary(parent), button);
    detail->setWordWrap(true);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    // The labels let mouse events through, so a press on the text or icon reaches the button
    // beneath. This has to run after the last child is added, since findChildren() sees only those
    // that exist by then.
    for (auto* child : button->findChildren<QWidget*>()) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // A push button's size hint comes from its own text and icon, which are empty here, and
    // ignores the layout inside it; without this minimum the row would be too low for its labels.
    button->setMinimumHeight(row->sizeHint().height());
    return button;
}

}  // namespace

CreateTokenSheet::CreateTokenSheet(CreateTokenModel::Dependencies dependencies,
                                   std::vector<std::string> machineNames,
                                   std::function<void(const ScopedToken&)> onCreated,
                                   QWidget* parent)
    : Sheet(parent),
      model_(new CreateTokenModel(std::move(dependencies), this)),
      onCreated_(std::move(onCreated)) {
    setObjectName("createTokenSheet");
    setWindowTitle("New Access Token");
    setFixedWidth(460);
    setMinimumHeight(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    header->addWidget(tokenstyle::text("New Access Token", tokenstyle::title2(), QColor(), this));
    header->addStretch();
    auto* close = new IconButtonView([this] { reject(); }, "xmark.circle.fill", 0, 18,
                                     tokenstyle::secondary(this), this);
    close->setObjectName("createTokenClose");
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(tokenstyle::divider(this));

    auto* scroll = tokenstyle::scrollArea(this);
    auto* form = new QWidget(scroll);
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(20);
    // Adds a section to the form and returns its layout, whose parent widget is the section
    // itself; hiding that parent hides the heading and content together.
    const auto section = [&](const QString& title, bool required) {
        auto* widget = new QWidget(form);
        auto* layout = new QVBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        if (!title.isEmpty()) layout->addWidget(heading(title, required, widget));
        sections->addWidget(widget);
        return layout;
    };

    // Label.
    auto* labelSection = section("Label", true);
    label_ = new QLineEdit(form);
    label_->setObjectName("tokenLabel");
    label_->setPlaceholderText("e.g. CI Runner, Monitoring Agent");
    connect(label_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_->setLabel(text);
        // The model may keep a different text from the one typed, and the field then takes the
        // model's version. setText() fires textChanged again, and the nested call stops as soon as
        // the field and the model agree.
        if (label_->text() != model_->label()) label_->setText(model_->label());
    });
    labelSection->addWidget(label_);
    labelError_ = errorLabel(form);
    labelSection->addWidget(labelError_);

    // Machines.
    auto* machinesSection = section("Virtual Machines", true);
    auto* allRow = new QHBoxLayout;
    allVMs_ = new QCheckBox(form);
    allVMs_->setObjectName("allVMs");
    // Ticked before the signal is connected, so the model is not told; its own starting value has
    // to match this tick.
    allVMs_->setChecked(true);
    allVMs_->setIcon(SymbolIcon::tinted("star.fill", tokenstyle::yellow(), 12));
    allVMs_->setText("All VMs (current and future)");
    connect(allVMs_, &QCheckBox::toggled, this, [this](bool on) { model_->setAllVMs(on); });
    allRow->addWidget(allVMs_);
    machinesSection->addLayout(allRow);
    auto* list = box(form, "machineList");
    machineList_ = list;
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    for (std::size_t i = 0; i < machineNames.size(); ++i) {
        // The copy is captured by the handler below, which outlives the constructor's parameter.
        // Names also key machines_, so of two equal names only the later box can be found by
        // machineBox().
        const std::string name = machineNames[i];
        auto* check = new QCheckBox(QString::fromStdString(name), list);
        check->setFont(tokenstyle::subheadline());
        check->setContentsMargins(8, 4, 8, 4);
        check->setStyleSheet("QCheckBox { padding: 4px 8px; }");
        connect(check, &QCheckBox::toggled, this,
                [this, name](bool on) { model_->setMachineSelected(name, on); });
        machines_[name] = check;
        listColumn->addWidget(check);
        // Dividers go between rows only: with a, b and c they follow a and b. With no machines the
        // loop never runs, so back() is not called on an empty vector.
        if (name != machineNames.back()) listColumn->addWidget(tokenstyle::divider(list));
    }
    machinesSection->addWidget(list);
    vmError_ = errorLabel(form);
    machinesSection->addWidget(vmError_);

    // Access level.
    auto* accessSection = section("Access Level", true);
    auto* access = box(form, "accessLevel");
    auto* accessColumn = new QVBoxLayout(access);
    accessColumn->setContentsMargins(0, 0, 0, 0);
    accessColumn->setSpacing(0);
    QLabel* operatorIcon = nullptr;
    QLabel* operatorTitle = nullptr;
    QLabel* adminIcon = nullptr;
    QLabel* adminTitle = nullptr;
    operatorRow_ = scopeRow("Operator", "Default",
                            QString::fromStdString(tokentexts::scopeDescription(ScopedToken::Scope::operator_)),
                            access, &operatorIcon, &operatorTitle);
    operatorRow_->setObjectName("scopeOperator");
    adminRow_ = scopeRow("Admin", QString(),
                         QString::fromStdString(tokentexts::scopeDescription(ScopedToken::Scope::admin)),
                         access, &adminIcon, &adminTitle);
    adminRow_->setObjectName("scopeAdmin");
    accessColumn->addWidget(operatorRow_);
    accessColumn->addWidget(tokenstyle::divider(access));
    accessColumn->addWidget(adminRow_);
    // A click only sets the scope in the model; the rows are repainted when the model emits
    // changed.
    connect(operatorRow_, &QPushButton::clicked, this,
            [this] { model_->setScope(ScopedToken::Scope::operator_); });
    connect(adminRow_, &QPushButton::clicked, this,
            [this] { model_->setScope(ScopedToken::Scope::admin); });
    accessSection->addWidget(access);
    // Holds the label pointers by value, as the locals end with the constructor while the labels
    // live on in their rows. Any scope other than admin marks the operator row.
    const auto paintScope = [this, operatorIcon, operatorTitle, adminIcon, adminTitle] {
        const bool admin = model_->scope() == ScopedToken::Scope::admin;
        const auto mark = [this](QLabel* icon, QLabel* title, bool current) {
            icon->setPixmap(
                (current ? SymbolIcon::tinted("checkmark.circle.fill", tokenstyle::accent(this), 16)
                         : SymbolIcon::tinted("circle", tokenstyle::secondary(this), 16))
                    .pixmap(16, 16));
            title->setFont(tokenstyle::subheadline(current ? QFont::DemiBold : QFont::Normal));
        };
        mark(operatorIcon, operatorTitle, !admin);
        mark(adminIcon, adminTitle, admin);
    };
    connect(model_, &CreateTokenModel::changed, this, paintScope);
    paintScope();

    // Extended permissions.
    auto* extendedLayout = section("Extended Permissions", false);
    extendedSection_ = extendedLayout->parentWidget();
    extendedLayout->setSpacing(10);
    extendedLayout->addWidget(tokenstyle::text("Grant this token access to additional management areas:",
                                               tokenstyle::caption(), tokenstyle::secondary(this), form));
    const auto boxes = tokenstyle::addExtendedPermissionRows(extendedLayout, form, "extended");
    // The index ties three places together: 0 is templates, 1 networks and 2 images, here, in the
    // flags of updateFromModel() and in the order of the rows returned above.
    for (int i = 0; i < 3; ++i) {
        extended_[i] = boxes[i];
        connect(extended_[i], &QCheckBox::toggled, this, [this, i](bool on) {
            (i == 0 ? model_->extTemplates : i == 1 ? model_->extNetworks : model_->extImages) = on;
        });
    }

    resetNote_ = tokenstyle::text("Extended permissions were reset", tokenstyle::caption(),
                                  tokenstyle::secondary(this), form);
    resetNote_->setObjectName("resetNote");
    // Placed beside the extended section rather than inside it, so the note can show while that
    // section is hidden.
    sections->addWidget(resetNote_);

    // Expiry.
    auto* expirySection = section("Expiry", false);
    neverExpires_ = new QCheckBox("Never expires", form);
    neverExpires_->setObjectName("neverExpires");
    // Must stay before the connection: the handler runs updateFromModel(), which uses date_ and
    // create_, and both are still null at this point.
    neverExpires_->setChecked(true);
    connect(neverExpires_, &QCheckBox::toggled, this, [this](bool on) {
        model_->neverExpires = on;
        // neverExpires is a plain field, so writing it emits no signal; the date picker is shown
        // or hidden through this direct call.
        updateFromModel();
    });
    expirySection->addWidget(neverExpires_);
    date_ = new QDateEdit(form);
    date_->setObjectName("expiresOn");
    date_->setAccessibleName("Expires on");
    date_->setCalendarPopup(true);
    date_->setMinimumDate(QDate::currentDate());
    date_->setDate(toDateTime(model_->expiresAt).date());
    connect(date_, &QDateEdit::dateChanged, this, [this](const QDate& date) {
        // Replaces only the day and keeps the local time of day: an expiry on the 10th at 14:30
        // becomes the 12th at 14:30 when the 12th is picked.
        QDateTime moment = toDateTime(model_->expiresAt);
        moment.setDate(date);
        model_->expiresAt = toTimePoint(moment);
    });
    expirySection->addWidget(date_, 0, Qt::AlignLeft);
    sections->addStretch();

    scroll->setWidget(form);
    column->addWidget(scroll, 1);
    column->addWidget(tokenstyle::divider(this));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 20, 20, 20);
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("createTokenCancel");
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_);
    buttons->addStretch();
    create_ = new QPushButton(SymbolIcon::icon("plus.circle.fill"), "Create Token", this);
    create_->setObjectName("createTokenCreate");
    create_->setAutoDefault(false);
    connect(create_, &QPushButton::clicked, this, &CreateTokenSheet::createToken);
    buttons->addWidget(create_);
    column->addLayout(buttons);

    connect(model_, &CreateTokenModel::changed, this, &CreateTokenSheet::updateFromModel);
    updateFromModel();
    resize(460, 640);
}

// Returns null for a name that is not in the list.
QCheckBox* CreateTokenSheet::machineBox(const std::string& name) const {
    auto found = machines_.find(name);
    return found == machines_.end() ? nullptr : found->second;
}

QPushButton* CreateTokenSheet::scopeButton(ScopedToken::Scope scope) const {
    return scope == ScopedToken::Scope::admin ? adminRow_ : operatorRow_;
}

void CreateTokenSheet::createToken() {
    if (auto token = model_->createToken()) {
        // The callback runs before accept(), so the owner has the token before finished is
        // emitted. It receives a reference to a local, so an owner that keeps the token must copy
        // it.
        if (onCreated_) onCreated_(*token);
        accept();
    }
}

void CreateTokenSheet::updateFromModel() {
    showMessage(labelError_, model_->labelError());
    showMessage(vmError_, model_->vmError());
    // Hiding the list leaves its ticks alone, so the earlier selection is there again when it
    // reappears.
    machineList_->setVisible(!model_->allVMs());
    extendedSection_->setVisible(model_->showsExtendedPermissions());
    const bool flags[] = {model_->extTemplates, model_->extNetworks, model_->extImages};
    for (int i = 0; i < 3; ++i) {
        // Carries changes the model made itself into the boxes. If a ticked templates box meets a
        // false flag, it is unticked and its handler writes false back, which changes nothing, so
        // the update doesn't loop.
        if (extended_[i]->isChecked() != flags[i]) extended_[i]->setChecked(flags[i]);
    }
    resetNote_->setVisible(model_->extPermsResetNote());
    date_->setVisible(!model_->neverExpires);
    create_->setEnabled(model_->canCreate());
}

}  // namespace brennix
