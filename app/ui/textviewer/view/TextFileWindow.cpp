/*
 * Shows a bundle's text file in a read-only editor, with toolbar buttons to reveal and reload it.
 * The window keeps only the machine's name and the file name, and asks the manager for the bundle
 * each time, so an action uses the location known at that moment. Building the window reads
 * nothing: the first show does, and the Refresh button goes through the same loading path.
 */
#include "ui/textviewer/view/TextFileWindow.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShowEvent>
#include <QToolBar>
#include <nlohmann/json.hpp>
#include <variant>

#include "common/HostWords.h"
#include "library/BrennixManager.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/textviewer/model/TextFileReading.h"

namespace brennix {

nlohmann::json TextFileViewParam::toJson() const {
    return nlohmann::json{{"name", name}, {"fileName", fileName}};
}

// Both keys must be present and hold strings. Whether the file name is acceptable is decided only
// when the file is read.
std::optional<TextFileViewParam> TextFileViewParam::fromJson(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto name = value.find("name");
    const auto fileName = value.find("fileName");
    if (name == value.end() || !name->is_string() || fileName == value.end() ||
        !fileName->is_string()) {
        return std::nullopt;
    }
    return TextFileViewParam{name->get<std::string>(), fileName->get<std::string>()};
}

// The editor stays empty until showEvent loads the file. The button callbacks capture this, which
// holds because the buttons belong to the window's own toolbar.
TextFileWindow::TextFileWindow(UiContext& context, TextFileViewParam param, QWidget* parent)
    : QMainWindow(parent), context_(context), param_(std::move(param)) {
    setObjectName("textFileWindow");
    auto* toolbar = addToolBar("File");
    toolbar->setObjectName("textFileToolbar");
    toolbar->setMovable(false);
    // The expanding spacer takes the free width and pushes the buttons to the far end.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    auto* reveal = new IconButtonView([this] { showInFileManager(); }, "folder", 0, 20);
    reveal->setObjectName("revealButton");
    reveal->setToolTip(common::kShowInFolder);
    toolbar->addWidget(reveal);
    auto* refresh = new IconButtonView([this] { loadFile(); }, "arrow.clockwise", 0, 20);
    refresh->setObjectName("refreshButton");
    refresh->setToolTip("Refresh the file contents");
    toolbar->addWidget(refresh);

    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName("fileContents");
    editor_->setReadOnly(true);
    editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    editor_->setFrameShape(QFrame::NoFrame);
    setCentralWidget(editor_);
}

// When the manager knows no bundle for the machine, this returns quietly and the editor keeps its
// text.
void TextFileWindow::loadFile() {
    const auto bundle = context_.manager.bundleURL(param_.name);
    if (!bundle) return;
    auto result = readBundleTextFile(*bundle, param_.fileName);
    if (const auto* error = std::get_if<TextFileError>(&result)) {
        context_.services.report("Error loading file " + param_.fileName + ": " + error->reason,
                                 true, param_.name);
        return;
    }
    const auto& text = std::get<std::string>(result);
    QScrollBar* bar = editor_->verticalScrollBar();
    // setPlainText sends the view back to the top, so the scroll position is saved before it and
    // restored after. The bar clamps the value: a position of 500 in a file that now scrolls only
    // to 300 ends at 300.
    const int position = bar->value();
    editor_->setPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    bar->setValue(position);
}

void TextFileWindow::showInFileManager() {
    const auto bundle = context_.manager.bundleURL(param_.name);
    if (!bundle) return;
    context_.services.reveal(*bundle / param_.fileName);
}

void TextFileWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. They do not reload, so the text changes only when the program shows the window or
    // the user refreshes.
    if (!event->spontaneous()) loadFile();
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
}

void TextFileWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The event also comes when activation is lost; only the window that has become active takes
    // over the menus.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

void registerTextFileWindow(WindowRouter& router, UiContext& context) {
    router.setFactory(TextFileWindow::kWindowId,
                      [&context](const std::optional<nlohmann::json>& value) -> QWidget* {
                          std::optional<TextFileViewParam> param;
                          if (value) param = TextFileViewParam::fromJson(*value);
                          // Without a usable value there is no file to show, so no window is made
                          // and the router must cope with null.
                          if (!param) return nullptr;
                          auto* window = new TextFileWindow(context, *param);
                          window->setWindowTitle(QString::fromStdString(
                              windowTitle(TextFileWindow::kWindowId, value)));
                          if (const WindowKind* kind = findWindowKind(TextFileWindow::kWindowId)) {
                              WindowFrame::applyFrame(*window, *kind);
                          }
                          window->setAttribute(Qt::WA_DeleteOnClose);
                          return window;
                      });
}

}  // namespace brennix
