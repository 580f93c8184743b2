/*
 * Builds the first-run walkthrough and keeps it in step with an OnboardingModel, which holds the
 * current step and the chosen folder. Buttons on the pages call the model; its changed signal runs
 * showStep, which recolours the dots and builds the page for the step with buildPage, sliding it
 * in when the sheet is visible. Pages are made afresh on entry and read the model and the settings
 * while being built. Switches write through SettingBinding, and a SettingsReactions limited to a
 * few keys acts on them. Finishing goes through the model, whose callback closes the sheet and
 * then runs the caller's completion.
 */
#include "ui/settings/view/OnboardingSheet.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/AppAppearance.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/MiddleElidedLabel.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SettingBinding.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/permissions/model/PermissionProbe.h"
#include "ui/permissions/view/PermissionsView.h"
#include "ui/settings/model/OnboardingModel.h"

namespace brennix {

namespace {

// Height of the strip at the bottom that belongs to the dots. The page area takes the rest: 480 -
// 40 = 440 pixels, so a taller strip shortens the pages.
constexpr int kDotsHeight = 40;

// Built on first use as a function static, so it does not depend on the order in which globals are
// initialised. Before setDefaultParts has run it holds empty hooks and no probe, which the
// constructor accepts.
OnboardingSheet::Parts& sharedParts() {
    static OnboardingSheet::Parts parts;
    return parts;
}

// A symbol the set lacks is drawn as its nearest simpler one ("folder.fill.badge.plus" as
// "folder.fill").
QString drawnSymbol(const QString& name) {
    // Read once and kept for the life of the process. The loop below cuts the name at its last dot
    // until it is known: "folder.fill.badge.plus" becomes "folder.fill.badge", then "folder.fill".
    // A name without a dot, such as "usb", is not shortened.
    static const QStringList known = SymbolIcon::knownNames();
    QString candidate = name;
    while (!known.contains(candidate) && candidate.contains('.')) {
        candidate = candidate.left(candidate.lastIndexOf('.'));
    }
    // When even the first part is unknown, the full name goes back unchanged rather than the
    // shortened remainder.
    return known.contains(candidate) ? candidate : name;
}

// A symbol in `tone`, moved where needed to stand apart from the window in the palette shown.
QLabel* pageSymbol(const QString& name, const QColor& tone, int size) {
    // The label has no parent yet; the layout it is added to hands it to the page. This holds for
    // the widgets the helpers below make as well, so a result that is never put in a layout has no
    // owner.
    auto* label = new QLabel;
    showTintedSymbol(*label, drawnSymbol(name), tone, size);
    label->setFixedSize(size, size);
    return label;
}

// A symbol in the accent colour, which follows the appearance (it can change on these pages).
QLabel* accentSymbol(const QString& name, int size) {
    auto* label = new QLabel;
    showTintedSymbol(*label, drawnSymbol(name), QPalette::Highlight, size);
    label->setFixedSize(size, size);
    return label;
}

// Sizes the text relative to the label's own default font, so it follows the font size of the
// desktop: at 10 points a scale of 1.9 gives 19. The default font has to be set in points, since
// pointSizeF is -1 for a font set in pixels.
QLabel* scaledLabel(const QString& text, double scale, bool bold) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

// Word wrap is on, so the height depends on the width the layout gives. The colour comes from a
// palette role and not from a fixed value, which lets it follow a change between light and dark.
QLabel* secondaryLabel(const QString& text, double scale) {
    auto* label = scaledLabel(text, scale, false);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Auto-default is switched off for both kinds because a dialog otherwise makes a push button the
// default one as soon as it gets the keyboard focus. A style sheet replaces the native look of the
// prominent kind, so its disabled look has to be spelled out too; the folder page shows it until a
// folder can be confirmed.
QPushButton* largeButton(const QString& text, bool prominent) {
    auto* button = new QPushButton(text);
    button->setMinimumHeight(30);
    button->setMinimumWidth(110);
    button->setDefault(prominent);
    button->setAutoDefault(false);
    if (prominent) {
        button->setStyleSheet(
            "QPushButton { background: palette(highlight); color: palette(highlighted-text); "
            "border: 1px solid palette(highlight); border-radius: 5px; padding: 4px 14px; }"
            "QPushButton:disabled { background: palette(mid); border-color: palette(mid); }");
    }
    return button;
}

// The icon on top, the title and the subtitle: the head of every page but the first.
QVBoxLayout* pageColumn(QWidget* page, const QString& symbol, const QString& title,
                        const QString& subtitle, int symbolSize = 56,
                        const QColor& symbolColor = QColor()) {
    // The layout is installed on the page, and callers append their content to the returned
    // column. An invalid symbolColor, the default, selects the accent colour; the finish page
    // passes a green and the size 64 instead.
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 36, 0, 16);
    column->setSpacing(20);
    column->addWidget(symbolColor.isValid() ? pageSymbol(symbol, symbolColor, symbolSize)
                                            : accentSymbol(symbol, symbolSize),
                      0, Qt::AlignHCenter);
    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    auto* titleLabel = scaledLabel(title, 1.9, true);
    titleLabel->setAlignment(Qt::AlignHCenter);
    header->addWidget(titleLabel);
    auto* subtitleLabel = secondaryLabel(subtitle, 1.0);
    subtitleLabel->setAlignment(Qt::AlignHCenter);
    subtitleLabel->setContentsMargins(40, 0, 40, 0);
    header->addWidget(subtitleLabel);
    column->addLayout(header);
    return column;
}

// "← Back" and "Continue →" at the bottom of a page.
QHBoxLayout* navigationBar(QVBoxLayout* column, QPushButton* back, QPushButton* next) {
    // The stretch takes the spare height and so pushes the bar to the bottom, which means that a
    // page's content must be in the column before this call. The bar is centred by a stretch at
    // both ends. `next` may be null: the finish page passes none and inserts two buttons of its
    // own into the returned bar.
    column->addStretch();
    auto* bar = new QHBoxLayout;
    bar->setSpacing(12);
    bar->addStretch();
    bar->addWidget(back);
    if (next != nullptr) bar->addWidget(next);
    bar->addStretch();
    column->addLayout(bar);
    return bar;
}

// A symbol with a bold title above a wrapping description; `control` at the end of the row.
QWidget* settingRow(const QString& symbol, const QString& title, const QString& description,
                    QWidget* control) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 6, 0, 6);
    line->setSpacing(12);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    head->addWidget(accentSymbol(symbol, 14));
    head->addWidget(scaledLabel(title, 1.0, true));
    head->addStretch();
    text->addLayout(head);
    // The description lines up with the title, past the symbol.
    auto* detail = secondaryLabel(description, 0.85);
    // The indent equals the 14 pixels of the symbol plus the 6 of spacing in the title line;
    // changing one of these means changing this margin.
    detail->setContentsMargins(20, 0, 0, 0);
    text->addWidget(detail);
    // Stretch 1 gives the text the spare width, which pushes the control to the right end and
    // lines up the controls of stacked rows.
    line->addLayout(text, 1);
    line->addWidget(control, 0, Qt::AlignVCenter);
    return row;
}

// The object name is the key's own name, so a switch can be looked up by its setting. The length
// is passed along, so the conversion does not rely on a terminating zero.
QCheckBox* settingSwitch(SettingsKeys& settings, const SettingKey<bool>& key) {
    auto* box = new QCheckBox;
    box->setObjectName(QString::fromUtf8(key.name.data(), int(key.name.size())));
    SettingBinding::bind(settings, key, box);
    return box;
}

// Rows with a line between two of them, 40 points in from both sides.
QWidget* rowStack(const std::vector<QWidget*>& rows) {
    auto* stack = new QWidget;
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(40, 0, 40, 0);
    column->setSpacing(0);
    // Skips the line before the first row, so four rows get three lines and a single row gets
    // none.
    bool first = true;
    for (auto* row : rows) {
        if (!first) {
            auto* line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            column->addWidget(line);
        }
        first = false;
        column->addWidget(row);
    }
    return stack;
}

}  // namespace

// Replaces the shared value as a whole. A sheet takes its parts by value in the constructor, so
// one that is already open keeps those it got, while a reference from defaultParts shows the new
// ones.
void OnboardingSheet::setDefaultParts(Parts parts) { sharedParts() = std::move(parts); }

const OnboardingSheet::Parts& OnboardingSheet::defaultParts() { return sharedParts(); }

// The order matters: the probe must exist before the reactions get it, the model before showStep
// reads its step, and the page area and the dots before the first showStep at the end fills them.
OnboardingSheet::OnboardingSheet(UiContext& context, Parts parts, std::function<void()> onComplete,
                                 QWidget* parent)
    : Sheet(parent), context_(context), parts_(std::move(parts)) {
    setObjectName("onboardingSheet");
    setFixedSize(kWidth, kHeight);
    // Without a probe from the caller the sheet makes one and owns it through ownProbe_. From here
    // on parts_.probe is not null, which buildPermissions relies on when it dereferences it. A
    // probe that was passed in stays the caller's and has to outlive the sheet.
    if (parts_.probe == nullptr) {
        ownProbe_ = std::make_unique<HostPermissionProbe>();
        parts_.probe = ownProbe_.get();
    }
    // The walkthrough's own switches take effect at once; the tray item is left to the next
    // start, so no tray hook is passed on.
    parts_.hooks.setStatusItem = nullptr;
    // No page here has a switch for search indexing and its key is not followed below, so the hook
    // is dropped as well.
    parts_.hooks.setSearchIndex = nullptr;
    reactions_ = new SettingsReactions(context_.settings, context_.services, context_.server,
                                       parts_.probe, context_.features, parts_.hooks, this);
    // The switches for the tray icon, notifications and logs are absent from this list, so for
    // them the sheet stores the value and starts no reaction. A new switch that should act while
    // the sheet is open needs its key here.
    reactions_->followOnly({SettingsKeys::launchAtLogin.name, SettingsKeys::groups.name,
                            SettingsKeys::favorites.name, SettingsKeys::tagColors.name,
                            SettingsKeys::cliServer.name,
                            SettingsKeys::usbPassthroughEnabled.name});

    // The callback is held by the model and checks the sheet before touching it. finishing_ is set
    // before done(), so a reject() that arrives while the sheet closes does not start a second
    // finish. The completion stands outside the check and runs even when the sheet is gone.
    QPointer<OnboardingSheet> self(this);
    model_ = new OnboardingModel(context_.settings, context_.manager, context_.services,
                                 context_.server, [self, onComplete = std::move(onComplete)] {
                                     if (self) {
                                         self->finishing_ = true;
                                         self->done(QDialog::Accepted);
                                     }
                                     if (onComplete) onComplete();
                                 },
                                 this);
    // One signal covers both a new step and a change within a step; showStep tells them apart by
    // comparing with shownStep_.
    connect(model_, &OnboardingModel::changed, this, &OnboardingSheet::showStep);

    pageArea_ = new QWidget(this);
    pageArea_->setObjectName("onboardingPages");
    pageArea_->setGeometry(0, 0, kWidth, kHeight - kDotsHeight);

    dots_ = new QWidget(this);
    dots_->setObjectName("onboardingDots");
    dots_->setGeometry(0, kHeight - kDotsHeight, kWidth, kDotsHeight);
    auto* dotRow = new QHBoxLayout(dots_);
    dotRow->setContentsMargins(0, 0, 0, 24);
    dotRow->setSpacing(8);
    dotRow->addStretch();
    // Makes one label for each step, in step order. showStep counts through the labels in the same
    // order, so no other QLabel may be added to dots_.
    for (int step = OnboardingModel::kFirstStep; step <= OnboardingModel::kLastStep; ++step) {
        auto* dot = new QLabel;
        dot->setFixedSize(8, 8);
        dotRow->addWidget(dot);
    }
    dotRow->addStretch();
    // No page exists yet and the sheet is hidden, so this first page appears without a slide.
    showStep();
}

// Defined here because the header only forward-declares PermissionProbe, and the unique_ptr needs
// the complete type to delete it.
OnboardingSheet::~OnboardingSheet() = default;

// Compares the whole text, arrow or ellipsis included, so "Continue" alone finds nothing. The
// search goes down through nested widgets but stays within page_; while a slide runs, the buttons
// of the leaving page are not found.
QPushButton* OnboardingSheet::pageButton(const QString& text) const {
    if (!page_) return nullptr;
    for (auto* button : page_->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// The base reject() is deliberately not called. The model's finish leads to the constructor's
// callback, which ends the sheet with Accepted, so leaving early and using the last button share
// one path.
void OnboardingSheet::reject() {
    // The finish closes the sheet (accepted) and runs the completion once.
    if (!finishing_) model_->finish();
}

// Runs at every show and not in the constructor. If the model reports a change in response,
// showStep rebuilds the folder page when that is the page on view.
void OnboardingSheet::showEvent(QShowEvent* event) {
    Sheet::showEvent(event);
    model_->takeCurrentFolder();
}

// Handles three cases: the same step again, a new page put in place at once, and a new page that
// slides in. page_ and shownStep_ have to change together, because the next call decides by both
// which case it is.
void OnboardingSheet::showStep() {
    const int step = model_->step();
    // The dots follow the step.
    int index = OnboardingModel::kFirstStep;
    for (auto* dot : dots_->findChildren<QLabel*>()) {
        const bool current = index == step;
        // The function is kept and computes the style from a palette, so it captures `current` by
        // value and outlives this loop round. The colour is written with its alpha, which the
        // plain name() would drop, and a radius of 4 turns the 8 pixel square into a circle.
        setPaletteStyleSheet(*dot, [current](const QPalette& palette) {
            QColor color = palette.color(current ? QPalette::Highlight : QPalette::PlaceholderText);
            if (!current) color.setAlphaF(0.3f);
            return QString("background: %1; border-radius: 4px;").arg(color.name(QColor::HexArgb));
        });
        ++index;
    }

    if (step == shownStep_ && page_) {
        // Same page: only the folder page shows state that changes in place.
        if (step != OnboardingModel::kFolderStep) return;
        // Deleted later and not at once: the change may come from a click on this page's own
        // folder button, which is still delivering its signal. The new page is opaque and lies on
        // top, so the old one does not show until it goes.
        page_->deleteLater();
        page_ = buildPage(step);
        page_->setParent(pageArea_);
        page_->setGeometry(pageArea_->rect());
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        page_->show();
        return;
    }

    // A slide needs a page to leave and a sheet on screen; otherwise the pages are swapped
    // directly.
    const bool animate = page_ && isVisible();
    const int width = pageArea_->width();
    const int direction = model_->goingForward() ? 1 : -1;
    // Keeps hold of the leaving page, since page_ is overwritten on the next line. Being a
    // QPointer, it turns null if that page is deleted in the meantime.
    QPointer<QWidget> old = page_;
    page_ = buildPage(step);
    page_->setParent(pageArea_);
    page_->setGeometry(pageArea_->rect());
    shownStep_ = step;
    if (!animate) {
        if (old) old->deleteLater();
        page_->show();
        return;
    }
    // The new page comes in from the side the walkthrough moves to; the old one leaves by the
    // other side.
    page_->move(direction * width, 0);
    page_->show();
    auto* slide = new QParallelAnimationGroup(this);
    // No start value is set, so the animation begins at the position the page has when it starts.
    // The move above must therefore come before start(). With a width of 500, going on starts the
    // new page at x = 500 and sends the old one to -500; going back swaps the signs.
    auto* in = new QPropertyAnimation(page_.data(), "pos");
    in->setDuration(kSlideMs);
    in->setEasingCurve(QEasingCurve::InOutQuad);
    in->setEndValue(QPoint(0, 0));
    slide->addAnimation(in);
    if (old) {
        auto* out = new QPropertyAnimation(old.data(), "pos");
        out->setDuration(kSlideMs);
        out->setEasingCurve(QEasingCurve::InOutQuad);
        out->setEndValue(QPoint(-direction * width, 0));
        slide->addAnimation(out);
        // The old page has to stay alive until the slide ends because it is still being moved. The
        // group deletes itself when it stops, together with the animations in it.
        connect(slide, &QAbstractAnimation::finished, old.data(), &QObject::deleteLater);
    }
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

// For pages whose buttons merely change the step. The welcome, folder and finish pages wire up
// their own, because a button there is missing or does something else.
void OnboardingSheet::addNavigation(QVBoxLayout* column, int backStep, int nextStep) {
    auto* back = largeButton("\u2190 Back", false);
    connect(back, &QPushButton::clicked, model_, [this, backStep] { model_->goToStep(backStep); });
    auto* next = largeButton("Continue \u2192", true);
    connect(next, &QPushButton::clicked, model_, [this, nextStep] { model_->goToStep(nextStep); });
    navigationBar(column, back, next);
}

// Returns a page without a parent; showStep gives it one. The case numbers are the same steps that
// the navigation calls name, so inserting a page means renumbering here, in those calls and in the
// model's range. A number without a case gets the finish page.
QWidget* OnboardingSheet::buildPage(int step) {
    QWidget* page = nullptr;
    switch (step) {
    case 1: page = buildWelcome(); break;
    case 2: page = buildFolder(); break;
    case 3: page = buildQuickSetup(); break;
    case 4: page = buildPermissions(); break;
    case 5: page = buildWorkspace(); break;
    case 6: page = buildTools(); break;
    case 7: page = buildDashboard(); break;
    default: page = buildFinish(); break;
    }
    page->setObjectName(QString("onboardingPage%1").arg(step));
    // Child widgets are transparent by default; a filled background keeps a page from showing
    // through the one above it while both exist.
    page->setAutoFillBackground(true);
    return page;
}

QWidget* OnboardingSheet::buildWelcome() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 20, 0, 16);
    column->setSpacing(12);
    auto* icon = new QLabel;
    icon->setObjectName("appIcon");
    // The icon may deliver a smaller picture than the 80 by 80 asked for; the scaled contents then
    // fill the label, and the page keeps its layout either way.
    icon->setPixmap(QApplication::windowIcon().pixmap(80, 80));
    icon->setFixedSize(80, 80);
    icon->setScaledContents(true);
    column->addWidget(icon, 0, Qt::AlignHCenter);

    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    auto* title = scaledLabel("Welcome to Brennix", 1.9, true);
    title->setAlignment(Qt::AlignHCenter);
    header->addWidget(title);
    auto* subtitle = secondaryLabel(
        "Create, manage and run Linux virtual machines from one place.", 1.0);
    subtitle->setAlignment(Qt::AlignHCenter);
    subtitle->setContentsMargins(40, 0, 40, 0);
    header->addWidget(subtitle);
    column->addLayout(header);

    struct Feature {
        const char* symbol;
        QColor color;
        const char* title;
        const char* description;
    };
    const Feature features[] = {
        {"square.grid.2x2.fill", QColor(175, 82, 222), "One-Stop Control Center",
         "Manage all your Linux VMs from a single window"},
        {"globe", QColor(48, 176, 199), "Web Dashboard",
         "Control your VMs from any browser on the web"},
        {"arrow.clockwise.circle", QColor(0, 122, 255), "Snapshots & Templates",
         "Save VM states and create reusable templates"},
        {"clock.arrow.2.circlepath", QColor(255, 149, 0), "Scheduling & Auto-Start",
         "Automatically start and stop VMs on a schedule"},
        {"chart.bar.fill", QColor(52, 199, 89), "Dashboard & History",
         "Track uptime and session history for all your VMs"},
    };
    auto* list = new QVBoxLayout;
    list->setContentsMargins(48, 0, 48, 0);
    list->setSpacing(10);
    for (const auto& feature : features) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        auto* symbol = pageSymbol(feature.symbol, feature.color, 22);
        auto* symbolBox = new QWidget;
        // A fixed box wider than the 22 pixel symbol makes the texts line up whatever the shape of
        // the symbol: they start at 48 + 28 + 14 = 90 pixels from the left.
        symbolBox->setFixedWidth(28);
        auto* symbolLayout = new QVBoxLayout(symbolBox);
        symbolLayout->setContentsMargins(0, 0, 0, 0);
        symbolLayout->addWidget(symbol, 0, Qt::AlignHCenter | Qt::AlignTop);
        row->addWidget(symbolBox, 0, Qt::AlignTop);
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        text->addWidget(scaledLabel(feature.title, 1.0, true));
        text->addWidget(secondaryLabel(feature.description, 0.85));
        row->addLayout(text, 1);
        list->addLayout(row);
    }
    column->addLayout(list);
    column->addStretch();
    auto* start = largeButton("Get Started \u2192", true);
    connect(start, &QPushButton::clicked, model_, [this] { model_->goToStep(2); });
    column->addWidget(start, 0, Qt::AlignHCenter);
    return page;
}

// The page is a snapshot of the model. The button text, the path row and the state of Continue are
// fixed while it is built, and showStep replaces the whole page when the model changes. `folder`
// refers into the model and is used only during the build.
QWidget* OnboardingSheet::buildFolder() {
    auto* page = new QWidget;
    auto* column = pageColumn(page, "folder.fill.badge.plus", "Choose a Storage Folder",
                              "Brennix stores your Virtual Machines in a folder on this computer.");
    const auto& folder = model_->selectedFolder();
    auto* block = new QVBoxLayout;
    block->setSpacing(12);
    auto* choose = largeButton(folder ? "Change Folder\u2026" : "Choose Folder\u2026", false);
    choose->setIcon(SymbolIcon::icon("folder"));
    connect(choose, &QPushButton::clicked, model_, [this] { model_->chooseFolder(); });
    block->addWidget(choose, 0, Qt::AlignHCenter);
    if (folder) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(40, 0, 40, 0);
        row->setSpacing(6);
        row->addStretch();
        row->addWidget(pageSymbol("checkmark.circle.fill", QColor(52, 199, 89), 14));
        auto* path = new MiddleElidedLabel;
        path->setFullText(QString::fromStdString(folder->string()));
        path->setObjectName("selectedFolder");
        QFont font = path->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        path->setFont(font);
        row->addWidget(path, 1);
        row->addStretch();
        block->addLayout(row);
    }
    column->addLayout(block);
    auto* back = largeButton("\u2190 Back", false);
    connect(back, &QPushButton::clicked, model_, [this] { model_->goToStep(1); });
    auto* next = largeButton("Continue \u2192", true);
    next->setEnabled(model_->canContinueFromFolder());
    // Goes through confirmFolder and not straight to step 3, so the model can act on the choice
    // before the step changes.
    connect(next, &QPushButton::clicked, model_, [this] { model_->confirmFolder(); });
    navigationBar(column, back, next);
    return page;
}

QWidget* OnboardingSheet::buildQuickSetup() {
    auto* page = new QWidget;
    auto* column = pageColumn(
        page, "gearshape.fill", "Quick Setup",
        "Adjust a few settings now \u2014 you can change these any time in Settings.");
    auto* appearance = new QWidget;
    appearance->setObjectName("appearance");
    appearance->setFixedWidth(165);
    auto* segments = new QHBoxLayout(appearance);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    auto* choices = new QButtonGroup(appearance);
    choices->setExclusive(true);
    int index = 0;
    for (const auto& entry : EnumTexts<AppAppearance>::kCases) {
        auto* button = new QPushButton(QString::fromUtf8(entry.text.data(), int(entry.text.size())));
        button->setCheckable(true);
        // The three segments share the control's width equally.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // The button's id is its position in kCases, and appearanceChosen casts that id back to
        // AppAppearance. The entries must therefore stand in the order of the enum's values,
        // starting at 0. Each button gets 165 / 3 = 55 pixels.
        choices->addButton(button, index++);
        segments->addWidget(button, 1);
    }
    appearance->setStyleSheet(
        "QPushButton:checked { background: palette(highlight); color: palette(highlighted-text); "
        "border: 1px solid palette(highlight); }");
    // Marks the stored choice, or none if the stored value has no button. Setting the mark from
    // code does not emit idClicked, so showing the page stores nothing.
    if (auto* button = choices->button(int(context_.settings.store().appearance()))) {
        button->setChecked(true);
    }
    connect(choices, &QButtonGroup::idClicked, this, &OnboardingSheet::appearanceChosen);
    auto& settings = context_.settings;
    column->addWidget(rowStack({
        settingRow("sun.max.fill", "Appearance", "Choose Light, Dark, or follow your system theme.",
                   appearance),
        settingRow("arrow.up.left.and.down.right.and.arrow.up.right.and.down.left",
                   "Launch at Login",
                   "Start Brennix automatically so scheduled VMs never miss their trigger.",
                   settingSwitch(settings, SettingsKeys::launchAtLogin)),
        settingRow("menubar.rectangle", "Tray Icon",
                   "Control your VMs from the tray icon without opening the main window.",
                   settingSwitch(settings, SettingsKeys::menuBarIcon)),
        settingRow("bell.fill", "Notifications",
                   "Get notified when a VM starts, stops, or encounters an error.",
                   settingSwitch(settings, SettingsKeys::notifications)),
    }));
    addNavigation(column, 2, 4);
    return page;
}

void OnboardingSheet::appearanceChosen(int index) {
    chooseAppearance(context_.settings, AppAppearance(index));
}

QWidget* OnboardingSheet::buildPermissions() {
    auto* page = new QWidget;
    auto* column = pageColumn(
        page, "lock.shield.fill", "App Permissions",
        "Linux asks for no permissions. What your VMs can use here:");
    // The panel works with the probe settled in the constructor, the same one the reactions use.
    auto* panel = new PermissionsView(context_.settings, *parts_.probe);
    auto* holder = new QHBoxLayout;
    holder->setContentsMargins(40, 0, 40, 0);
    holder->addWidget(panel);
    column->addLayout(holder);
    addNavigation(column, 3, 5);
    return page;
}

QWidget* OnboardingSheet::buildWorkspace() {
    auto* page = new QWidget;
    auto* column = pageColumn(page, "rectangle.3.group.fill", "Organise Your Workspace",
                              "Choose how your VMs are displayed in the Control Center.");
    auto& settings = context_.settings;
    column->addWidget(rowStack({
        settingRow("folder.fill", "Groups",
                   "Organise VMs into named sections in the Control Center.",
                   settingSwitch(settings, SettingsKeys::groups)),
        settingRow("star.fill", "Favorites", "Pin your most-used VMs to the top of the list.",
                   settingSwitch(settings, SettingsKeys::favorites)),
        settingRow("paintpalette.fill", "Tag Colors",
                   "Color-code your VMs for quick visual identification.",
                   settingSwitch(settings, SettingsKeys::tagColors)),
    }));
    addNavigation(column, 4, 6);
    return page;
}

QWidget* OnboardingSheet::buildTools() {
    auto* page = new QWidget;
    auto* column = pageColumn(page, "wrench.and.screwdriver.fill", "Tools",
                              "Configure built-in tools that extend Brennix's capabilities.");
    auto& settings = context_.settings;
    std::vector<QWidget*> rows = {
        settingRow("doc.text.fill", "Logging",
                   "Record VM activity to a log file. Use the Log Viewer to inspect logs at any "
                   "time.",
                   settingSwitch(settings, SettingsKeys::logs)),
        settingRow("terminal.fill", "CLI Server",
                   "Control your VMs from the terminal using the zelk CLI tool, or from any "
                   "browser using the web dashboard.",
                   settingSwitch(settings, SettingsKeys::cliServer)),
    };
    // The row is appended only where the feature exists, so the page has two rows or three;
    // rowStack places the separating lines accordingly.
    if (context_.features.usbPassthrough) {
        rows.push_back(
            settingRow("usb", "USB Passthrough",
                       "Attach USB devices of this computer directly to running virtual machines.",
                       settingSwitch(settings, SettingsKeys::usbPassthroughEnabled)));
    }
    column->addWidget(rowStack(rows));
    addNavigation(column, 5, 7);
    return page;
}

QWidget* OnboardingSheet::buildDashboard() {
    auto* page = new QWidget;
    auto* column = pageColumn(page, "globe", "Web Dashboard",
                              "Access and control your VMs from any browser on the web.");
    auto* body = new QVBoxLayout;
    body->setSpacing(8);
    // Read while the page is built. Since entering a step builds its page anew, going back to
    // switch the server and returning asks the model for the address again.
    auto* address = new QLabel(QString::fromStdString(model_->dashboardAddress()));
    address->setObjectName("dashboardAddress");
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    address->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setPaletteStyleSheet(*address, [](const QPalette& palette) {
        QColor shade = palette.color(QPalette::PlaceholderText);
        // The style is given the colour with its alpha, so the box is a faint shade over whatever
        // window colour the palette has.
        shade.setAlphaF(0.1f);
        return QString("QLabel { background: %1; border-radius: 8px; padding: 10px 16px; }")
            .arg(shade.name(QColor::HexArgb));
    });
    body->addWidget(address, 0, Qt::AlignHCenter);
    auto* note = secondaryLabel(QString::fromStdString(model_->dashboardReach()), 0.85);
    note->setObjectName("dashboardReach");
    note->setAlignment(Qt::AlignHCenter);
    note->setContentsMargins(48, 0, 48, 0);
    body->addWidget(note);
    column->addLayout(body);
    addNavigation(column, 6, 8);
    return page;
}

QWidget* OnboardingSheet::buildFinish() {
    auto* page = new QWidget;
    auto* column = pageColumn(page, "checkmark.circle.fill", "You're all set!",
                              "Brennix is ready to use. Here are a few tips to get you started.",
                              64, QColor(52, 199, 89));
    struct Tip {
        const char* symbol;
        const char* text;
    };
    const Tip tips[] = {
        {"plus.circle.fill", "Tap <b>+</b> in the toolbar to create your first Virtual Machine"},
        {"play.circle.fill", "Click the <b>play button</b> on a VM row to start it instantly"},
        {"cursorarrow.click.2", "<b>Double-click</b> a VM name to open the VM window"},
    };
    auto* list = new QVBoxLayout;
    list->setContentsMargins(48, 0, 48, 0);
    list->setSpacing(12);
    for (const auto& tip : tips) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        auto* symbolBox = new QWidget;
        symbolBox->setFixedWidth(28);
        auto* symbolLayout = new QVBoxLayout(symbolBox);
        symbolLayout->setContentsMargins(0, 0, 0, 0);
        symbolLayout->addWidget(accentSymbol(tip.symbol, 22), 0, Qt::AlignHCenter);
        row->addWidget(symbolBox, 0, Qt::AlignTop);
        auto* text = secondaryLabel(tip.text, 1.0);
        // The tips carry bold tags, so the format is set outright instead of leaving it to the
        // label's guess.
        text->setTextFormat(Qt::RichText);
        row->addWidget(text, 1);
        list->addLayout(row);
    }
    column->addLayout(list);
    auto* back = largeButton("\u2190 Back", false);
    connect(back, &QPushButton::clicked, model_, [this] { model_->goToStep(7); });
    auto* help = largeButton("Open Help", false);
    connect(help, &QPushButton::clicked, this, &OnboardingSheet::finishAndOpenHelp);
    auto* start = largeButton("Start Using Brennix", true);
    connect(start, &QPushButton::clicked, model_, [this] { model_->finish(); });
    auto* bar = navigationBar(column, back, nullptr);
    // Inserting before the last item keeps the closing stretch at the end. The bar starts as
    // stretch, Back, stretch; Help goes in at index 2 and the start button at index 3, which gives
    // Back, Help, Start between the two stretches.
    bar->insertWidget(bar->count() - 1, help);
    bar->insertWidget(bar->count() - 1, start);
    return page;
}

// Finishes first, so the sheet is closed before the help opens. Nothing after that call uses a
// member of the sheet, since the completion it runs belongs to the caller. Without a main view the
// walkthrough still finishes and no help opens.
void OnboardingSheet::finishAndOpenHelp() {
    model_->finish();
    if (auto* main = DockMenu::shared().mainView()) main->openHelp("index");
}

}  // namespace brennix
