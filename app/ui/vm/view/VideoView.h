#pragma once

#include <functional>

#include "ui/components/view/Sheets.h"
#include "ui/vm/model/VideoSettings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace brennix {

class RadioButtonView;

// "Record Video": the size, the frame rate and the pointer of the next screen recording. It
// edits the window's settings in place as the user types; "Record" runs `onRecord` and closes,
// "Cancel" only closes. The window resets the settings before each opening.
class VideoView : public Sheet {
    Q_OBJECT
public:
    // `showCursorRow`: whether the pointer can be drawn into the movie (the "modernScreenCapture"
    // setting), decided once when the sheet is built.
    VideoView(VideoSettings& settings, bool showCursorRow, std::function<void()> onRecord,
              QWidget* parent);

    QPushButton* recordButton() const { return record_; }
    QLineEdit* widthField() const { return width_; }
    QLineEdit* heightField() const { return height_; }
    QLineEdit* fpsField() const { return fps_; }
    RadioButtonView* autoButton() const { return auto_; }
    RadioButtonView* customButton() const { return custom_; }
    // None when the row is not shown.
    QCheckBox* showCursorToggle() const { return showCursor_; }

private:
    QLineEdit* integerField(int value, int width, std::function<void(int)> store);
    void setResolutionType(ResolutionType type);
    void refresh();

    VideoSettings& settings_;
    std::function<void()> onRecord_;
    RadioButtonView* auto_ = nullptr;
    RadioButtonView* custom_ = nullptr;
    QLineEdit* width_ = nullptr;
    QLineEdit* height_ = nullptr;
    QLineEdit* fps_ = nullptr;
    QCheckBox* showCursor_ = nullptr;
    QPushButton* record_ = nullptr;
};

}  // namespace brennix
