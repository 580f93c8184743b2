#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "LiveServerFixture.h"
#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "model/TerminalTheme.h"
#include "server/routes/DashboardEndpoints.h"
#include "support/BadFileForms.h"

namespace brennix::test {
namespace {

using nlohmann::json;

class DashboardEndpointsTest : public LiveServerTest {
protected:
    json body(const WireResponse& response) { return json::parse(response.body); }

    void writeBundleFile(const std::string& name, const std::string& bytes) {
        std::ofstream(*context->bundles / "vm.zelk" / name, std::ios::binary) << bytes;
    }
};

const json kUnauthorized = {{"result", "error"}, {"message", "Unauthorized"}};

TEST_F(DashboardEndpointsTest, ConsoleConfigAnswersThePortsColoursAndSocketPath) {
    startServer();
    const auto light = get("/api/console-config?name=vm&token=W&port=0");
    ASSERT_EQ(light.status, 200u);
    EXPECT_EQ(light.header("Content-Type"), "application/json");
    EXPECT_EQ(body(light), (json{{"vmName", "vm"},
                                 {"portIndex", 0},
                                 {"wsPath", "/ws/console/vm/0?token=W"},
                                 {"bgHex", "#ffffff"},
                                 {"toolbarBg", "#e8e8e8"},
                                 {"toolbarBorder", "#cccccc"},
                                 {"titleColor", "#555555"},
                                 {"titleStrong", "#1a1a1a"},
                                 {"xtermTheme", webTheme(TerminalTheme::light)},
                                 {"paused", false},
                                 {"portMode", "Console"}}));
    EXPECT_NE(light.body.find(R"("\/ws\/console\/vm\/0?token=W")"), std::string::npos);

    const auto nord = body(get("/api/console-config?name=vm&token=W&port=1"));
    EXPECT_EQ(nord["bgHex"], "#2e3440");
    EXPECT_EQ(nord["toolbarBg"], "#111111");
    EXPECT_EQ(nord["toolbarBorder"], "#333333");
    EXPECT_EQ(nord["titleColor"], "#aaaaaa");
    EXPECT_EQ(nord["titleStrong"], "#f0f0f0");
    EXPECT_EQ(nord["xtermTheme"], json(webTheme(TerminalTheme::nord)));
    EXPECT_EQ(nord["portMode"], "File");

    struct Case {
        std::string port;
        int index;
    };
    for (const auto& [port, index] : {Case{"5", 5}, Case{"-1", -1}}) {
        const auto outside = body(get("/api/console-config?name=vm&token=W&port=" + port));
        EXPECT_EQ(outside["portIndex"], index);
        EXPECT_EQ(outside["bgHex"], hexString(backgroundColor(TerminalTheme::dark)));
        EXPECT_EQ(outside["toolbarBg"], "#111111");
        EXPECT_EQ(outside["wsPath"], "/ws/console/vm/" + port + "?token=W");
        EXPECT_EQ(outside["portMode"], "");
    }
}

TEST_F(DashboardEndpointsTest, ConsoleConfigEncodesTheNameForThePath) {
    context->machines["what?"] = {"W3", {}, 0, {}};
    context->live["what?"] = std::make_shared<FakeLiveMachine>("W3");
    startServer();
    EXPECT_EQ(body(get("/api/console-config?name=My%20VM&token=W2&port=0"))["wsPath"],
              "/ws/console/My%20VM/0?token=W2");
    EXPECT_EQ(body(get("/api/console-config?name=what%3F&token=W3&port=0"))["wsPath"],
              "/ws/console/what%3F/0?token=W3");
    const std::pair<std::string, std::string> names[] = {
        {"a-b._~!$&'()*+,;=:/@", "a-b._~!$&'()*+,;=:/@"},
        {"x y?#%", "x%20y%3F%23%25"},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& [name, encoded] : names) EXPECT_EQ(encodedSocketName(name), encoded);
}

TEST_F(DashboardEndpointsTest, ConfigurationEndpointsRefuseAnythingButTheWebToken) {
    startServer();
    for (const std::string endpoint :
         {"/api/console-config", "/api/screen-config", "/api/ssh-config"}) {
        for (const std::string& query :
             std::vector<std::string>{"?name=vm&token=" + master + "&port=0",
                                      "?name=vm&token=W2&port=0", "?name=idle&token=W&port=0"}) {
            SCOPED_TRACE(endpoint + query);
            const auto answer = get(endpoint + query);
            EXPECT_EQ(answer.status, 401u);
            EXPECT_EQ(body(answer), kUnauthorized);
        }
    }
    onMain([&] { context->mainWindow = false; });
    const auto answer = get("/api/console-config?name=vm&token=W&port=0");
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(body(answer), kUnauthorized);
}

TEST_F(DashboardEndpointsTest, SSHConfigSaysWhereSSHIsReachedAndOnlyWhetherCredentialsAreStored) {
    const auto passphrase = common::GroupUserDefaultManager::shared().credentialPassphrase();
    const auto storedPassword = *common::encryptAESGCM("hunter2", passphrase);
    const auto storedKey = *common::encryptAESGCM("-----BEGIN PRIVATE KEY-----", passphrase);
    auto& config = context->configs["vm"];
    config.ssh.username = "alice";
    config.ssh.authType = SSHAuthType::privateKey;
    config.ssh.encryptedPassword = storedPassword;
    config.ssh.encryptedPrivateKey = storedKey;
    context->machines["vm"].activeForwards = {
        {PortForwardingProtocol::tcp, "127.0.0.1", 40022, "10.0.1.20", 22}};
    startServer();

    const auto answer = get("/api/ssh-config?name=vm&token=W");
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(body(answer), (json{{"wsPath", "/ws/ssh/vm?token=W"},
                                  {"ip", "127.0.0.1"},
                                  {"hasIP", true},
                                  {"sshUsername", "alice"},
                                  {"sshPort", 22},
                                  {"sshAuthType", "privateKey"},
                                  {"hasStoredPassword", true},
                                  {"hasStoredPrivateKey", true}}));
    // Neither the texts nor their nonces appear, in plain or JSON-escaped form.
    std::vector<std::string> secrets{storedPassword, storedKey, passphrase};
    for (const auto& text : {storedPassword, storedKey}) {
        secrets.push_back(json::parse(text)["iv"].get<std::string>());
    }
    for (const std::string& secret : secrets) {
        EXPECT_EQ(answer.body.find(secret), std::string::npos);
        EXPECT_EQ(answer.body.find(json(secret).dump()), std::string::npos);
        EXPECT_EQ(answer.body.find(std::regex_replace(secret, std::regex("/"), "\\/")),
                  std::string::npos);
    }
}

TEST_F(DashboardEndpointsTest, SSHConfigFollowsTheForwardsToTheSSHPort) {
    const HostForward tcp22{PortForwardingProtocol::tcp, "127.0.0.1", 40022, "10.0.1.20", 22};
    const HostForward udp22{PortForwardingProtocol::udp, "127.0.0.1", 40022, "10.0.1.20", 22};
    const HostForward tcp2222{PortForwardingProtocol::tcp, "0.0.0.0", 42222, "10.0.1.20", 2222};
    struct Case {
        const char* name;
        std::int64_t sshPort;
        std::vector<HostForward> forwards;
        std::string ip;
    };
    const Case cases[] = {
        {"no forward", 22, {}, ""},
        {"UDP to 22 only", 22, {udp22}, ""},
        {"forward to the configured port", 2222, {tcp2222}, "127.0.0.1"},
        {"forward to 22 with another configured port", 2222, {tcp22}, "127.0.0.1"},
    };
    startServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] {
            context->configs["vm"].ssh.port = c.sshPort;
            context->machines["vm"].activeForwards = c.forwards;
        });
        const auto answer = body(get("/api/ssh-config?name=vm&token=W"));
        EXPECT_EQ(answer["ip"], c.ip);
        EXPECT_EQ(answer["hasIP"], !c.ip.empty());
        EXPECT_EQ(answer["sshPort"], c.sshPort);
        EXPECT_EQ(answer["hasStoredPassword"], false);
        EXPECT_EQ(answer["hasStoredPrivateKey"], false);
    }

    onMain([&] { context->configs.erase("vm"); });
    const auto missing = get("/api/ssh-config?name=vm&token=W");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(body(missing), (json{{"result", "error"}, {"message", "VM not found"}}));
}

TEST_F(DashboardEndpointsTest, ConsoleConfigWithoutAConfigurationUsesTheDarkTheme) {
    context->configs.erase("vm");
    startServer();
    const auto answer = get("/api/console-config?name=vm&token=W&port=0");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(body(answer)["bgHex"], "#1a1a1a");
    EXPECT_EQ(body(answer)["xtermTheme"], json(webTheme(TerminalTheme::dark)));
}

TEST_F(DashboardEndpointsTest, ScreenConfigHandsTheMasterTokenOnlyToItsHolder) {
    startServer();
    const auto plain = body(get("/api/screen-config?name=vm&token=W"));
    EXPECT_EQ(plain, (json{{"vmName", "vm"},
                           {"token", "W"},
                           {"authToken", ""},
                           {"arm64", false},
                           {"osType", "Linux"},
                           {"serialPorts",
                            json::array({{{"index", 0}, {"name", "Port A"}, {"mode", "Console"}},
                                         {{"index", 1}, {"name", "Port B"}, {"mode", "File"}}})},
                           {"balloonOk", true},
                           {"configuredMB", 2048},
                           {"displayHost", false},
                           {"displayWidth", 1280},
                           {"displayHeight", 800}}));
    EXPECT_EQ(body(get("/api/screen-config?name=vm&token=W", {"X-Auth-Token: " + master}))
                  ["authToken"],
              master);
    EXPECT_EQ(body(get("/api/screen-config?name=vm&token=W", {"X-Auth-Token: W"}))["authToken"],
              "");
}

TEST_F(DashboardEndpointsTest, ScreenConfigWithoutAConfigurationAnswersTheDefaults) {
    context->configs.erase("vm");
    startServer();
    const auto answer = body(get("/api/screen-config?name=vm&token=W"));
    EXPECT_EQ(answer["serialPorts"], json::array());
    EXPECT_EQ(answer["balloonOk"], false);
    EXPECT_EQ(answer["configuredMB"], 0);
    EXPECT_EQ(answer["displayHost"], false);
    EXPECT_EQ(answer["displayWidth"], 0);
    EXPECT_EQ(answer["displayHeight"], 0);
    EXPECT_EQ(answer["osType"], "linux");
    EXPECT_EQ(answer.size(), 11u);
}

TEST_F(DashboardEndpointsTest, RegistrationCountsViewersOfARunningMachine) {
    startServer();
    for (const std::string target :
         {"/vm/screen/register?name=vm&token=W", "/vm/screen/registerX?name=vm&token=W",
          "/vm/screen/unregister?name=vm&token=W"}) {
        const auto answer = get(target);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, R"({"result":"success"})");
    }
    EXPECT_EQ(vm->count("acquireWebDisplay"), 2u);
    EXPECT_EQ(vm->count("releaseWebDisplay"), 1u);
    for (const std::string& target :
         std::vector<std::string>{"/vm/screen/register?name=vm&token=" + master,
                                  "/vm/screen/register?name=idle&token=W"}) {
        const auto answer = get(target);
        EXPECT_EQ(answer.status, 401u);
        EXPECT_EQ(answer.body, R"({"result":"error","message":"Unauthorized or VM not found"})");
    }
    EXPECT_EQ(vm->count("acquireWebDisplay"), 2u);
}

TEST_F(DashboardEndpointsTest, InputEventsReachTheHookInOrderWithTheWebTokenOnly) {
    vm->setInjectHook([](const std::string&) {});
    startServer();
    const std::string events = R"([{"type":"keydown","keyCode":0},{"type":"keyup","keyCode":0}])";
    auto answer = post("/vm/input?name=vm&token=W", events);
    EXPECT_EQ(answer.body, R"({"result":"ok"})");
    ASSERT_TRUE(eventually([&] { return vm->injected().size() == 2; }));
    EXPECT_EQ(vm->injected(), (std::vector<std::string>{R"({"keyCode":0,"type":"keydown"})",
                                                        R"({"keyCode":0,"type":"keyup"})"}));

    // A web token that does not reach the machine is refused in the answer, and nothing is
    // handed to the machine; nor is a machine that takes no input said to have taken it.
    answer = post("/vm/input?name=vm&token=WRONG", events);
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(nlohmann::json::parse(answer.body, nullptr, false).value("message", ""),
              "Unauthorized")
        << answer.body;
    EXPECT_EQ(vm->injectCalls(), 2u);
    vm->setInjectHook({});
    answer = post("/vm/input?name=vm&token=W", events);
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(answer.body, R"({"result":"error","message":"The VM takes no input now"})");
    EXPECT_EQ(vm->injectCalls(), 3u);
    EXPECT_EQ(vm->injected().size(), 2u);
}

TEST_F(DashboardEndpointsTest, ScreenshotChecksTheTokenBeforeTellingAnythingAboutTheLibrary) {
    startServer();
    struct Case {
        std::string query;
        std::vector<std::string> headers;
        unsigned status;
        std::string body;
    };
    const std::string notRunning =
        R"({"result":"error","stopped":true,"message":"VM is not running"})";
    const std::string unauthorized = R"({"result":"error","message":"Unauthorized"})";
    const std::vector<Case> cases = {
        {"name=nosuch", {"X-Auth-Token: " + master}, 404,
         R"({"result":"error","message":"VM not found"})"},
        {"name=idle", {"X-Auth-Token: " + master}, 200, notRunning},
        {"name=vm&token=WRONG", {}, 401, unauthorized},
        {"name=nosuch&token=WRONG", {}, 401, unauthorized},
        {"name=idle&token=WRONG", {}, 401, unauthorized},
        {"name=idle&token=W", {}, 401, unauthorized},
    };
    for (const auto& [query, headers, status, expected] : cases) {
        SCOPED_TRACE(query);
        const auto answer = get("/vm/screenshot?" + query, headers);
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.body, expected);
    }
    EXPECT_EQ(vm->count("noteWebHttpActivity"), 0u);

    onMain([&] { context->mainWindow = false; });
    const auto notReady = get("/vm/screenshot?name=vm&token=W");
    EXPECT_EQ(notReady.status, 500u);
    EXPECT_EQ(notReady.body, R"({"result":"error","message":"App not ready"})");
}

TEST_F(DashboardEndpointsTest, ScreenshotOfAMachineThatIsNotRunningAnswersItsState) {
    startServer();
    struct Case {
        std::function<void()> change;
        std::string body;
    };
    const std::vector<Case> cases = {
        {[&] { context->suspended = {"vm"}; },
         R"({"result":"error","suspended":true,"message":"VM is suspended"})"},
        {[&] {
             context->suspended.clear();
             context->states["vm"] = MachineState::paused;
         },
         R"({"result":"error","paused":true,"message":"VM is paused"})"},
        {[&] { context->states["vm"] = MachineState::error; },
         R"({"result":"error","stopped":true,"message":"VM is not running"})"},
    };
    std::size_t noted = 0;
    for (const auto& [change, expected] : cases) {
        onMain(change);
        const auto answer = get("/vm/screenshot?name=vm&token=W");
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, expected);
        EXPECT_EQ(vm->count("noteWebHttpActivity"), ++noted);
    }
}

TEST_F(DashboardEndpointsTest, ScreenshotCarriesAnEntityTagAndAnswers304ForTheSameImage) {
    std::string image = "\x89PNG first image";
    std::mutex mutex;
    vm->setPngHook([&](ImageDataCompletion completion) {
        std::lock_guard lock(mutex);
        completion(std::vector<std::uint8_t>(image.begin(), image.end()));
    });
    startServer();
    const auto first = get("/vm/screenshot?name=vm&token=W&format=png");
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(first.header("Content-Type"), "image/png");
    EXPECT_EQ(first.body, image);
    const auto tag = first.header("ETag");
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag, screenshotEntityTag(std::vector<std::uint8_t>(image.begin(), image.end())));
    EXPECT_TRUE(tag->starts_with("\"h") && tag->ends_with("\""));

    const auto same = get("/vm/screenshot?name=vm&token=W&format=png", {"If-None-Match: " + *tag});
    EXPECT_EQ(same.status, 304u);
    EXPECT_EQ(same.body, "");

    {
        std::lock_guard lock(mutex);
        image = "\x89PNG second image";
    }
    const auto changed =
        get("/vm/screenshot?name=vm&token=W&format=png", {"If-None-Match: " + *tag});
    EXPECT_EQ(changed.status, 200u);
    EXPECT_EQ(changed.body, image);
    EXPECT_NE(changed.header("ETag"), tag);
}

TEST_F(DashboardEndpointsTest, ScreenshotFormatAndQualityChooseTheHook) {
    vm->setPngHook([](ImageDataCompletion completion) { completion(std::vector<std::uint8_t>{1}); });
    vm->setJpegHook([](double, ImageDataCompletion completion) {
        completion(std::vector<std::uint8_t>{2});
    });
    startServer();
    struct Case {
        std::string query;
        std::string call;
    };
    const std::vector<Case> cases = {
        {"&format=png", "captureScreenshotPng"},
        {"&format=PNG", "captureScreenshotJpeg 1"},
        {"&format=jpeg", "captureScreenshotJpeg 1"},
        {"", "captureScreenshotJpeg 1"},
        {"&quality=0.05", "captureScreenshotJpeg 0.1"},
        {"&quality=7", "captureScreenshotJpeg 1"},
        {"&quality=abc", "captureScreenshotJpeg 1"},
        {"&quality=%200.5", "captureScreenshotJpeg 1"},
        {"&quality=0.5", "captureScreenshotJpeg 0.5"},
    };
    for (const auto& [query, call] : cases) {
        SCOPED_TRACE(query);
        const auto answer = get("/vm/screenshot?name=vm&token=W" + query);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(vm->calls().back(), call);
    }
}

TEST_F(DashboardEndpointsTest, ScreenshotFallsBackToTheJpegHookAndThenTheBundleFile) {
    vm->setJpegHook([](double, ImageDataCompletion completion) {
        completion(std::vector<std::uint8_t>{0xFF, 0xD8});
    });
    startServer();
    const auto jpeg = get("/vm/screenshot?name=vm&token=W&format=png");
    EXPECT_EQ(jpeg.status, 200u);
    EXPECT_EQ(jpeg.header("Content-Type"), "image/jpeg");

    const std::string noImage =
        R"({"result":"error","message":"No live display stream. Please wait..."})";
    vm->setJpegHook([](double, ImageDataCompletion completion) { completion(std::nullopt); });
    auto answer = get("/vm/screenshot?name=vm&token=W");
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, noImage);

    vm->setJpegHook({});
    answer = get("/vm/screenshot?name=vm&token=W");
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, noImage);

    writeBundleFile("screenshot.png", "\x89PNG stored");
    answer = get("/vm/screenshot?name=vm&token=W");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("Content-Type"), "image/png");
    EXPECT_EQ(answer.body, "\x89PNG stored");
    EXPECT_FALSE(answer.header("ETag"));
}

TEST_F(DashboardEndpointsTest, SerialDownloadServesOnlyAFileModePortsOwnFile) {
    startServer();
    const std::string header = "X-Auth-Token: " + master;
    const auto download = [&](const std::string& index) {
        return get("/vm/serial/download?name=vm&index=" + index, {header});
    };
    const std::string invalid = R"({"result":"error","message":"Invalid serial port"})";
    const std::string missing = R"({"result":"error","message":"Log file does not exist yet"})";
    for (const std::string index : {"0", "2", "-1"}) {
        const auto answer = download(index);
        EXPECT_EQ(answer.status, 404u) << index;
        EXPECT_EQ(answer.body, invalid) << index;
    }
    EXPECT_EQ(download("1").body, missing);

    writeBundleFile("serial1.log", "abc");
    const auto served = download("1");
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(served.body, "abc");
    EXPECT_EQ(served.header("Content-Disposition"), "attachment; filename=\"Port B.log\"");

    // A symbolic link is not followed: the answer says what is there instead of the log.
    std::filesystem::remove(*context->bundles / "vm.zelk" / "serial1.log");
    std::ofstream(home() / "secret.txt") << "secret";
    std::filesystem::create_symlink(home() / "secret.txt",
                                    *context->bundles / "vm.zelk" / "serial1.log");
    const auto linked = download("1");
    EXPECT_NE(linked.status, 404u) << linked.body;
    EXPECT_EQ(linked.body.find("secret"), std::string::npos) << linked.body;
    EXPECT_NE(linked.body.find("serial1.log"), std::string::npos) << linked.body;

    onMain([&] { context->configs["vm"].serialPorts[1].file = "../x"; });
    EXPECT_EQ(download("1").body, invalid);

    onMain([&] {
        context->configs["vm"].serialPorts[1].file = "serial2.log";
        context->configs["vm"].serialPorts[1].name = "My \"debug\" port";
    });
    writeBundleFile("serial2.log", "xyz");
    EXPECT_EQ(download("1").header("Content-Disposition"),
              "attachment; filename=\"My debug port.log\"");
}

// A log that is there and does not read is not a log that does not exist yet: the download
// answers why, naming the file; only a log that is truly absent is "does not exist yet".
TEST_F(DashboardEndpointsTest, SerialDownloadAnswersWhyALogThatIsThereDoesNotRead) {
    startServer();
    const std::filesystem::path log = *context->bundles / "vm.zelk" / "serial1.log";
    for (const auto& [form, label] : displayBadFileForms(true)) {
        SCOPED_TRACE(label);
        placeBadFileForm(log, form, "good line\n");
        const auto answer = [&] {
            std::optional<WithoutPermissionOverride> restricted;
            if (form == BadFileForm::unreadable) restricted.emplace(log);
            return get("/vm/serial/download?name=vm&index=1", {"X-Auth-Token: " + master});
        }();
        switch (form) {
            case BadFileForm::missing:
                EXPECT_EQ(answer.status, 404u);
                EXPECT_EQ(answer.body,
                          R"({"result":"error","message":"Log file does not exist yet"})");
                break;
            case BadFileForm::empty:
            case BadFileForm::garbage:
            case BadFileForm::notUTF8:
                // Its bytes, whatever they are.
                EXPECT_EQ(answer.status, 200u);
                EXPECT_EQ(answer.body, readText(log));
                break;
            default: {
                EXPECT_NE(answer.status, 404u) << answer.body;
                EXPECT_NE(answer.status, 200u) << answer.body;
                const auto said = json::parse(answer.body, nullptr, false);
                EXPECT_EQ(said.value("result", ""), "error") << answer.body;
                const std::string message = said.value("message", "");
                EXPECT_NE(message.find(log.string()), std::string::npos) << answer.body;
                // A link is refused as a link, whatever it leads to.
                if (const auto reason = badFileFormReason(form);
                    reason && form != BadFileForm::deviceLink) {
                    EXPECT_NE(message.find(*reason), std::string::npos) << answer.body;
                }
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(log, ignored);
    }
}

// A library that could not be listed tells nothing of whether a machine is in it: the screenshot
// and the serial log download answer why, naming the file that did not read, instead of "VM not
// found" or "Invalid serial port".
TEST_F(DashboardEndpointsTest, ALibraryThatCouldNotBeListedIsTheAnswerOfTheScreenEndpoints) {
    const std::filesystem::path settings = home() / "settings.json";
    context->library.clear();
    context->listingFailure = common::ReadFailure{
        settings, common::ReadFailureReason::undecodable, "syntax error at byte 1"};
    context->configs.erase("vm");
    startServer();
    const std::string header = "X-Auth-Token: " + master;
    for (const std::string uri : {"/vm/screenshot?name=vm", "/vm/screenshot?name=vm&token=W",
                                  "/vm/serial/download?name=vm&index=1"}) {
        SCOPED_TRACE(uri);
        // The page's web token instead of the master token for the second.
        const auto answer = uri.ends_with("token=W") ? get(uri) : get(uri, {header});
        EXPECT_NE(answer.status, 404u) << answer.body;
        EXPECT_NE(answer.status, 200u) << answer.body;
        const std::string message =
            json::parse(answer.body, nullptr, false).value("message", std::string());
        EXPECT_NE(message.find(settings.string()), std::string::npos) << answer.body;
        EXPECT_NE(message.find("syntax error at byte 1"), std::string::npos) << answer.body;
    }
}

}  // namespace
}  // namespace brennix::test
