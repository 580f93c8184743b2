/*
 * Checks the texts and colours shown for scoped tokens, the arithmetic that wraps children into
 * rows, and the widgets built on both. The plain tests call the text functions and FlowRows with
 * literal input, while the tests that create widgets go through a fixture that sets up the UI
 * application first. Expiries and last uses are offsets from one fixed instant, which is also
 * passed in as the current time, so the expected texts do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include "support/ui/UiTestApplication.h"
#include "ui/tokens/model/FlowRows.h"
#include "ui/tokens/model/TokenTexts.h"
#include "ui/tokens/view/FlowLayout.h"
#include "ui/tokens/view/TokenRowView.h"
#include "ui/tokens/view/TokenStyle.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using tokentexts::Tone;

const TimePoint kNow{std::chrono::seconds(1'700'000'000)};

// Without names the token covers all machines through "*". The last use is not set here, so a test
// that needs one assigns lastUsedAt afterwards.
ScopedToken tokenWith(bool active, std::optional<TimePoint> expiresAt,
                      std::vector<std::string> vmNames = {"*"}) {
    ScopedToken token;
    token.tokenId = "ID";
    token.label = "ci";
    token.isActive = active;
    token.expiresAt = expiresAt;
    token.vmNames = std::move(vmNames);
    return token;
}

TEST(TokenTextsTest, MachineSummaries) {
    // Two names at most are spelled out and the rest counted: five names give "a, b" and 5 - 2 =
    // 3, hence "+3". A "*" at any position wins over the names beside it.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"a"}, "a"},
        {{"a", "b"}, "a, b"},
        {{"a", "b", "c"}, "a, b +1"},
        {{"a", "b", "c", "d"}, "a, b +2"},
        {{"a", "b", "c", "d", "e"}, "a, b +3"},
        {{"b", "*"}, "All VMs"},
        {{}, ""},
    };
    for (const auto& [names, summary] : cases) {
        EXPECT_EQ(tokentexts::machineSummary(names), summary);
    }
    // Unlike the summary, the list has no cut-off, and it keeps the given order instead of
    // sorting.
    EXPECT_EQ(tokentexts::machineList({"web", "db", "api"}), "web, db, api");
    EXPECT_EQ(tokentexts::machineList({"web", "*"}), "All VMs");
    EXPECT_EQ(tokentexts::machineList({}), "");
}

TEST(TokenTextsTest, StatusWordAndColour) {
    struct Case {
        bool active;
        std::optional<TimePoint> expiresAt;
        std::string word;
        Tone tone;
    };
    // Word and colour follow different priorities. For a disabled token past its expiry the word
    // stays "Disabled" while the colour is already red, so neither can be derived from the other.
    const Case cases[] = {
        {true, std::nullopt, "Active", Tone::green},
        {false, std::nullopt, "Disabled", Tone::secondary},
        {true, kNow - 1h, "Expired", Tone::red},
        {false, kNow - 1h, "Disabled", Tone::red},
        {false, kNow + 24h, "Disabled", Tone::secondary},
        // The very instant of the expiry is not yet past it.
        {true, kNow, "Active", Tone::green},
    };
    for (const auto& c : cases) {
        const auto token = tokenWith(c.active, c.expiresAt);
        EXPECT_EQ(tokentexts::statusWord(token, kNow), c.word);
        EXPECT_EQ(tokentexts::statusTone(token, kNow), c.tone) << c.word;
    }
}

TEST(TokenTextsTest, MissingMachinesInTokenOrder) {
    const std::vector<std::string> library = {"web", "db"};
    EXPECT_TRUE(tokentexts::missingMachines({"web", "db"}, library).empty());
    EXPECT_EQ(tokentexts::missingMachineWarning(tokentexts::missingMachines({"web", "x"}, library)),
              "1 VM in this token no longer exists: x");
    // "zeta" stays ahead of "alpha" because the token's order is kept, and both the noun and the
    // verb change with the count.
    EXPECT_EQ(
        tokentexts::missingMachineWarning(tokentexts::missingMachines({"zeta", "web", "alpha"}, library)),
        "2 VMs in this token no longer exist: zeta, alpha");
    // "*" beside names: all machines, nothing missing.
    EXPECT_TRUE(tokentexts::missingMachines({"*", "gone"}, library).empty());
    EXPECT_EQ(tokentexts::missingMachineWarning({}), "");
}

TEST(TokenTextsTest, ExpiryNotes) {
    // Days are whole days rounded down: 30h is one day and 6h, so 1 day, and 5h is zero days, so
    // today. Seven days exactly still warns in orange, 8 days and 3h does not, and red begins only
    // once the expiry is past.
    const std::tuple<std::chrono::seconds, std::string, Tone> cases[] = {
        {30h, "1 day remaining", Tone::orange},
        {5h, "Expires today", Tone::orange},
        {8 * 24h + 3h, "8 days remaining", Tone::secondary},
        {7 * 24h, "7 days remaining", Tone::orange},
        {0s, "Expires today", Tone::orange},
        {-1s, "Expired", Tone::red},
    };
    for (const auto& [ahead, text, tone] : cases) {
        const auto note = tokentexts::expiryNote(kNow + ahead, kNow);
        EXPECT_EQ(note.text, text);
        EXPECT_EQ(note.tone, tone) << text;
    }
}

TEST(TokenTextsTest, CountsRelativeTimesAndLabels) {
    EXPECT_EQ(tokentexts::tokenCount(1), "1 token");
    EXPECT_EQ(tokentexts::tokenCount(0), "0 tokens");
    EXPECT_EQ(tokentexts::tokenCount(12), "12 tokens");

    // The largest unit that fits is used and the remainder dropped: 3h 59min is 3 hours, 8 days is
    // 1 week, and 800 days is 2 years.
    const std::pair<std::chrono::seconds, std::string> times[] = {
        {5min, "5 minutes ago"},   {1s, "1 second ago"},     {59s, "59 seconds ago"},
        {3h + 59min, "3 hours ago"}, {2 * 24h, "2 days ago"}, {8 * 24h, "1 week ago"},
        {40 * 24h, "1 month ago"},  {800 * 24h, "2 years ago"},
    };
    for (const auto& [ago, text] : times) {
        EXPECT_EQ(tokentexts::relativeTime(kNow - ago, kNow, "en_US"), text);
    }
    EXPECT_EQ(tokentexts::relativeTime(kNow + 2h, kNow, "en_US"), "in 2 hours");

    // Only the ends are trimmed, so the space inside the label survives. The no-break space U+00A0
    // counts as white space too.
    EXPECT_EQ(tokentexts::trimmedLabel(" \t ci runner \u00a0"), "ci runner");
    EXPECT_EQ(tokentexts::trimmedLabel("ci\n"), "ci");
    EXPECT_TRUE(tokentexts::trimmedLabel(" \t ").isEmpty());
}

TEST(FlowRowsTest, RowsAndHeights) {
    using Size = FlowRows::Size;
    // Three children of 40 with two gaps of 6 need 40 + 6 + 40 + 6 + 40 = 132, so a width of 131
    // is the first whole number that forces a wrap.
    const std::vector<Size> three = {{40, 10}, {40, 10}, {40, 10}};
    EXPECT_EQ(FlowRows::compute(three, 132.0, 6).size(), 1u);  // exactly the width stays
    const auto wrapped = FlowRows::compute(three, 131.0, 6);
    ASSERT_EQ(wrapped.size(), 2u);
    // A row holds indices into the input list, not sizes: the third child, index 2, moved down.
    EXPECT_EQ(wrapped[1].children, std::vector<std::size_t>{2});
    // 40 + 6 + 40 = 86: the gap is counted between children, not after the last one.
    EXPECT_EQ(wrapped[0].width, 86);

    // Three rows of tallest 20, 16 and 20 with spacing 6.
    const std::vector<Size> rows = {{45, 20}, {45, 12}, {45, 16}, {45, 10}, {45, 20}};
    const auto fitted = FlowRows::sizeThatFits(rows, 100.0, 6);
    EXPECT_EQ(FlowRows::compute(rows, 100.0, 6).size(), 3u);
    // Two children take 45 + 6 + 45 = 96 of the 100, so the rows hold 2, 2 and 1 children. The
    // height is 20 + 6 + 16 + 6 + 20 = 68.
    EXPECT_EQ(fitted.height, 68);
    // The offered width is reported, not the 96 of the widest row.
    EXPECT_EQ(fitted.width, 100);

    const auto none = FlowRows::sizeThatFits({}, 100.0, 6);
    EXPECT_EQ(none.height, 0);
    EXPECT_EQ(none.width, 100);

    // With no width limit all children share one row, and the reported width is 0, not the 132
    // they occupy.
    const auto unbounded = FlowRows::sizeThatFits(three, std::nullopt, 6);
    EXPECT_EQ(FlowRows::compute(three, std::nullopt, 6).size(), 1u);
    EXPECT_EQ(unbounded.width, 0);
    EXPECT_EQ(unbounded.height, 10);

    // A child wider than the width sits alone on its row; the next starts another.
    const auto wide = FlowRows::compute({{10, 5}, {200, 5}, {10, 5}}, 100.0, 6);
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[1].children, std::vector<std::size_t>{1});

    // After a zero-width first child no spacing is added.
    const auto zero = FlowRows::compute({{0, 5}, {100, 5}}, 100.0, 6);
    // 0 + 100 fits exactly; a gap of 6 would make it 106 and push the second child down.
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].width, 100);
}

// Qt needs an application object before any QWidget is created, so it is set up once ahead of the
// first test here.
class TokenViewsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::makeUiTestApplication(); }
};

TEST_F(TokenViewsTest, FlowLayoutPlacesChildrenTopAlignedAndWraps) {
    QWidget host;
    auto* flow = new FlowLayout(6, &host);
    std::vector<QWidget*> children;
    for (int height : {20, 16, 20}) {
        auto* child = new QWidget(&host);
        child->setFixedSize(40, height);
        flow->addWidget(child);
        children.push_back(child);
    }
    EXPECT_EQ(flow->heightForWidth(132), 20);
    // One pixel too few moves the third child to a second row, adding the gap and its height: 46
    // in all.
    EXPECT_EQ(flow->heightForWidth(131), 20 + 6 + 20);
    flow->setGeometry(QRect(0, 0, 131, 100));
    // The second child starts at 40 + 6 = 46. It is 4 shorter than its neighbour, so y = 0 shows
    // top alignment; centring would give 2.
    EXPECT_EQ(children[1]->geometry(), QRect(46, 0, 40, 16));
    EXPECT_EQ(children[2]->geometry(), QRect(0, 26, 40, 20));
}

TEST_F(TokenViewsTest, RowsShowDotSummaryAndLastUse) {
    auto used = tokenWith(true, std::nullopt, {"a", "b", "c"});
    used.lastUsedAt = kNow - 5min;
    TokenRowView usedRow(used, kNow, "en_US");
    EXPECT_EQ(usedRow.summaryText(), "a, b +1");
    EXPECT_EQ(usedRow.lastUsedText(), "5 minutes ago");
    EXPECT_EQ(usedRow.dotColor(), tokenstyle::green());

    TokenRowView neverUsed(tokenWith(false, std::nullopt), kNow, "en_US");
    EXPECT_TRUE(neverUsed.lastUsedText().isEmpty());
    EXPECT_EQ(neverUsed.summaryText(), "All VMs");
    EXPECT_EQ(neverUsed.dotColor(), tokenstyle::secondary(&neverUsed));

    // Disabled and expired together give a red dot, the same priority as the status colour above.
    TokenRowView expired(tokenWith(false, kNow - 1h), kNow, "en_US");
    EXPECT_EQ(expired.dotColor(), tokenstyle::red());
}

}  // namespace
}  // namespace brennix
