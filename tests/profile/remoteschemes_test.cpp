// The one list of remote port schemes and the two questions asked of it.

#include <gtest/gtest.h>

#include "profile/remoteschemes.h"

// A name meant as a remote port is any name with a scheme's prefix; a COMn= value must have
// something after it. The two rules differ on the bare prefix only.
TEST(RemoteSchemes, NamesAndUrls) {
    struct Case {
        const char* Value;
        bool Name;
        bool Url;
    };
    const Case cases[] = {
        {"rfc2217://bench3:7001", true, true},
        {"RFC2217://bench3:7001", true, true},
        {"Socket://[::1]:4001", true, true},
        {"socket://x", true, true},
        {"rfc2217://", true, false},
        {"SOCKET://", true, false},
        {"rfc2217:/bench3:7001", false, false},
        {"telnet://bench3:7001", false, false},
        {" rfc2217://bench3:7001", false, false},
        {"/dev/ttyUSB0", false, false},
        {"COM20", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRemotePortName(c.Value), c.Name) << c.Value;
        EXPECT_EQ(IsRemotePortUrl(c.Value), c.Url) << c.Value;
    }
}

TEST(RemoteSchemes, EachPrefixFindsItsOwnEntry) {
    for (const RemoteSchemeName& entry : RemoteSchemes) {
        const std::string url = std::string(entry.Prefix) + "bench3:7001";
        const auto found = RemoteSchemeOf(url);
        ASSERT_TRUE(found.has_value()) << url;
        EXPECT_EQ(found->Scheme, entry.Scheme) << url;
        EXPECT_NE(RemotePortForms().find(std::string(entry.Prefix) + "HOST:PORT"),
                  std::string::npos);
    }
    EXPECT_EQ(RemotePortForms(), "rfc2217://HOST:PORT or socket://HOST:PORT");
}
