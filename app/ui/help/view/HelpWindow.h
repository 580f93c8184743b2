#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

#include "library/HelpViewActions.h"
#include "ui/help/model/HelpContext.h"

class QTextBrowser;

namespace brennix {

class IconButtonView;
class Services;
class WebViewModel;

// "Brennix Help": the help site's pages in a text browser, with Back, Forward and "Open in
// Browser". While open it is the help view the main window loads topics into. A topic whose page
// is missing locally opens in the default browser and the window keeps its page.
class HelpWindow : public QWidget, public HelpViewActions {
    Q_OBJECT
public:
    static constexpr std::string_view kMissingIndex = "Error: Could not find site/index.html";

    // `model` and `services` must outlive the window. `siteFolder` and `baseURL` default to the
    // application's.
    HelpWindow(WebViewModel& model, Services& services, HelpContext context,
               std::filesystem::path siteFolder = helpSiteFolder(),
               std::string baseURL = helpBaseURL(), QWidget* parent = nullptr);
    ~HelpWindow() override;

    // An unknown topic shows the index.
    void load(const std::string& topic) override;
    void present() override;
    void loadContext(HelpContext context);

    QTextBrowser* browser() const { return browser_; }
    IconButtonView* backButton() const { return back_; }
    IconButtonView* forwardButton() const { return forward_; }
    void openInBrowser();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateNavigationState();
    // The menu bar follows this window half a second after it showed or came to the front.
    void becomeActiveViewLater();
    void unregister();

    WebViewModel& model_;
    Services& services_;
    std::filesystem::path siteFolder_;
    std::string baseURL_;
    QTextBrowser* browser_;
    IconButtonView* back_;
    IconButtonView* forward_;
    bool registered_ = false;
};

}  // namespace brennix
