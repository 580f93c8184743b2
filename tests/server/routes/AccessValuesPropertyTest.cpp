// Generated values for every item that sets access or is stored from a request, sent as a client
// sends them: an accepted value reads back as sent and the whole store still reads; a value the
// store cannot hold is refused with a reason and changes nothing; no credential but the master
// token and a live stored secret admits a request.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "RouteTestSupport.h"
#include "common/AtomicFile.h"
#include "common/ISODate.h"
#include "core/UserDefaultManager.h"
#include "server/access/Clock.h"
#include "server/access/TokenRoutes.h"
#include "support/CurlQuery.h"
#include "support/PinnedTimeZone.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using Clock = std::chrono::system_clock;

// Texts a person or a client may type: letters, digits, punctuation, blanks and a few letters
// beyond ASCII, as UTF-8.
rc::Gen<std::string> typedText() {
    return rc::gen::map(
        rc::gen::container<std::vector<std::string>>(rc::gen::oneOf(
            rc::gen::map(rc::gen::inRange(0x20, 0x7f),
                         [](int c) { return std::string(1, static_cast<char>(c)); }),
            rc::gen::element<std::string>("\t", "é", "ß", "\u00a0", "\u3000", "名", "%", "+"))),
        [](const std::vector<std::string>& pieces) {
            std::string text;
            for (const auto& piece : pieces) text += piece;
            return text;
        });
}

// None or a value of `gen`.
template <class T>
rc::Gen<std::optional<T>> optionalOf(rc::Gen<T> gen) {
    return rc::gen::oneOf(
        rc::gen::just(std::optional<T>()),
        rc::gen::map(std::move(gen), [](T value) { return std::optional(value); }));
}

// The stored token list and everything the owner is told of it.
struct StoreState {
    std::vector<ScopedToken> tokens;
    std::vector<UnreadableScopedToken> unreadable;
    std::string bytes;

    bool operator==(const StoreState&) const = default;
};

class AccessValuesPropertyTest : public RouteTestEnvironment {
protected:
    void SetUp() override {
        RouteTestEnvironment::SetUp();
        zone.emplace("Europe/Berlin");
        clock.set(now);
        registerTokenRoutes(*table, clock);
    }
    void TearDown() override {
        zone.reset();
        RouteTestEnvironment::TearDown();
    }

    StoreState storeState() const {
        auto& settings = UserDefaultManager::shared();
        return {settings.scopedTokens(), settings.unreadableScopedTokens(),
                test::fileText(settings.path()).value_or("")};
    }

    // One request with the master token; its only answer.
    HTTPResponse master(const std::string& uri) {
        const auto responses = sendWith(RouteTestEnvironment::master, uri);
        RC_ASSERT(responses.size() == 1u);
        return responses.front();
    }

    // Creates a token with these items; the answer, and the token as stored when it was made.
    std::pair<HTTPResponse, std::optional<ScopedToken>> create(
        std::vector<std::pair<std::string, std::string>> items) {
        items.emplace_back("label", "generated");
        const auto response = master("/api/tokens/create?" + curlFormQuery(items));
        const auto answer = nlohmann::json::parse(response.body, nullptr, false);
        const auto tokenId = answer.is_object() ? answer.value("tokenId", "") : "";
        return {response, tokenId.empty() ? std::nullopt
                                          : UserDefaultManager::shared().scopedTokenForId(tokenId)};
    }

    // After a refusal: the answer says why, and the store is as it was.
    void expectRefused(const HTTPResponse& response, const StoreState& before) {
        RC_ASSERT(response.status == 403u);
        const auto answer = nlohmann::json::parse(response.body);
        RC_ASSERT(answer.value("result", "") == "error");
        RC_ASSERT(!answer.value("message", "").empty());
        RC_ASSERT(storeState() == before);
    }

    // After an acceptance: the whole store reads, on disk too, and lists every token.
    void expectWholeStoreReads() {
        auto& settings = UserDefaultManager::shared();
        RC_ASSERT(settings.scopedTokensReadable());
        RC_ASSERT(settings.unreadableScopedTokens().empty());
        const auto onDisk = nlohmann::json::parse(test::fileText(settings.path()).value());
        const auto decoded = decodeScopedTokens(onDisk.at("scopedTokens"));
        RC_ASSERT(decoded.has_value());
        RC_ASSERT(decoded->unreadable.empty());
        const auto listed = nlohmann::json::parse(master("/api/tokens").body);
        RC_ASSERT(listed.at("tokens").size() == settings.scopedTokens().size());
    }

    std::optional<PinnedTimeZone> zone;
    ManualAccessClock clock;
};

// Days of every year from 0 to 9999, valid or not: the days the store holds are stored as local
// midnight and read back; any other is refused and nothing changes.
TEST_F(AccessValuesPropertyTest, ExpiryDaysRoundTripOrAreRefused) {
    storeToken("kept", {"*"});
    EXPECT_TRUE(rc::check("an expiry day", [&] {
        // Most often a special day: the ends of what is held and one day past them, 29 February
        // of leap and of common years (centuries among them), the day after a month's last,
        // month and day 0 and one past their last; else any year, often one near the edges.
        const auto [year, month, day] =
            *rc::gen::weightedOneOf<std::tuple<int, int, int>>(
                {{2, rc::gen::elementOf(std::vector<std::tuple<int, int, int>>{{1799, 12, 31},
                                                                               {1800, 1, 1},
                                                                               {2200, 12, 31},
                                                                               {2201, 1, 1},
                                                                               {1800, 2, 29},
                                                                               {1900, 2, 29},
                                                                               {2000, 2, 29},
                                                                               {2100, 2, 29},
                                                                               {2200, 2, 29},
                                                                               {2024, 2, 29},
                                                                               {2023, 2, 29},
                                                                               {2026, 4, 31},
                                                                               {2026, 0, 1},
                                                                               {2026, 13, 1},
                                                                               {2026, 1, 0},
                                                                               {2026, 1, 32},
                                                                               {2026, 12, 31}})},
                 {1, rc::gen::tuple(
                         rc::gen::oneOf(rc::gen::inRange(0, 10000), rc::gen::inRange(1790, 2211)),
                         rc::gen::inRange(0, 14), rc::gen::inRange(0, 33))}});
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
        const std::chrono::year_month_day date{std::chrono::year(year),
                                               std::chrono::month(static_cast<unsigned>(month)),
                                               std::chrono::day(static_cast<unsigned>(day))};
        const bool holdable = date.ok() && year >= 1800 && year <= 2200;
        const auto before = storeState();
        const auto [response, token] = create({{"expiresOn", text}});
        if (!holdable) return expectRefused(response, before);
        RC_ASSERT(response.status == 200u);
        RC_ASSERT(token && token->expiresAt);
        // Local midnight of that day in the pinned zone, as the calendar says.
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_isdst = -1;
        RC_ASSERT(*token->expiresAt == Clock::from_time_t(std::mktime(&local)));
        const auto answer = nlohmann::json::parse(response.body);
        RC_ASSERT(answer.value("expiresAt", "") == common::formatISODate(*token->expiresAt));
        expectWholeStoreReads();
    }));
}

// Any scope text: the two words are stored as sent, anything else is refused.
TEST_F(AccessValuesPropertyTest, ScopesAreTheTwoWordsOrRefused) {
    EXPECT_TRUE(rc::check("a scope", [&] {
        const auto scope = *rc::gen::oneOf(
            typedText(), rc::gen::element<std::string>("admin", "operator", "Admin", "admin ",
                                                       " operator", "root", ""));
        const auto before = storeState();
        const auto [response, token] = create({{"scope", scope}});
        if (scope != "admin" && scope != "operator") return expectRefused(response, before);
        RC_ASSERT(response.status == 200u);
        RC_ASSERT(token.has_value());
        RC_ASSERT(toText(token->scope) == scope);
        expectWholeStoreReads();
    }));
}

// Machine names typed between commas with blanks around them and empty pieces among them: the
// names are stored as typed between the blanks, in order.
TEST_F(AccessValuesPropertyTest, MachineListsKeepEachNameBetweenItsBlanks) {
    const auto blank = rc::gen::element<std::string>("", " ", "  ", "\t", "\u00a0", "\u3000");
    const auto inner = rc::gen::element<std::string>("a", "b", "Z", "7", "-", "_", ".", "é", "名");
    EXPECT_TRUE(rc::check("a machine list", [&] {
        // A list that names no machine is refused, so every list names one at least.
        const auto names = *rc::gen::nonEmpty(rc::gen::container<std::vector<std::string>>(
            rc::gen::map(rc::gen::pair(
                             rc::gen::nonEmpty(rc::gen::container<std::vector<std::string>>(inner)),
                             rc::gen::container<std::vector<std::string>>(
                                 rc::gen::element<std::string>(" ", "x", "é"))),
                         [](const auto& parts) {
                             // Inner blanks stay: a name may hold spaces, never at its ends.
                             std::string name;
                             for (const auto& piece : parts.first) name += piece;
                             for (const auto& piece : parts.second) name += piece;
                             return name + "n";
                         })));
        std::string typed;
        for (const auto& name : names) {
            typed += *blank + name + *blank + "," + (*rc::gen::arbitrary<bool>() ? " ," : "");
        }
        const auto [response, token] = create({{"vmNames", typed}});
        RC_ASSERT(response.status == 200u);
        RC_ASSERT(token.has_value());
        RC_ASSERT(token->vmNames == names);
        expectWholeStoreReads();
    }));
}

// Machines whose names look alike (a name, its decomposed spelling, either padded with blanks
// a person cannot see) listed beside their plain twins and an unrelated name, and a scope asked
// for in any of these spellings: a name listed exactly is stored as it is; else the one listed
// machine the name trims to is stored; a name two listed machines trim to is refused with them
// and nothing is stored; a name no machine stands for is stored trimmed. The stored name then
// admits on its own machine and on none of its twins, whichever of them was asked.
TEST_F(AccessValuesPropertyTest, LookAlikeMachineNamesResolveToOneMachineOrAreRefused) {
    recordRoute("/vm/start");
    EXPECT_TRUE(rc::check("a machine list among look-alikes", [&] {
        const auto letters = *rc::gen::nonEmpty(rc::gen::container<std::vector<std::string>>(
            rc::gen::element<std::string>("a", "b", "Z", "7", "-", "\u00e9")));
        std::string composed;
        std::string decomposed;
        for (const auto& letter : letters) {
            composed += letter;
            decomposed += letter == "\u00e9" ? "e\u0301" : letter;
        }
        const auto pad = rc::gen::element<std::string>("", "", " ", "\t", "\u00a0", "\u3000");
        const auto spelling = rc::gen::element(composed, decomposed);
        // Each look-alike: a spelling of the name with what pads it, so its trimmed text is
        // that spelling.
        std::vector<std::string> twins;
        const int listedTwins = *rc::gen::inRange(0, 4);
        for (int i = 0; i < listedTwins; ++i) {
            const auto twin = *pad + *spelling + *pad;
            if (std::find(twins.begin(), twins.end(), twin) == twins.end()) twins.push_back(twin);
        }
        const std::string unrelated = "X" + composed;
        context->names = twins;
        context->names.insert(
            context->names.begin() + *rc::gen::inRange<std::size_t>(0, twins.size() + 1),
            unrelated);

        const bool exactTwin = !twins.empty() && *rc::gen::arbitrary<bool>();
        const std::string core = *spelling;
        const std::string asked = exactTwin ? *rc::gen::elementOf(twins) : *pad + core + *pad;
        const auto before = storeState();
        const auto [response, token] = create({{"vmNames", asked}});

        const bool listedExactly = std::find(twins.begin(), twins.end(), asked) != twins.end();
        if (!listedExactly && twins.size() > 1) {
            expectRefused(response, before);
            const auto message = nlohmann::json::parse(response.body).value("message", "");
            RC_ASSERT(message.find("could be any of") != std::string::npos);
            for (const auto& twin : twins) {
                RC_ASSERT(message.find("'" + twin + "'") != std::string::npos);
            }
            return;
        }
        RC_ASSERT(response.status == 200u);
        RC_ASSERT(token.has_value());
        const std::string stored = listedExactly ? asked : twins.size() == 1 ? twins.front() : core;
        RC_ASSERT(token->vmNames == std::vector<std::string>{stored});
        expectWholeStoreReads();
        for (const auto& machine : context->names) {
            const auto started =
                sendWith(token->secret, "/vm/start?" + curlFormQuery({{"name", machine}}));
            RC_ASSERT(started.size() == 1u);
            RC_ASSERT((started.front().status == 200u) == (machine == stored));
        }
    }));
}

// The farthest whole second from the reference day the store holds, either way.
constexpr std::int64_t kStoredSecondsBound = 8'000'000'000;

rc::Gen<Clock::time_point> storedDate() {
    const auto sinceReference = [](std::int64_t seconds, std::int64_t micros) {
        return Clock::time_point(std::chrono::seconds(978'307'200 + seconds) +
                                 std::chrono::microseconds(micros));
    };
    // Most often a date at an end of what the store holds: the last second held either way, one
    // second and one microsecond either side of it. Else whole seconds across and beyond what
    // the store holds (within what the clock holds), and microseconds near the present.
    std::vector<Clock::time_point> edges;
    for (const std::int64_t end : {-kStoredSecondsBound, kStoredSecondsBound}) {
        for (const std::int64_t seconds : {-1, 0, 1}) {
            edges.push_back(sinceReference(end + seconds, 0));
        }
        for (const std::int64_t micros : {-1, 1}) edges.push_back(sinceReference(end, micros));
    }
    return rc::gen::weightedOneOf<Clock::time_point>(
        {{4, rc::gen::elementOf(edges)},
         {1, rc::gen::map(rc::gen::inRange<std::int64_t>(-8'500'000'000, 8'200'000'000),
                          [=](std::int64_t seconds) { return sinceReference(seconds, 0); })},
         {1, rc::gen::map(
                 rc::gen::inRange<std::int64_t>(-1'000'000'000'000'000, 1'000'000'000'000'000),
                 [=](std::int64_t micros) { return sinceReference(0, micros); })}});
}

bool holds(Clock::time_point date) {
    const auto seconds =
        std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count() - 978'307'200;
    return seconds >= -kStoredSecondsBound && seconds <= kStoredSecondsBound;
}

// Any token written to the store beside another: stored and read back the same, the whole list
// still reading, or refused with a reason when the store cannot hold one of its values.
TEST_F(AccessValuesPropertyTest, StoredTokensReadBackOrAreRefused) {
    const auto kept = storeToken("kept", {"*"});
    EXPECT_TRUE(rc::check("a stored token", [&] {
        ScopedToken token;
        // Most often an id and a secret the store takes, so that the dates decide.
        const auto named = rc::gen::weightedOneOf<std::string>(
            {{3, rc::gen::nonEmpty(typedText())}, {1, rc::gen::just(std::string())}});
        token.tokenId = *named;
        token.secret = *named;
        token.label = *typedText();
        token.vmNames = *rc::gen::container<std::vector<std::string>>(typedText());
        token.scope = *rc::gen::element(ScopedToken::Scope::operator_, ScopedToken::Scope::admin);
        token.createdAt = *storedDate();
        token.expiresAt = *optionalOf(storedDate());
        token.lastUsedAt = *optionalOf(storedDate());
        token.isActive = *rc::gen::arbitrary<bool>();
        const bool holdable = !token.tokenId.empty() && !token.secret.empty() &&
                              holds(token.createdAt) &&
                              (!token.expiresAt || holds(*token.expiresAt)) &&
                              (!token.lastUsedAt || holds(*token.lastUsedAt));
        // Its stored form, dates as the store writes them, for a failing case.
        RC_LOG() << "token " << token << "\n";
        const auto before = storeState();
        const auto written = UserDefaultManager::shared().setScopedTokens({kept, token});
        if (!holdable) {
            RC_ASSERT(!written.success);
            RC_ASSERT(!written.message.empty());
            RC_ASSERT(storeState() == before);
            return;
        }
        RC_ASSERT(written.success);
        RC_ASSERT(UserDefaultManager::shared().scopedTokens() ==
                  (std::vector<ScopedToken>{kept, token}));
        expectWholeStoreReads();
    }));
}

// Credentials as a client may send them: none, empty, the master token, stored secrets live or
// not, and texts near them. Only the master token and a live stored secret get in.
TEST_F(AccessValuesPropertyTest, OnlyTheMasterTokenAndLiveSecretsAdmit) {
    recordRoute("/vm/start");
    auto disabled = makeToken("disabled", {"*"});
    disabled.isActive = false;
    auto expired = makeToken("expired", {"*"});
    expired.expiresAt = now - std::chrono::seconds(1);
    storeTokens({makeToken("live", {"*"}), disabled, expired});
    const std::vector<std::string> known{RouteTestEnvironment::master, "secret-live",
                                         "secret-disabled", "secret-expired"};
    EXPECT_TRUE(rc::check("a credential", [&] {
        const auto near =
            rc::gen::map(rc::gen::pair(rc::gen::elementOf(known), rc::gen::inRange(0, 4)),
                         [](const std::pair<std::string, int>& pick) {
                             const auto& [text, change] = pick;
                             switch (change) {
                                 case 0:
                                     return text;
                                 case 1:
                                     return text.substr(0, text.size() - 1);
                                 case 2:
                                     return text + "x";
                                 default:
                                     return " " + text;
                             }
                         });
        const auto credential = *optionalOf(rc::gen::oneOf(
            near, rc::gen::just(std::string()),
            rc::gen::map(rc::gen::container<std::string>(rc::gen::inRange<char>(0x21, 0x7f)),
                         [](std::string text) { return text; })));
        routed.clear();
        const auto responses = sendWith(credential, "/vm/start?name=vm1");
        RC_ASSERT(responses.size() == 1u);
        const bool admits = credential && (*credential == RouteTestEnvironment::master ||
                                           *credential == "secret-live");
        RC_ASSERT((responses.front().status == 200u) == admits);
        RC_ASSERT(routed.size() == (admits ? 1u : 0u));
    }));
}

}  // namespace
}  // namespace brennix::test
