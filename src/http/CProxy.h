#ifndef MAD_HTTP_CPROXY_H
#define MAD_HTTP_CPROXY_H

#include <string>

// An HTTP proxy as an operator writes it: "http://[user:password@]host:port" (the scheme may be
// left out, a port left out is 1080, a trailing slash is allowed; an IPv6 address goes in
// brackets; user and password may be percent-encoded). A plain value.
class CProxy {
public:
    // False, with proxy unchanged, for anything else: another scheme, no host, a port that is not
    // 1..65535, a path, or a control byte anywhere.
    static bool Parse(const std::string& text, CProxy& proxy);

    const std::string& Host() const { return m_host; }
    unsigned short Port() const { return m_port; }
    // The Proxy-Authorization value, "Basic " and user:password in base64; empty without a user.
    std::string Authorization() const;
    // The proxy as an operator may see it: "http://user:***@host:port", never the password.
    std::string Display() const;

    bool operator==(const CProxy& other) const;

private:
    std::string m_host;
    unsigned short m_port = 0;
    bool m_hasUser = false;
    std::string m_user;
    std::string m_password;
};

#endif
