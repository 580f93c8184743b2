/*
 * Checks how the configuration, data and home folders follow from environment variables. Each test
 * changes the real process environment through ScopedVariable, calls the lookup and lets the
 * destructors restore what was there before.
 */
#include "common/XDGPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brennix::common {
namespace {

class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // Copied into a string, since the setenv or unsetenv below may invalidate the pointer from
        // getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; string literals do.
    const char* name_;
    // Empty means the variable was unset, which the destructor restores differently from an empty
    // value.
    std::optional<std::string> old_;
};

TEST(XDGPathsTest, AbsoluteVariablesWinOtherwiseHomeFolders) {
    struct Case {
        const char* configHome;
        const char* dataHome;
        const char* expectedConfig;
        const char* expectedData;
    };
    const Case cases[] = {
        {"/x/config", "/x/data", "/x/config", "/x/data"},
        {nullptr, nullptr, "/home/u/.config", "/home/u/.local/share"},
        {"", "", "/home/u/.config", "/home/u/.local/share"},
        {"relative", "rel/data", "/home/u/.config", "/home/u/.local/share"},
    };
    ScopedVariable home("HOME", "/home/u");
    for (const auto& c : cases) {
        ScopedVariable config("XDG_CONFIG_HOME", c.configHome);
        ScopedVariable data("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(configHome(), c.expectedConfig);
        EXPECT_EQ(dataHome(), c.expectedData);
    }
}

TEST(XDGPathsTest, HomeFallsBackToThePasswordDatabase) {
    ScopedVariable home("HOME", nullptr);
    EXPECT_TRUE(homeFolder().is_absolute());
}

}  // namespace
}  // namespace brennix::common
