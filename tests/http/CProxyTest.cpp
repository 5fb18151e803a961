#include <gtest/gtest.h>
#include <string>

#include "http/CProxy.h"
#include "http/CProxySelector.h"

namespace {

TEST(ProxyTest, ReadsWhatOperatorsWriteAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        unsigned short port;
        const char* display;
        const char* authorization;
    };
    const Case cases[] = {
        {"http://proxy.example.net:3128", true, "proxy.example.net", 3128, "http://proxy.example.net:3128", ""},
        {"HTTP://proxy:3128/", true, "proxy", 3128, "http://proxy:3128", ""},
        {"proxy", true, "proxy", 1080, "http://proxy:1080", ""},
        {"http://[::1]:8080", true, "::1", 8080, "http://[::1]:8080", ""},
        // RFC 7617's own example pair.
        {"http://Aladdin:open%20sesame@p:1", true, "p", 1, "http://Aladdin:***@p:1",
         "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"http://u%40x:p%3Aw@p:2", true, "p", 2, "http://u@x:***@p:2", "Basic dUB4OnA6dw=="},
        {"https://proxy:3128", false, "", 0, "", ""},
        {"socks5://proxy:1080", false, "", 0, "", ""},
        {"http://proxy:0", false, "", 0, "", ""},
        {"http://proxy:65536", false, "", 0, "", ""},
        {"http://proxy:", false, "", 0, "", ""},
        {"http://proxy:3128/path", false, "", 0, "", ""},
        {"http://:3128", false, "", 0, "", ""},
        {"http://[nothex]:3128", false, "", 0, "", ""},
        {"http://u:%zz@proxy:1", false, "", 0, "", ""},
        {"http://proxy:3128\r\nX: y", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CProxy proxy;
        ASSERT_EQ(CProxy::Parse(c.text, proxy), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(proxy.Host(), c.host);
        EXPECT_EQ(proxy.Port(), c.port);
        EXPECT_EQ(proxy.Display(), c.display);
        EXPECT_EQ(proxy.Authorization(), c.authorization);
    }
}

TEST(ProxySelectorTest, NoProxyListSendsMatchingHostsDirect) {
    struct Case {
        const char* list;
        const char* host;
        bool direct;
    };
    const Case cases[] = {
        {"", "maps.example.org", false},
        {"*", "maps.example.org", true},
        {"example.org", "example.org", true},
        {"example.org", "maps.EXAMPLE.org", true},
        {".example.org", "maps.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"localhost, 127.0.0.1 ,feed.example.net", "127.0.0.1", true},
        {"localhost,127.0.0.1", "127.0.0.10", false},
        {"[::1]", "::1", true},
        {"a.example.org", "example.org", false},
        {"*.example.org", "maps.example.org", false},
        // One a line, as config.xml may hold them.
        {"localhost\n  feed.example.net\n", "feed.example.net", true},
        {"localhost feed.example.net", "localhost", true},
        // A rooted name is the same name.
        {"localhost", "localhost.", true},
        {"example.org.", "maps.example.org", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        CProxySelector selector;
        selector.SetNoProxy(c.list);
        EXPECT_EQ(selector.GoesDirect(c.host), c.direct);
    }
}

TEST(ProxySelectorTest, EachSchemeHasItsOwnProxy) {
    CProxy http, https;
    ASSERT_TRUE(CProxy::Parse("http://plain:1", http));
    ASSERT_TRUE(CProxy::Parse("http://tunnel:2", https));
    CProxySelector selector;
    EXPECT_EQ(selector.For(false, "h"), nullptr);
    selector.SetHttps(https);
    EXPECT_EQ(selector.For(false, "h"), nullptr);
    ASSERT_NE(selector.For(true, "h"), nullptr);
    EXPECT_EQ(selector.For(true, "h")->Host(), "tunnel");
    selector.SetHttp(http);
    ASSERT_NE(selector.For(false, "h"), nullptr);
    EXPECT_EQ(selector.For(false, "h")->Host(), "plain");
    selector.SetNoProxy("h");
    EXPECT_EQ(selector.For(true, "h"), nullptr);
    EXPECT_NE(selector.For(true, "other"), nullptr);
}

}  // namespace
