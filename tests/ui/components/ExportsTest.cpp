/*
 * Checks what leaves the application as text, images or pages: CSV, bar charts, PNG files and
 * reports. Painting is judged by single pixels, for the chart at places its own barRect gives, so
 * the tests do not depend on exact layout or fonts. The PNG export is followed to the disk and to
 * the recording services, where success and failure each leave a line.
 */
#include <gtest/gtest.h>

#include <QImageReader>
#include <filesystem>

#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/model/CsvText.h"
#include "ui/components/view/Painters.h"

namespace brennix::test {
namespace {

class ExportsTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
};

TEST_F(ExportsTest, CsvQuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string text;
        std::string field;
    };
    // A comma, a quote, a line feed or a carriage return forces quotes, while spaces at the ends
    // do not. Inner quotes are doubled, so say "hi" ends in three: two for the inner one and one
    // that closes the field.
    for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                           {"", ""},
                                           {"a,b", "\"a,b\""},
                                           {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                           {"two\nlines", "\"two\nlines\""},
                                           {"cr\r", "\"cr\r\""},
                                           {" spaced ", " spaced "}}) {
        EXPECT_EQ(CsvText::field(c.text), c.field) << c.text;
    }
    // The line end given follows each line, the last included, and cells get the same quoting as
    // single fields: 1,5 is quoted, 2 is not.
    EXPECT_EQ(CsvText::document({"Name", "Size"}, {{"alpha", "1,5"}, {"beta", "2"}}, "\r\n"),
              "Name,Size\r\nalpha,\"1,5\"\r\nbeta,2\r\n");
    // An empty header gives no line at all rather than a blank one, and the line end defaults to a
    // line feed.
    EXPECT_EQ(CsvText::document({}, {{"x"}}), "x\n");
}

TEST_F(ExportsTest, ABarChartPaintsItsBarsAndLeavesTheGapsEmpty) {
    BarChart chart;
    chart.bars = {{"Mon", 3}, {"Tue", 10}, {"Wed", 6}};
    chart.barColor = QColor(0x35, 0x84, 0xE4);
    chart.background = Qt::white;
    QImage image(400, 300, QImage::Format_ARGB32);
    image.fill(Qt::white);
    const QRectF area(0, 0, 400, 300);
    {
        // The painter has a block of its own, so painting has ended before the pixels are read.
        QPainter painter(&image);
        chart.paint(painter, area);
    }
    for (std::size_t i = 0; i < chart.bars.size(); ++i) {
        const QPointF centre = chart.barRect(i, area).center();
        // The centre lies away from the bar's edges, where smoothing could blend colours, so an
        // exact match is possible.
        EXPECT_EQ(image.pixelColor(centre.toPoint()), chart.barColor) << i;
        // The last bar has no neighbour to its right: three bars give two gaps, each probed
        // halfway between the two edges.
        if (i + 1 < chart.bars.size()) {
            const QPointF gap(
                (chart.barRect(i, area).right() + chart.barRect(i + 1, area).left()) / 2,
                centre.y());
            EXPECT_EQ(image.pixelColor(gap.toPoint()), QColor(Qt::white)) << i;
        }
    }
    // The tallest bar reaches higher than the others.
    EXPECT_LT(chart.barRect(1, area).top(), chart.barRect(2, area).top());
}

TEST_F(ExportsTest, APngExportDecodesAtItsPixelSizeAndAFailureLeavesNoFile) {
    TemporaryDirectory folder;
    RecordingServices services;
    const auto paint = [](QPainter& painter, const QRectF& area) {
        BarChart chart;
        chart.bars = {{"a", 1}, {"b", 2}};
        chart.paint(painter, area);
    };
    const auto destination = folder.path() / "chart.png";
    ASSERT_TRUE(exportPNG(paint, QSize(400, 300), 2.0, destination, services, "Saved").success);
    QImageReader reader(QString::fromStdString(destination.string()));
    // The scale multiplies the logical size: 400 by 300 at 2.0 gives 800 by 600 pixels.
    EXPECT_EQ(reader.size(), QSize(800, 600));
    EXPECT_EQ(services.calls.back(), "fileSuccess|" + destination.string() + "|Saved|true");

    // The parent folder does not exist, so writing must fail, and the export must not create the
    // folder to succeed.
    const auto missing = folder.path() / "no such folder" / "chart.png";
    EXPECT_FALSE(exportPNG(paint, QSize(40, 30), 1.0, missing, services, "Saved").success);
    EXPECT_FALSE(std::filesystem::exists(missing));
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the message open.
    EXPECT_EQ(services.calls.back().rfind("report|", 0), 0u);
}

TEST_F(ExportsTest, AReportBreaksItsRowsOverPages) {
    ReportPainter report(QSize(600, 400));
    // The section gets an empty table at once, because the next lines write through section.table.
    ReportPainter::Section section{"Machines", {{"Total", "40"}}, ReportPainter::Table{}};
    section.table->header = {"Name", "Uptime"};
    for (int i = 0; i < 40; ++i) section.table->rows.push_back({QString("vm%1").arg(i), "1h 0m"});
    const int pages = report.pageCount("Uptime", {section});
    // A lower bound leaves the row height free while still proving that 40 rows do not end up on
    // one or two pages.
    EXPECT_GE(pages, 3);
    // A QImage built this way has undefined content, so the white pixel checked below must come
    // from the page painting its own background.
    QImage page(600, 400, QImage::Format_ARGB32);
    QPainter painter(&page);
    // Pages count from 0, so this is the last one.
    report.paintPage(painter, pages - 1, "Uptime", {section});
    painter.end();
    EXPECT_EQ(page.pixelColor(5, 5), QColor(Qt::white));
    // A report without sections still has one page.
    EXPECT_EQ(report.pageCount("Uptime", {}), 1);
}

}  // namespace
}  // namespace brennix::test
