#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include "support/ui/AppearanceSwitch.h"
#include "support/ui/RenderedContrast.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/configeditor/model/WebhookList.h"
#include "ui/configeditor/view/WebhookPage.h"

namespace brennix::test {
namespace {

TEST(WebhookListTest, OnlyAddressesTheSenderPostsToAreAdded) {
    struct Case {
        std::string typed;
        std::optional<std::string> stored;  // none: refused
    };
    const std::vector<Case> cases{
        {"https://example.test/hook", "https://example.test/hook"},
        {" \thttp://10.0.0.5:8080/notify \t", "http://10.0.0.5:8080/notify"},
        {"ftp://example.test/hook", std::nullopt},
        {"mailto:ops@example.test", std::nullopt},
        {"example.test/hook", std::nullopt},  // no scheme
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"http:", std::nullopt},  // no host: the sender would skip it
        {"https://exa mple.test/", std::nullopt},
    };
    for (const auto& c : cases) {
        WebhookList list({"https://first.test/"});
        list.setNewURL(c.typed);
        const bool added = list.add();
        EXPECT_EQ(added, c.stored.has_value()) << c.typed;
        EXPECT_EQ(list.isInvalid(), !added) << c.typed;
        if (added) {
            EXPECT_EQ(list.urls(), (std::vector<std::string>{"https://first.test/", *c.stored}));
            EXPECT_TRUE(list.newURL().empty());
        } else {
            EXPECT_EQ(list.urls(), std::vector<std::string>{"https://first.test/"}) << c.typed;
            EXPECT_EQ(list.newURL(), c.typed) << "a refused text stays in the field";
        }
    }
}

TEST(WebhookListTest, TheErrorStaysUntilAnAcceptedAddAndDuplicatesAreKept) {
    WebhookList list;
    EXPECT_FALSE(list.canAdd());
    list.setNewURL(" \t ");
    EXPECT_FALSE(list.canAdd());
    list.setNewURL("nope");
    EXPECT_TRUE(list.canAdd());
    EXPECT_FALSE(list.add());
    list.setNewURL("still typing");
    EXPECT_TRUE(list.isInvalid()) << "typing does not clear the error";
    list.setNewURL("https://example.test/hook");
    EXPECT_TRUE(list.add());
    EXPECT_FALSE(list.isInvalid());
    list.setNewURL("https://example.test/hook");
    EXPECT_TRUE(list.add());
    EXPECT_EQ(list.urls().size(), 2u) << "the same address may be listed twice";

    // In-place edits are kept unchecked; removal takes only that entry.
    list.edit(0, "not a url at all");
    EXPECT_EQ(list.urls().at(0), "not a url at all");
    list.remove(0);
    EXPECT_EQ(list.urls(), std::vector<std::string>{"https://example.test/hook"});
    list.remove(5);
    EXPECT_EQ(list.urls().size(), 1u);
}

class WebhookPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    WebhookPage& open(std::vector<ConfigText> urls) {
        auto config = VirtualMachineConfig::initDefault();
        config.webhookUrls = std::move(urls);
        model = std::make_unique<ConfigEditorModel>(
            ConfigEditorInputs{"vm", ConfigType::virtualMachine, std::nullopt});
        model->load(config);
        page = std::make_unique<WebhookPage>(*model);
        QObject::connect(model.get(), &ConfigEditorModel::changed, page.get(),
                         [p = page.get()] { p->refresh(); });
        page->show();
        return *page;
    }

    std::vector<ConfigText> urls() const { return model->config().webhookUrls; }

    std::unique_ptr<ConfigEditorModel> model;
    std::unique_ptr<WebhookPage> page;
};

TEST_F(WebhookPageTest, AddingEditingAndRemovingRows) {
    auto& p = open({});
    EXPECT_TRUE(p.emptyLabel()->isVisible());
    EXPECT_EQ(p.emptyLabel()->text(), "No webhook URLs configured.");
    EXPECT_FALSE(p.rowsArea()->isVisible());
    EXPECT_FALSE(p.addButton()->isEnabled());
    EXPECT_FALSE(p.errorLabel()->isVisible());

    // Return in the empty field still runs the add and shows the error.
    QTest::keyClick(p.addField(), Qt::Key_Return);
    EXPECT_TRUE(p.errorLabel()->isVisible());
    EXPECT_EQ(p.errorLabel()->text(), "Enter a valid http:// or https:// URL.");

    QTest::keyClicks(p.addField(), "  https://example.test/hook ");
    EXPECT_TRUE(p.addButton()->isEnabled());
    p.addButton()->click();
    EXPECT_EQ(urls(), std::vector<ConfigText>{"https://example.test/hook"});
    EXPECT_TRUE(p.addField()->text().isEmpty());
    EXPECT_FALSE(p.errorLabel()->isVisible());
    EXPECT_FALSE(p.emptyLabel()->isVisible());
    ASSERT_EQ(p.rowFields().size(), 1u);
    EXPECT_EQ(p.rowFields()[0]->text(), "https://example.test/hook");

    QTest::keyClicks(p.addField(), "ftp://example.test/");
    QTest::keyClick(p.addField(), Qt::Key_Return);
    EXPECT_TRUE(p.errorLabel()->isVisible());
    EXPECT_EQ(p.addField()->text(), "ftp://example.test/");
    EXPECT_EQ(urls().size(), 1u);

    p.addField()->clear();
    QTest::keyClicks(p.addField(), "http://second.test/");
    QTest::keyClick(p.addField(), Qt::Key_Return);
    ASSERT_EQ(p.rowFields().size(), 2u);

    QTest::keyClicks(p.rowFields()[0], "?x");
    EXPECT_EQ(urls().at(0), "https://example.test/hook?x");
    ASSERT_NE(p.removeButton(0), nullptr);
    EXPECT_EQ(p.removeButton(0)->toolTip(), "Remove https://example.test/hook?x");
    p.removeButton(0)->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(urls(), std::vector<ConfigText>{"http://second.test/"});
    ASSERT_EQ(p.rowFields().size(), 1u);
    EXPECT_EQ(p.rowFields()[0]->text(), "http://second.test/");
}

// The error under a refused address reads on the page in the appearance it was opened in, and
// again after a switch to the other one.
TEST_F(WebhookPageTest, TheErrorReadsInEitherAppearanceAndAfterASwitch) {
    for (const AppearanceSwitch change : kEitherWay) {
        SCOPED_TRACE(change.describe());
        applyAppearance(change.from);
        auto& p = open({});
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
        QTest::keyClicks(p.addField(), "ftp://example.test/");
        QTest::keyClick(p.addField(), Qt::Key_Return);
        for (const AppAppearance shown : {change.from, change.to}) {
            applyAppearance(shown);
            QCoreApplication::processEvents();
            ASSERT_TRUE(p.errorLabel()->isVisible());
            EXPECT_GE(textContrast(*p.errorLabel()), kTextContrast) << toText(shown);
        }
    }
    applyAppearance(AppAppearance::light);
}

TEST_F(WebhookPageTest, ManyRowsScrollInsideTheBox) {
    std::vector<ConfigText> many;
    for (int i = 0; i < 12; ++i) many.push_back("https://hook" + std::to_string(i) + ".test/");
    auto& p = open(many);
    EXPECT_EQ(p.rowFields().size(), 12u);
    EXPECT_LE(p.rowsArea()->height(), 160);
}

}  // namespace
}  // namespace brennix::test
