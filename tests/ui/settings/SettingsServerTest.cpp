#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <random>
#include <sys/stat.h>

#include "SettingsFixture.h"
#include "common/AtomicFile.h"
#include "server/access/AuthenticationServices.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/access/SessionRoutes.h"
#include "server/access/TokenRoutes.h"
#include "server/http/HTTPServer.h"
#include "server/http/HTTPTestSupport.h"
#include "server/routes/RouteDispatch.h"
#include "server/routes/RouteTable.h"
#include "support/TestFiles.h"
#include "server/http/CertificateManager.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/settings/model/CliSettingsModel.h"
#include "ui/settings/view/SettingsWindow.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// A port of the window's range that nothing listens on now, on any address.
int freeWindowPort() {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = std::uniform_int_distribution(40000, 50000)(pick);
        if (port == 49152) continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

// What a shell command printed on its standard output.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// A self-signed identity for 127.0.0.1 made by the openssl tool, exported with `password`.
fs::path makeBundleWithOpenSSL(const fs::path& folder, const std::string& password) {
    const auto key = folder / "key.pem";
    const auto cert = folder / "cert.pem";
    const auto bundle = folder / "made.p12";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' 2>/dev/null && openssl pkcs12 -export -inkey '" +
        key.string() + "' -in '" + cert.string() + "' -out '" + bundle.string() +
        "' -passout pass:" + password + " 2>/dev/null";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return bundle;
}

// The application's server façade over the real server.
class LiveServerControl : public ServerControl {
public:
    explicit LiveServerControl(HTTPServer& server) : server_(server) {}
    void stop() override {
        ++stops;
        server_.stop();
    }
    void start(int port) override {
        ++starts;
        server_.start(port);
    }
    std::optional<std::string> certificateError() const override {
        return server_.certificateError();
    }

    int stops = 0;
    int starts = 0;

private:
    HTTPServer& server_;
};

// The settings window over a real server with the token, session and dashboard-login routes.
// Requests run on a worker thread while the test thread serves the main queue, where the
// routes do their work.
class SettingsServerTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        ASSERT_TRUE(group().setCliToken("FIRST-MASTER-TOKEN").success);

        sessions = std::make_unique<SessionManager>(mainQueue, AccessClock::system());
        ServerHooks hooks;
        installAuthentication(hooks, makeAuthenticationServices(AccessClock::system(), *sessions, {}));
        installSessionRoutes(hooks, *sessions, AccessClock::system());
        auto routes = std::make_shared<RouteTable>();
        registerServerModeRoute(*routes);
        registerTokenRoutes(*routes, AccessClock::system());
        installRouteDispatcher(hooks, routes, std::make_shared<FakeServerContext>());
        http = std::make_unique<HTTPServer>(hooks, nullptr);
        control = std::make_unique<LiveServerControl>(*http);
        ui->context.server = control.get();
        // The port was free when it was picked; another program may bind it first, and the
        // server then starts on another one.
        for (int attempt = 0; attempt < 5 && !http->isRunning(); ++attempt) {
            firstPort = freeWindowPort();
            ASSERT_NE(firstPort, 0);
            ASSERT_TRUE(group().setHttpPort(firstPort).success);
            http->start(firstPort);
            http->waitForControlQueue();
        }
        ASSERT_TRUE(http->isRunning()) << "port " << firstPort;
    }

    void TearDown() override {
        deleteUiTopLevelWindows();
        http.reset();
        sessions.reset();
        SettingsFixture::TearDown();
    }

    SettingsWindow& openCli() {
        window = new SettingsWindow(ui->context, SettingsWindow::Parts{});
        window->show();
        window->selectTab(SettingsTab::cli);
        QCoreApplication::processEvents();
        return *window;
    }

    template <class T>
    T* child(const char* name) {
        auto* found = window->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // The server's answer to `request`, none when the connection was refused.
    std::optional<WireResponse> send(int port, const std::string& request,
                                     const std::string& client = "127.0.0.1") {
        http->waitForControlQueue();
        const auto exchanged = onWorker([&] {
            return exchangeBytes(static_cast<unsigned short>(port), request,
                                 std::chrono::seconds(20), client);
        });
        if (exchanged.received.empty()) return std::nullopt;
        return parseWireResponse(exchanged.received);
    }

    // The status of GET /api/token-info with the token, 0 when the connection was refused.
    unsigned tokenInfo(int port, const std::string& token, const std::string& client = "127.0.0.1") {
        const auto response =
            send(port, getRequest("/api/token-info", {"X-Auth-Token: " + token}), client);
        return response ? response->status : 0;
    }

    // Ticks the HTTPS switch and picks `bundle` in the file panel it opens.
    void switchHttpsOnWith(const fs::path& bundle) {
        child<QCheckBox>("httpsEnabled")->click();
        QFileDialog* panel = nullptr;
        for (auto* candidate : window->findChildren<QFileDialog*>()) {
            if (candidate->isVisible()) panel = candidate;
        }
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->windowTitle(), "Select Certificate");
        panel->selectFile(QString::fromStdString(bundle.string()));
        static_cast<QDialog*>(panel)->accept();  // the panel's own check of the choice runs
        QCoreApplication::processEvents();
    }

    void importWithPassword(const std::string& password) {
        auto* field = child<QLineEdit>("certPassword");
        ASSERT_TRUE(field->isVisible());
        QTest::keyClicks(field, QString::fromStdString(password));
        child<QPushButton>("importCertificate")->click();
        QCoreApplication::processEvents();
    }

    // What curl prints for GET /api/token-info with the first token: the status, "000" when
    // it could not connect or speak the scheme.
    std::string curlStatus(const std::string& scheme, int port) {
        http->waitForControlQueue();
        const std::string command =
            "curl -k -s -o /dev/null -m 20 -w '%{http_code}' -H 'X-Auth-Token: FIRST-MASTER-TOKEN' " +
            scheme + "://127.0.0.1:" + std::to_string(port) + "/api/token-info";
        return onWorker([&] { return commandOutput(command); });
    }

    std::unique_ptr<SessionManager> sessions;
    std::unique_ptr<HTTPServer> http;
    std::unique_ptr<LiveServerControl> control;
    SettingsWindow* window = nullptr;
    int firstPort = 0;
};

TEST_F(SettingsServerTest, ANewPortAndTheRestartButtonMoveTheServer) {
    EXPECT_EQ(tokenInfo(firstPort, "FIRST-MASTER-TOKEN"), 200u);
    openCli();
    // The port was free when it was picked; another program may bind it before the restart,
    // and the user then picks another one.
    int secondPort = 0;
    for (int attempt = 0; attempt < 5 && int(http->boundPort()) != secondPort; ++attempt) {
        secondPort = freeWindowPort();
        ASSERT_NE(secondPort, 0);
        auto* port = child<QLineEdit>("httpPort");
        port->setText(QString::number(secondPort));
        emit port->editingFinished();
        EXPECT_EQ(group().httpPort(), secondPort);
        child<IconButtonView>("restartServer")->click();
        http->waitForControlQueue();
    }
    EXPECT_EQ(tokenInfo(secondPort, "FIRST-MASTER-TOKEN"), 200u);
    EXPECT_EQ(tokenInfo(firstPort, "FIRST-MASTER-TOKEN"), 0u) << "the old port refuses the connection";
    EXPECT_EQ(int(http->boundPort()), secondPort);
    EXPECT_EQ(tokenInfo(secondPort, "not-the-token"), 401u);
}

TEST_F(SettingsServerTest, TheAllowlistEditorDecidesForRemoteClientsWithoutARestart) {
    openCli();
    child<QCheckBox>("externalAccess")->click();
    ASSERT_TRUE(settings().value(SettingsKeys::externalAccess));
    http->waitForControlQueue();
    EXPECT_EQ(http->boundAddress(), "0.0.0.0");
    child<QCheckBox>("allowlistEnabled")->click();
    ASSERT_TRUE(window->cliModel().allowlistEnabled());
    const int startsBefore = control->starts;

    // Enabled and empty: every remote client is refused, the local one passes.
    const auto refused =
        send(firstPort, getRequest("/api/token-info", {"X-Auth-Token: FIRST-MASTER-TOKEN"}), "127.0.0.2");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->body,
              R"({"result":"error","message":"Forbidden: your IP address is not allowed."})");
    EXPECT_EQ(tokenInfo(firstPort, "FIRST-MASTER-TOKEN", "127.0.0.1"), 200u);

    struct Step {
        const char* action;  // "add <entry>" or "remove <entry>"
        unsigned remote;     // the answer to 127.0.0.2
    };
    const Step steps[] = {{"add 127.0.0.2", 200}, {"remove 127.0.0.2", 403},
                          {"add 127.0.0.0/30", 200}, {"add 10.0.0.0/8", 200},
                          {"remove 127.0.0.0/30", 403}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.action);
        const std::string text = step.action;
        const std::string entry = text.substr(text.find(' ') + 1);
        if (text.starts_with("add")) {
            auto* field = child<QLineEdit>("allowlistEntry");
            field->clear();
            QTest::keyClicks(field, QString::fromStdString(entry));
            QTest::keyClick(field, Qt::Key_Return);
        } else {
            QCoreApplication::processEvents();  // the layout shows new lines afterwards
            IconButtonView* remove = nullptr;
            for (auto* button : window->findChildren<IconButtonView*>()) {
                if (button->isVisible() &&
                    button->toolTip() == QString::fromStdString("Remove " + entry)) {
                    remove = button;
                }
            }
            ASSERT_NE(remove, nullptr);
            remove->click();
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(tokenInfo(firstPort, "FIRST-MASTER-TOKEN", "127.0.0.2"), step.remote);
        EXPECT_EQ(tokenInfo(firstPort, "FIRST-MASTER-TOKEN", "127.0.0.1"), 200u);
    }
    EXPECT_EQ(control->starts, startsBefore) << "the list applies to the running server";
}

TEST_F(SettingsServerTest, RegeneratingTheTokenRefusesTheOldTokenAndItsSessions) {
    const std::string body = R"({"token":"FIRST-MASTER-TOKEN"})";
    const auto login = send(firstPort, "POST /auth/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200u) << login->raw;
    const auto setCookie = login->header("Set-Cookie").value_or("");
    const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));
    const auto withSession = [&] {
        const auto response = send(firstPort, getRequest("/api/token-info", {cookie}));
        return response ? response->status : 0u;
    };
    EXPECT_EQ(withSession(), 200u);

    openCli();
    const int startsBefore = control->starts;
    child<IconButtonView>("regenerateToken")->click();
    const std::string fresh = group().cliToken();
    ASSERT_NE(fresh, "FIRST-MASTER-TOKEN");
    EXPECT_EQ(control->starts, startsBefore) << "no restart";

    EXPECT_EQ(tokenInfo(firstPort, "FIRST-MASTER-TOKEN"), 401u);
    EXPECT_EQ(withSession(), 401u) << "a session opened with the old token";
    EXPECT_EQ(tokenInfo(firstPort, fresh), 200u);
}

TEST_F(SettingsServerTest, AnOpenSSLBundleImportedThroughTheWindowServesHTTPS) {
    TemporaryDirectory made;
    const auto bundle = makeBundleWithOpenSSL(made.path(), "s3cret");
    openCli();
    EXPECT_EQ(curlStatus("http", firstPort), "200");

    // A wrong password: the window says so and HTTPS stays off.
    switchHttpsOnWith(bundle);
    importWithPassword("wrong");
    EXPECT_EQ(child<QLabel>("certError")->text(), "Incorrect password for the certificate file.");
    EXPECT_TRUE(child<QLabel>("certError")->isVisible());
    EXPECT_FALSE(group().httpsEnabled());
    EXPECT_FALSE(child<QCheckBox>("httpsEnabled")->isChecked());

    // The right one: the bundle is kept owner-only, the server restarts speaking TLS.
    switchHttpsOnWith(bundle);
    importWithPassword("s3cret");
    EXPECT_TRUE(group().httpsEnabled());
    EXPECT_TRUE(child<QCheckBox>("httpsEnabled")->isChecked());
    const auto stored = bundles.path() / "server.p12";
    struct stat info {};
    ASSERT_EQ(::stat(stored.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(curlStatus("https", firstPort), "200");
    EXPECT_EQ(http->certificateError(), std::nullopt);
    EXPECT_FALSE(child<QLabel>("certError")->isVisible());

    // Switched off: the bundle and its password go, plain HTTP again.
    const auto secret = CertificateManager::shared().passwordFile();
    EXPECT_TRUE(fs::exists(secret));
    child<QCheckBox>("httpsEnabled")->click();
    EXPECT_FALSE(group().httpsEnabled());
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_FALSE(fs::exists(secret));
    EXPECT_EQ(curlStatus("http", firstPort), "200");
}

// HTTPS on, but the stored password no longer opens the certificate (or is gone): the server
// serves plain HTTP on this computer only, and the CLI tab says that, with the address it
// serves and the port as it is typed.
TEST_F(SettingsServerTest, AServerWhoseHTTPSCouldNotStartIsShownAsItServes) {
    TemporaryDirectory made;
    const auto bundle = makeBundleWithOpenSSL(made.path(), "s3cret");
    openCli();
    switchHttpsOnWith(bundle);
    importWithPassword("s3cret");
    ASSERT_EQ(curlStatus("https", firstPort), "200");
    const auto secret = CertificateManager::shared().passwordFile();
    const struct {
        const char* label;
        std::optional<std::string> password;  // none: the stored password is gone
        std::string error;
    } cases[] = {
        {"a wrong password", "wrong", "Incorrect password for the certificate file."},
        {"no password", std::nullopt, "Certificate password not found in the secret store."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.password) {
            ASSERT_TRUE(common::writeFileAtomically(secret, *c.password, 0600).success);
        } else {
            fs::remove(secret);
        }
        child<IconButtonView>("restartServer")->click();
        EXPECT_EQ(curlStatus("http", firstPort), "200");
        EXPECT_EQ(curlStatus("https", firstPort), "000");
        EXPECT_EQ(http->boundAddress(), "127.0.0.1");
        EXPECT_EQ(child<QLabel>("httpsStatus")->text().toStdString(),
                  "HTTPS could not start: " + c.error +
                      " The server serves HTTP, on this device only, until that is fixed.");
        EXPECT_EQ(child<QLabel>("dashboardAddress")->text().toStdString(),
                  "Access from this device only at http://localhost:" + std::to_string(firstPort) +
                      "/dashboard");
        // The tests' locale (en_US) groups digits: a port is shown without.
        EXPECT_EQ(child<QLineEdit>("httpPort")->text(), QString::number(firstPort));
    }
}

}  // namespace
}  // namespace brennix::test
