/*
 * Drives the models behind the CLI and storage settings without any widgets, and checks what they
 * report, what reaches the disk and which outside calls they make. The fixture's server and UI
 * services record their calls as strings, and the services answer confirmations from a prepared
 * list. Certificates go through a real CertificateManager in a temporary folder, while sessions
 * run on a clock set by hand. A change of storage folder is carried out later on the main queue,
 * so those tests have to run the queue before they look at the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QTest>
#include <fstream>
#include <regex>

#include "core/EventBus.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/http/CertificateManager.h"
#include "ui/settings/SettingsFixture.h"
#include "support/TestFiles.h"
#include "support/TestIdentity.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/settings/model/CliSettingsModel.h"
#include "ui/settings/model/StorageSettings.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class CliSettingsTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        // The tests create and open PKCS#12 bundles, so the providers are loaded before the model
        // is used.
        loadCryptoProviders();
        model = std::make_unique<CliSettingsModel>(settings(), *library, ui->services,
                                                   certificates, &server, &sessions);
    }
    void TearDown() override {
        // The model was built on the fixture's library and services, so it is destroyed before
        // they are torn down.
        model.reset();
        SettingsFixture::TearDown();
    }

    fs::path writeBundle(const std::string& name, const std::string& bytes) {
        const auto path = home() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Chooses the file and imports it with `password`.
    void import(const fs::path& file, const std::string& password) {
        // Choosing a file only opens the password entry, and nothing is read into the settings
        // until importCertificate(). Each call starts again from the choice, because a failed
        // attempt can close the entry. A failed ASSERT leaves this helper only.
        model->certificateChosen(file);
        ASSERT_TRUE(model->showPasswordEntry());
        model->setCertPassword(password);
        model->importCertificate();
    }

    // Members are built in the order they are declared: the folder must exist before
    // `certificates` takes its path, and the clock before `sessions` receives it. Destruction runs
    // the other way round.
    TemporaryDirectory secrets;
    CertificateManager certificates{secrets.path()};
    // A fixed start, 500000 hours after the epoch, keeps session times independent of the real
    // clock.
    ManualAccessClock clock{std::chrono::system_clock::time_point(std::chrono::hours(500000))};
    SessionManager sessions{mainQueue, clock};
    std::unique_ptr<CliSettingsModel> model;
};

TEST_F(CliSettingsTest, DashboardAddressFollowsSchemeAccessAndPort) {
    struct Case {
        bool https, external;
        int port;
        const char* text;
    };
    // External access changes both the opening words and the host part, while HTTPS changes
    // nothing but the scheme. The four rows cover each combination.
    const Case cases[] = {
        {false, false, 49152, "Access from this device only at http://localhost:49152/dashboard"},
        {true, false, 49160, "Access from this device only at https://localhost:49160/dashboard"},
        {false, true, 40000,
         "Accessible from your local network at http://[device-ip]:40000/dashboard"},
        {true, true, 50000,
         "Accessible from your local network at https://[device-ip]:50000/dashboard"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CliSettingsModel::dashboardAddress(c.https, c.external, c.port), c.text);
    }
    // The model reads the stored values, also before any restart.
    settings().set(SettingsKeys::httpPort, 49170);
    EXPECT_EQ(model->dashboardAddress(),
              "Access from this device only at http://localhost:49170/dashboard");
}

TEST_F(CliSettingsTest, TokenCopyFallsBackAfterTwoSecondsAndRegenerateStoresAnUpperCaseUUID) {
    const std::string before = model->cliToken();
    EXPECT_EQ(before, group().cliToken());
    QElapsedTimer copied;
    // Started before the copy, so the measured time cannot come out shorter than the time the
    // copied state lasted.
    copied.start();
    model->copyToken();
    EXPECT_TRUE(model->tokenCopied());
    EXPECT_EQ(ui->services.calls.back(), "copyText|" + before);
    // The extra 30 seconds are only a ceiling for a slow machine. The wait ends as soon as the
    // state falls back, and the lower bound is checked separately below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->tokenCopied(); },
                                CliSettingsModel::kTokenCopiedMs + 30'000))
        << "the copied state never fell back";
    // A timer of seconds may fire up to a twentieth of its time early, and both it and the clock
    // that measures it count whole milliseconds: a tenth leaves room for both, and a state that
    // fell back at once or after a fraction of the time still fails.
    EXPECT_GE(copied.elapsed(), CliSettingsModel::kTokenCopiedMs * 9 / 10);

    model->regenerateToken();
    const std::string token = model->cliToken();
    EXPECT_NE(token, before);
    EXPECT_TRUE(std::regex_match(
        token, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    // The file is parsed directly, which shows that the token reached the disk and not just the
    // model's memory.
    const auto stored = nlohmann::json::parse(readText(group().path()));
    EXPECT_EQ(stored.at("cliToken"), token);
    EXPECT_TRUE(server.calls.empty()) << "a new token needs no restart";
}

TEST_F(CliSettingsTest, HttpsSwitchAndImport) {
    // No identity: switching on asks for a file and leaves HTTPS off; cancelling keeps it off.
    EXPECT_TRUE(model->setHttpsEnabled(true));
    // The true returned above means that a certificate file is needed. It does not mean that HTTPS
    // is on, so the stored setting is checked on its own.
    EXPECT_FALSE(group().httpsEnabled());
    model->certificateChosen(std::nullopt);
    EXPECT_FALSE(group().httpsEnabled());

    // A wrong password.
    const auto good = writeBundle("good.p12", makeTestIdentity("s3cret"));
    import(good, "wrong");
    EXPECT_EQ(model->certError(), "Incorrect password for the certificate file.");
    // A wrong password closes the entry and clears the typed text, so another attempt has to begin
    // with choosing the file.
    EXPECT_FALSE(model->showPasswordEntry());
    EXPECT_TRUE(model->certPassword().empty());
    EXPECT_FALSE(group().httpsEnabled());
    // A failed import must leave the running server alone.
    EXPECT_TRUE(server.calls.empty());

    // Not a bundle, and a file past the bound.
    import(writeBundle("text.p12", "hello"), "s3cret");
    EXPECT_EQ(model->certError(), "The selected file is not a valid PKCS#12 certificate bundle.");
    import(writeBundle("big.p12", std::string(CliSettingsModel::kMaxCertificateBytes + 1, 'x')),
           "s3cret");
    // The file is just one byte past the limit and gets the same text as a file that is no bundle.
    EXPECT_EQ(model->certError(), "The selected file is not a valid PKCS#12 certificate bundle.");
    // A file that went away: the system's text.
    import(home() / "missing.p12", "s3cret");
    // The expected text is taken from the same system source, so the test does not depend on the
    // wording of one platform.
    EXPECT_EQ(model->certError(), std::error_code(ENOENT, std::generic_category()).message());

    // The right password: the bundle is written owner-only, the password saved, HTTPS on and
    // the server restarted.
    import(good, "s3cret");
    // A successful import also clears the error left by the attempt before it.
    EXPECT_EQ(model->certError(), std::nullopt);
    EXPECT_EQ(model->certDisplayName(), "server.p12");
    EXPECT_TRUE(group().httpsEnabled());
    const auto p12 = bundles.path() / "server.p12";
    struct stat info {};
    ASSERT_EQ(::stat(p12.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readText(p12), readText(good));
    EXPECT_EQ(certificates.readPassword(), "s3cret");
    // The failed imports added no calls, so the list holds this one restart: a stop, then a start
    // on the stored port.
    EXPECT_EQ(server.calls, (std::vector<std::string>{"stop", "start 49152"}));

    // The server could not load it: the row shows why.
    server.error = "The certificate file could not be loaded.";
    // The error was set after the import had finished, so the model must ask the server each time
    // and not keep an earlier answer.
    EXPECT_EQ(model->serverCertificateError(), server.error);

    // Switching off removes the bundle and the password.
    server.calls.clear();
    EXPECT_FALSE(model->setHttpsEnabled(false));
    EXPECT_FALSE(fs::exists(p12));
    EXPECT_FALSE(fs::exists(certificates.passwordFile()));
    EXPECT_FALSE(group().httpsEnabled());
    EXPECT_EQ(model->certDisplayName(), std::nullopt);
    EXPECT_EQ(server.calls, (std::vector<std::string>{"stop", "start 49152"}));
    EXPECT_TRUE(model->setHttpsEnabled(true)) << "a file is asked for again";
}

TEST_F(CliSettingsTest, ImportWithoutABundlesFolderKeepsTheChoice) {
    // The key has to go before the next line, because a manager takes its folder from the stored
    // setting when it is built. The fixture's own library still has its folder, hence the second
    // manager and model.
    UserDefaultManager::shared().removeObject(BrennixManager::kBundlesFolderKey);
    BrennixManager empty;
    CliSettingsModel noFolder(settings(), empty, ui->services, certificates, &server, nullptr);
    const auto good = writeBundle("good.p12", makeTestIdentity("s3cret"));
    noFolder.certificateChosen(good);
    noFolder.setCertPassword("s3cret");
    noFolder.importCertificate();
    // Unlike a wrong password, a missing folder says nothing against the file or the password.
    // Both are kept, and only cancelImport() drops them.
    EXPECT_EQ(noFolder.certError(), std::string(CliSettingsModel::kNoFolder));
    EXPECT_FALSE(noFolder.showPasswordEntry());
    EXPECT_EQ(noFolder.pendingCertURL(), good);
    EXPECT_EQ(noFolder.certPassword(), "s3cret");
    EXPECT_FALSE(group().httpsEnabled());

    noFolder.cancelImport();
    EXPECT_EQ(noFolder.pendingCertURL(), std::nullopt);
    EXPECT_TRUE(noFolder.certPassword().empty());
}

TEST_F(CliSettingsTest, AllowlistEditor) {
    model->setAllowlistEnabled(true);
    EXPECT_TRUE(store().boolForKey("ipAllowlistEnabled"));
    const char* accepted[] = {"10.0.0.5", "192.168.1.0/24", "::1", "fe80::1/64", "2001:db8::/32",
                              "192.168.1.5/24", "FE80::2"};
    for (const char* entry : accepted) {
        model->setNewAllowlistEntry(std::string("  ") + entry + "\t");
        model->addAllowlistEntry();
        EXPECT_FALSE(model->allowlistEntryInvalid()) << entry;
        EXPECT_TRUE(model->newAllowlistEntry().empty()) << entry;
    }
    // The reasons differ: a prefix above 32 or 128 bits, a missing octet, an octet with a leading
    // zero, an empty or non-numeric prefix, no address at all, a zone suffix and a host name.
    const char* refused[] = {"10.0.0.5/33", "fe80::1/129", "10.0.0/8",   "010.0.0.5",
                             "10.0.0.5/",   "/24",         "10.0.0.5/abc", "fe80::1%en0",
                             "example.com"};
    for (const char* entry : refused) {
        model->setNewAllowlistEntry(entry);
        model->addAllowlistEntry();
        EXPECT_TRUE(model->allowlistEntryInvalid()) << entry;
        EXPECT_EQ(model->newAllowlistEntry(), entry) << "the field keeps the text";
    }
    // A duplicate is kept once and empties the field; blank input does nothing.
    model->setNewAllowlistEntry("10.0.0.5");
    model->addAllowlistEntry();
    // The last refused entry left the flag set, so this also shows that entering a duplicate
    // clears it.
    EXPECT_FALSE(model->allowlistEntryInvalid());
    model->setNewAllowlistEntry(" \t ");
    model->addAllowlistEntry();
    const std::vector<std::string> all(std::begin(accepted), std::end(accepted));
    // The list keeps the order of entry and holds exactly the seven accepted texts, so neither the
    // refused ones, the duplicate nor the blank input added anything.
    EXPECT_EQ(model->allowlistEntries(), all);
    EXPECT_EQ(settings().allowlist(), all);

    model->removeAllowlistEntry("::1");
    EXPECT_EQ(settings().allowlist().size(), all.size() - 1);
    // Off forgets the entries; on again starts empty.
    model->setAllowlistEnabled(false);
    EXPECT_TRUE(settings().allowlist().empty());
    model->setAllowlistEnabled(true);
    EXPECT_TRUE(model->allowlistEntries().empty());
}

TEST_F(CliSettingsTest, DisablingTheSecondFactorEndsMasterSessionsOnly) {
    // With a secret stored, the model reports the second factor as active. Disabling it has to
    // remove this very key.
    ASSERT_TRUE(store().set("masterTotpSecret", "JBFHX9CSUMMI2IFV").success);
    const std::string master = group().cliToken();
    const auto masterSession =
        sessions.createSession(master, DashboardSession::TokenType::master, std::nullopt);
    const auto scopedSession = sessions.createSession(
        "scoped-secret", DashboardSession::TokenType::scoped, std::string("token-1"));
    // Both results are dereferenced below, so each must hold a session.
    ASSERT_TRUE(masterSession && scopedSession);
    EXPECT_TRUE(model->twoFactorActive());

    // A declined confirmation must change nothing: the factor stays active and the master session
    // stays valid.
    ui->services.confirmAnswers = {false};
    model->disableTwoFactor();
    EXPECT_TRUE(model->twoFactorActive());
    EXPECT_TRUE(sessions.validateSession(*masterSession));
    EXPECT_EQ(ui->services.calls.back(),
              "confirm|Disable Two-Factor Authentication?|All active web dashboard sessions will "
              "be invalidated.");

    ui->services.confirmAnswers = {true};
    // Once confirmed, the secret is removed and the session made from the master token ends. The
    // session made from a scoped token goes on.
    model->disableTwoFactor();
    EXPECT_FALSE(model->twoFactorActive());
    EXPECT_FALSE(store().objectExists("masterTotpSecret"));
    EXPECT_FALSE(sessions.validateSession(*masterSession));
    EXPECT_TRUE(sessions.validateSession(*scopedSession));
}

class StorageSettingsTest : public SettingsFixture {};

TEST_F(StorageSettingsTest, FolderChoice) {
    EventBus& bus = EventBus::shared();
    std::vector<AppEventKind> events;
    auto subscription = bus.subscribe([&](const std::optional<AppEvent>& event) {
        if (event) events.push_back(event->kind);
    });
    // Runs whatever is already queued and then drops the events, so that the list holds only what
    // the folder choice causes.
    mainQueue.runPending();
    events.clear();

    // The same folder again: listed again and both notices.
    selectStorageFolder(*library, ui->services, bus, bundles.path(), false);
    mainQueue.runPending();
    EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::refreshExtraDetails,
                                                 AppEventKind::scheduleChanged}));

    // A folder that cannot be listed: reported, nothing changed.
    events.clear();
    const auto missing = home() / "nowhere";
    selectStorageFolder(*library, ui->services, bus, missing, false);
    mainQueue.runPending();
    EXPECT_EQ(ui->services.calls.back(),
              "report|Failed to access file for bookmarking. " + missing.string() + "|true|Brennix");
    // Checked after the queue has run, so that a switch that was merely queued would show as well.
    EXPECT_EQ(library->appURL(), bundles.path());
    EXPECT_TRUE(events.empty());

    // A new folder: adopted and stored as an absolute path.
    TemporaryDirectory other;
    // One machine under a name of its own proves that the list was read from the new folder.
    writeMachineConfig(other.path() / "beta.zelk", "beta", {});
    selectStorageFolder(*library, ui->services, bus, other.path(), true);
    EXPECT_EQ(library->appURL(), bundles.path()) << "the switch runs later on the main queue";
    mainQueue.runPending();
    EXPECT_EQ(library->appURL(), other.path());
    EXPECT_EQ(library->items(), std::vector<std::string>{"beta"});

    // While a machine has its run-time manager, a change is refused.
    ASSERT_NE(library->makeVirtualMachineManager("beta", OperationSource::ui), nullptr);
    selectStorageFolder(*library, ui->services, bus, bundles.path(), false);
    // The refusal is checked with the queue run, since a change that slipped through would only
    // take effect there.
    mainQueue.runPending();
    EXPECT_EQ(ui->services.calls.back(),
              "report|You cant change the Virtual Machines storage folder while virtual machines "
              "are running|true|");
    EXPECT_EQ(library->appURL(), other.path());
}

}  // namespace
}  // namespace brennix::test
