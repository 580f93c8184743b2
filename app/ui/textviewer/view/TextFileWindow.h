#pragma once

#include <QMainWindow>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

class QPlainTextEdit;

namespace brennix {

class WindowRouter;
struct UiContext;

// The window's value: a machine and the name of a file in its bundle.
struct TextFileViewParam {
    std::string name;
    std::string fileName;

    bool operator==(const TextFileViewParam&) const = default;
    nlohmann::json toJson() const;
    static std::optional<TextFileViewParam> fromJson(const nlohmann::json& value);
};

// A read-only view of a text file in a machine's bundle, in practice a serial port's log. It
// reads the file when shown and on "Refresh the file contents"; it does not follow the file as
// it grows. A failed read is reported and the previous text stays.
class TextFileWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "text-file-view";

    TextFileWindow(UiContext& context, TextFileViewParam param, QWidget* parent = nullptr);

    void loadFile();
    void showInFileManager();
    QPlainTextEdit* editor() const { return editor_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    UiContext& context_;
    TextFileViewParam param_;
    QPlainTextEdit* editor_ = nullptr;
};

void registerTextFileWindow(WindowRouter& router, UiContext& context);

}  // namespace brennix
