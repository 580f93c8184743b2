/*
 * Checks the text that catalog answers, progress figures and the download loop put on the
 * terminal, compared character by character. The printers get ready-made transport results and
 * write into a captured output. The loop tests drive runDownload through its hooks instead: a
 * scripted server answers the start request, then hands out one status answer per poll, while the
 * pause hook counts instead of sleeping. The interrupt test builds its own hooks, because there
 * the loop has to end the whole process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "cli/api/CatalogPrinters.h"
#include "cli/api/DownloadProgress.h"
#include "tests/cli/PrinterTestSupport.h"

namespace zelk {
namespace {

using testing::CapturedOutput;
using testing::ok;
using testing::transportError;

using Printer = void (*)(const TransportResult&, const std::string&, Output&);

// Gives back standard output alone; text a printer sent to the error stream would not show in the
// comparison.
std::string print(Printer printer, const TransportResult& result,
                  const std::string& format = "text") {
    CapturedOutput captured;
    printer(result, format, captured.output);
    return captured.out.str();
}

// A missing list and an empty one both print "(none)" for images. For network sources they differ:
// an empty array gives the heading with nothing under it, while an answer without "sources" is
// echoed as raw JSON.
TEST(CatalogPrintersTest, ImageListsAndSources) {
    EXPECT_EQ(print(&printImagesAnswer, ok(R"({"iso":[],"ipsw":["a.ipsw"]})")),
              "\nISO images (Linux):\n\n  (none)\n\nIPSW images (macOS):\n\n  a.ipsw\n\n");
    EXPECT_EQ(print(&printImagesAnswer, ok(R"({"iso":["x.iso"]})")),
              "\nISO images (Linux):\n\n  x.iso\n\nIPSW images (macOS):\n\n  (none)\n\n");
    EXPECT_EQ(print(&printNetworkSourcesAnswer, ok(R"({"sources":["eth0","wlan0"]})")),
              "\nAvailable network sources:\n\n  0. eth0\n  1. wlan0\n\n");
    EXPECT_EQ(print(&printNetworkSourcesAnswer, ok(R"({"sources":[]})")),
              "\nAvailable network sources:\n\n\n");
    EXPECT_EQ(print(&printNetworkSourcesAnswer, ok(R"({"other":1})")), "{\"other\":1}\n");
    EXPECT_EQ(print(&printImagesAnswer, ok(R"({"result":"error","message":"no"})")), "❌ no\n");
    EXPECT_EQ(print(&printImagesAnswer, ok(R"({"iso":[]})"), "json"), "{\"iso\":[]}\n");
    EXPECT_EQ(print(&printImagesAnswer, transportError("timed out")), "❌ API error: timed out\n");
}

// The columns are 7, 22, 28 and 38 characters wide, and with the 6 of "STATUS" they make the 101
// of the rule. A name may fill 27 of its 28 places, so the 28-character name loses its last letter
// and a space still stands before the file.
TEST(CatalogPrintersTest, BrowseTableFitsColumnsWithAGap) {
    const std::string name28 = "abcdefghijklmnopqrstuvwxyz01";  // 28 characters
    const std::string name27 = name28.substr(0, 27);
    const std::string body = R"({"macos":[{"alias":"sonoma","name":")" + name28 +
                             R"(","file":"s.ipsw","downloaded":true,"custom":true}],
        "linux":[{"alias":"deb","name":")" +
                             name27 + R"(","file":"d.iso"}]})";
    std::string rule;
    // The rule is built by appending, because the line character takes several bytes in UTF-8 and
    // cannot be repeated as a single char.
    for (int index = 0; index < 101; ++index) rule += "─";
    EXPECT_EQ(print(&printImagesBrowseAnswer, ok(body)),
              "\nTYPE   ALIAS" + std::string(17, ' ') + "NAME" + std::string(24, ' ') + "FILE" +
                  std::string(34, ' ') + "STATUS\n" + rule + "\n" + "macOS  sonoma" +
                  std::string(16, ' ') + name27 + " s.ipsw" + std::string(32, ' ') +
                  "✓ Downloaded [custom]\n" + "Linux  deb" + std::string(19, ' ') + name27 + " " +
                  "d.iso" + std::string(33, ' ') + "Not Downloaded\n\n");
    // With no rows at all, the heading and the rule are still printed.
    EXPECT_EQ(print(&printImagesBrowseAnswer, ok(R"({"macos":[]})")),
              "\nTYPE   ALIAS" + std::string(17, ' ') + "NAME" + std::string(24, ' ') + "FILE" +
                  std::string(34, ' ') + "STATUS\n" + rule + "\n\n");
}

// Finished downloads are left out, so a list holding nothing else reads as no active downloads. An
// entry without a file name shows "?", and one without progress shows 0%. An error answer is
// echoed as JSON here, unlike in the image list.
TEST(CatalogPrintersTest, ActiveDownloads) {
    EXPECT_EQ(
        print(&printImagesStatusAnswer,
              ok(R"({"downloads":[{"file":"ubuntu.iso","status":"downloading","progress":0.42},
                                         {"file":"old.iso","status":"done","progress":1},
                                         {"status":"resolving"}]})")),
        "\nActive downloads:\n\n  ubuntu.iso  [downloading]  42%\n  ?  [resolving]  0%\n"
        "\nTo cancel: zelk images cancel <alias|name>\n\n");
    EXPECT_EQ(print(&printImagesStatusAnswer, ok(R"({"downloads":[{"status":"done"}]})")),
              "No active downloads.\n");
    EXPECT_EQ(print(&printImagesStatusAnswer, ok(R"({"result":"error","message":"m"})")),
              "{\"result\":\"error\",\"message\":\"m\"}\n");
}

TEST(DownloadFormattingTest, BytesDurationsAndProgressLines) {
    // The unit is chosen before rounding: 1048575 is still below one MB, so it prints as 1024.0
    // KB. Gigabytes get two decimals, the smaller units one, and a negative count stays in plain
    // bytes.
    const std::pair<std::int64_t, const char*> bytes[] = {
        {512, "512 B"},      {1023, "1023 B"},        {1024, "1.0 KB"}, {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}, {-5, "-5 B"}};
    for (const auto& [count, text] : bytes) EXPECT_EQ(formatDownloadBytes(count), text);
    // Seconds are dropped from one hour on: 3900 is 1h 05m, while 3599 still reads 59m 59s.
    const std::pair<std::int64_t, const char*> durations[] = {
        {42, "42s"},       {59, "59s"},      {60, "1m 00s"},  {307, "5m 07s"},
        {3599, "59m 59s"}, {3600, "1h 00m"}, {3900, "1h 05m"}};
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(formatDownloadDuration(seconds), text);
    }

    // The bar has 20 places: 0.45 fills 9 with "=", then comes the ">" and 10 spaces. The time
    // left is (2791728742 - 1288490189) / 12897485, about 116.6 seconds, cut to 116 and shown as
    // 1m 56s.
    EXPECT_EQ(
        downloadProgressLine("u.iso", 0.45, 1288490189, 2791728742, 12897485),
        "\r\x1b[Ku.iso   45% [=========>          ]  1.20 GB / 2.60 GB  12.3 MB/s  ETA 1m 56s");
    // A full bar has no ">" and the time left is gone, as nothing remains to fetch.
    EXPECT_EQ(downloadProgressLine("u.iso", 1.0, 10, 10, 5),
              "\r\x1b[Ku.iso  100% [====================]  10 B / 10 B  5 B/s");
    // Without a known total there is no percentage or bar, and the byte count stays "..." even
    // when 100 bytes have arrived. The rate is added only when it is above zero.
    EXPECT_EQ(downloadProgressLine("u.iso", 0, 0, 0, 0), "\r\x1b[Ku.iso  downloading...  ... / ?");
    EXPECT_EQ(downloadProgressLine("u.iso", 0, 100, 0, 3145728),
              "\r\x1b[Ku.iso  downloading...  ... / ?  3.0 MB/s");
}

// Plays the server's answers by path and records every request.
struct ScriptedServer {
    // Taken from the front, one per poll; once it is empty, further polls get a transport error.
    std::deque<std::string> statusAnswers;
    std::string startAnswer;
    std::vector<HttpRequest> requests;

    // The returned function keeps a pointer to this object, so the server must outlive the hooks
    // that hold it. Each request is recorded before it is answered, and any path other than the
    // start request uses up a status answer.
    RequestSender sender() {
        return [this](const HttpRequest& request) {
            requests.push_back(request);
            if (request.url.find("/vm/images/get") != std::string::npos) return ok(startAnswer);
            if (statusAnswers.empty()) return transportError("gone");
            std::string body = statusAnswers.front();
            statusAnswers.pop_front();
            return ok(body);
        };
    }
};

const ResolvedConfig kConfig{"127.0.0.1", 5000, "T", false, false, false};

int download(ScriptedServer& server, CapturedOutput& captured, int* pauses = nullptr) {
    DownloadHooks hooks;
    hooks.send = server.sender();
    hooks.pause = [pauses] {
        if (pauses) ++*pauses;
    };
    hooks.handleInterrupt = false;
    return runDownload("http://127.0.0.1:5000/vm/images/get?q=ubuntu", "T", kConfig,
                       captured.output, hooks);
}

// An unreadable answer and one that lists only another file print nothing and do not end the loop;
// the next poll simply follows. The byte counts 1342177280 and 2684354560 are 1.25 GB and 2.50 GB,
// which agrees with the progress of 0.5.
TEST(DownloadLoopTest, PollsUntilDone) {
    ScriptedServer server;
    server.startAnswer = R"({"result":"success","message":"Download started","file":"ubuntu.iso"})";
    server.statusAnswers = {
        "not json",
        R"({"downloads":[{"file":"other.iso","status":"downloading"}]})",
        R"({"downloads":[{"file":"ubuntu.iso","status":"resolving"}]})",
        R"({"downloads":[{"file":"ubuntu.iso","status":"downloading","progress":0.5,
             "bytesDownloaded":1342177280,"totalBytes":2684354560}]})",
        R"({"downloads":[{"file":"ubuntu.iso","status":"done","progress":1,
             "bytesDownloaded":2684354560,"totalBytes":2684354560}]})",
    };
    CapturedOutput captured;
    int pauses = 0;
    EXPECT_EQ(download(server, captured, &pauses), 0);
    EXPECT_EQ(captured.out.str(),
              "→ Download started\n\n"
              "\r\x1b[K⏳ Resolving download URL..."
              "\r\x1b[Kubuntu.iso   50% [==========>         ]  1.25 GB / 2.50 GB"
              "\r\x1b[K✅ ubuntu.iso — Complete (2.50 GB)\n");
    // Five polls need four pauses: none follows the answer that says "done". With the start
    // request that makes six requests.
    EXPECT_EQ(pauses, 4);
    ASSERT_EQ(server.requests.size(), 6u);
    EXPECT_EQ(server.requests[1].url, "http://127.0.0.1:5000/vm/images/status");
    EXPECT_EQ(server.requests[1].timeout, kShortRequestTimeout);
    EXPECT_EQ(server.requests[1].token, "T");
}

// Here the start answer alone settles the matter, so one request is made and the status is 0, even
// for an error. The first case also has "success" and a file name, like the answers that do lead
// to polling; its message is what differs.
TEST(DownloadLoopTest, EndsWithoutPolling) {
    struct Case {
        const char* start;
        const char* printed;
    };
    const Case cases[] = {
        {R"({"result":"success","message":"ubuntu.iso already downloaded","file":"ubuntu.iso"})",
         "→ ubuntu.iso already downloaded\n"},
        {R"({"result":"error","message":"No image found matching 'x'"})",
         "❌ No image found matching 'x'\n"},
        {R"({"result":"success"})", ""},
        {"[]", "❌ Empty or invalid response\n"},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        server.startAnswer = c.start;
        CapturedOutput captured;
        EXPECT_EQ(download(server, captured), 0);
        EXPECT_EQ(captured.out.str(), c.printed);
        EXPECT_EQ(server.requests.size(), 1u);
    }
}

// Once polling has begun, a download that does not complete ends with status 1. The start answers
// carry no message, so just an empty line precedes the progress line.
TEST(DownloadLoopTest, FailureAndServerCancel) {
    ScriptedServer failing;
    failing.startAnswer = R"({"result":"success","file":"ubuntu.iso"})";
    failing.statusAnswers = {
        R"({"downloads":[{"file":"ubuntu.iso","status":"error","error":"boom"}]})"};
    CapturedOutput failed;
    EXPECT_EQ(download(failing, failed), 1);
    EXPECT_EQ(failed.out.str(), "\n\r\x1b[K❌ Download failed: boom\n");

    // The application's transfer errors already begin with "Download failed: ".
    ScriptedServer prefixed;
    prefixed.startAnswer = R"({"result":"success","file":"ubuntu.iso"})";
    prefixed.statusAnswers = {
        R"({"downloads":[{"file":"ubuntu.iso","status":"error",)"
        R"("error":"Download failed: Failed to connect to 127.0.0.1 port 9"}]})"};
    CapturedOutput refused;
    EXPECT_EQ(download(prefixed, refused), 1);
    EXPECT_EQ(refused.out.str(),
              "\n\r\x1b[K❌ Download failed: Failed to connect to 127.0.0.1 port 9\n");

    ScriptedServer cancelled;
    cancelled.startAnswer = R"({"result":"success","file":"ubuntu.iso"})";
    cancelled.statusAnswers = {R"({"downloads":[{"file":"ubuntu.iso","status":"cancelled"}]})"};
    CapturedOutput stopped;
    // Cancelled elsewhere (another client, the application's window): the image was not got.
    EXPECT_EQ(download(cancelled, stopped), 1) << "a cancelled download ended with success";
    EXPECT_EQ(stopped.out.str(), "\n\r\x1b[K⚠️  Download was cancelled.\n");
}

TEST(DownloadLoopTest, InterruptCancelsOnTheServer) {
    // In this style the death test runs the test program anew for the child process, so the signal
    // strikes a fresh process and not the one running the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto interruptedDownload = [] {
        // Everything goes to standard error, where the death test can see it.
        Output output(std::cerr, std::cerr);
        DownloadHooks hooks;
        int polls = 0;
        hooks.send = [&polls](const HttpRequest& request) {
            if (request.url.find("/get") != std::string::npos) {
                return ok(R"({"result":"success","file":"ubuntu.iso"})");
            }
            if (request.url.find("/cancel") != std::string::npos) {
                std::cerr << "CANCEL " << request.url << " " << request.token << std::endl;
                return ok("{}");
            }
            // Only status requests reach this count, since the other two paths have returned by
            // now. The signal comes on the second poll, when the loop has already been through one
            // full round.
            if (++polls == 2) ::kill(::getpid(), SIGINT);
            return ok(R"({"downloads":[{"file":"ubuntu.iso","status":"downloading"}]})");
        };
        // A real sleep, so that the loop does not spin while the signal is being dealt with.
        hooks.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
        runDownload("http://127.0.0.1:5000/vm/images/get?q=u", "T", kConfig, output, hooks);
    };
    // The process itself must exit with 0; if runDownload merely returned, the death test would
    // fail. The pattern wants the cancel request, with the file name and token, before the closing
    // message, and its final "$" allows no output after that.
    EXPECT_EXIT(
        interruptedDownload(), ::testing::ExitedWithCode(0),
        "CANCEL http://127.0.0.1:5000/vm/images/cancel\\?q=ubuntu.iso T\n\n\n⚠️  Download "
        "cancelled.\n$");
}

}  // namespace
}  // namespace zelk
