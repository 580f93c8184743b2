#include <gtest/gtest.h>

#include <vector>

#include "platform/virt/NetworkBlockDeviceURL.h"

namespace brennix {
namespace {

TEST(NetworkBlockDeviceURLTest, ParsesHostPortAndExport) {
    struct Case {
        std::string url;
        NetworkBlockDeviceAddress expected;
    };
    const std::vector<Case> cases = {
        {"nbd://nas.local/disk", {"nas.local", 10809, "disk"}},
        {"nbd://10.0.0.5:10900/disk", {"10.0.0.5", 10900, "disk"}},
        {"nbd://[fd00::1]/vm", {"fd00::1", 10809, "vm"}},
        {"nbd://[::1]:2000/a/b", {"::1", 2000, "a/b"}},
        {"nbd://host", {"host", 10809, ""}},
        {"nbd://host/", {"host", 10809, ""}},
        {"nbd://host/my%20disk%2C1", {"host", 10809, "my disk,1"}},
        {"NBD://Host/X", {"Host", 10809, "X"}},
        {"nbd://host:65535/x", {"host", 65535, "x"}},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(parseNetworkBlockDeviceURL(entry.url), entry.expected) << entry.url;
    }
}

TEST(NetworkBlockDeviceURLTest, RefusesEverythingElse) {
    // Ports outside 1 to 65535 fail, as does an escape that is cut short, such as %4, or that
    // decodes to a zero byte.
    for (const char* url : {
             "nbd+unix:///x?socket=/s",
             "nbds://host/x",
             "http://host/x",
             "nbd:/host/x",
             "nbd:///x",
             "nbd://user@host/x",
             "nbd://host:0/x",
             "nbd://host:65536/x",
             "nbd://host:/x",
             "nbd://host:12a/x",
             "nbd://host/x?tls=1",
             "nbd://host/x#frag",
             "nbd://[fd00::1/x",
             "nbd://[]/x",
             "nbd://[nothex]/x",
             "nbd://ho st/x",
             "nbd://host,id=x/x",
             "nbd://host/%zz",
             "nbd://host/%4",
             "nbd://host/%00",
             "nbd://host/%FF",
             "nbd://host/a\nb",
             "hello",
             "",
         }) {
        EXPECT_EQ(parseNetworkBlockDeviceURL(url), std::nullopt) << url;
    }
}

TEST(NetworkBlockDeviceURLTest, TellsTextWithoutSchemeFromURLs) {
    for (const char* text : {"nbd://host/x", "nbd+unix:///x", "http:", "a.b-c+d:rest"}) {
        EXPECT_TRUE(hasURLScheme(text)) << text;
    }
    for (const char* text : {"hello", "", "/dev/nbd0", "1nbd://x", ":x", "host name:1"}) {
        EXPECT_FALSE(hasURLScheme(text)) << text;
    }
}

}  // namespace
}  // namespace brennix
