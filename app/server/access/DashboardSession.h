#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// A signed-in browser of the web dashboard, kept in memory only. Its id travels in the
// "bx_session" cookie; the session stands for the credential it was opened with.
struct DashboardSession {
    enum class TokenType { master, scoped };

    // Upper-case UUID text.
    std::string id;
    // The master token, or the secret of the scoped token.
    std::string tokenSecret;
    TokenType tokenType = TokenType::master;
    // The scoped token's id; absent for the master token.
    std::optional<std::string> tokenId;
    std::chrono::system_clock::time_point issuedAt;
    // Fixed at creation, never extended.
    std::chrono::system_clock::time_point expiresAt;

    bool operator==(const DashboardSession&) const = default;
};

template <>
struct EnumTexts<DashboardSession::TokenType> {
    static constexpr std::string_view kName = "TokenType";
    static constexpr std::array<EnumCase<DashboardSession::TokenType>, 2> kCases{{
        {DashboardSession::TokenType::master, "master"},
        {DashboardSession::TokenType::scoped, "scoped"},
    }};
};

}  // namespace brennix
