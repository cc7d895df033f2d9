/*
 * Decides whether a request goes through a proxy and through which one. The variables are read
 * from the environment into one copy behind a mutex, on an explicit load or at the first question,
 * and callers receive their own copy of it. chooseProxy takes the variable for the scheme and
 * drops it when noProxyMatches finds the host in the exemption list. That match works on
 * lower-cased text and compares IP literals as bytes, so two spellings of one address are equal;
 * host names are not resolved.
 */
#include "proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "text.hpp"

namespace {

std::string getEnvAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return {};
}

ProxyEnvironment readProxyEnvironment() {
    return ProxyEnvironment{getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("HTTPS_PROXY", "https_proxy"),
                            getEnvAny("NO_PROXY", "no_proxy")};
}

std::mutex proxyLock;
std::optional<ProxyEnvironment> loadedProxies;

// An IP literal as bytes (4 or 16), or empty.
std::vector<unsigned char> parseIP(std::string_view text) {
    std::string s(text);
    // inet_pton takes only the bare address, so "[::1]" is cut to "::1" first.
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        s = s.substr(1, s.size() - 2);
    unsigned char buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1)
        return {buf, buf + 4};
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        // An IPv4-mapped address compares as IPv4.
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(buf, mapped, 12) == 0)
            return {buf + 12, buf + 16};
        return {buf, buf + 16};
    }
    return {};
}

// The caller passes only entries that contain a slash. Addresses of different families never
// match, since their lengths (4 and 16 bytes) differ.
bool inNetwork(const std::vector<unsigned char>& ip, std::string_view cidr) {
    size_t slash = cidr.find('/');
    auto net = parseIP(cidr.substr(0, slash));
    if (net.empty() || net.size() != ip.size())
        return false;
    std::string_view prefix = cidr.substr(slash + 1);
    if (prefix.empty())
        return false;  // "10.0.0.0/" is no range at all, least of all every address
    int bits = 0;
    for (char c : prefix) {
        if (c < '0' || c > '9')
            return false;
        bits = bits * 10 + (c - '0');
        // Checked after each digit, so a long run of digits cannot overflow bits.
        if (bits > 128)
            return false;
    }
    // Refuses an IPv4 range such as /33, which would make the loop below index past the fourth
    // byte.
    if (bits > int(ip.size() * 8))
        return false;
    for (int i = 0; i < bits; ++i) {
        int mask = 0x80 >> (i % 8);
        if ((ip[i / 8] & mask) != (net[i / 8] & mask))
            return false;
    }
    return true;
}

} // namespace

void loadProxyEnvironment() {
    std::lock_guard lock(proxyLock);
    loadedProxies = readProxyEnvironment();
}

ProxyEnvironment proxyEnvironment() {
    std::lock_guard lock(proxyLock);
    if (!loadedProxies)
        loadedProxies = readProxyEnvironment();
    return *loadedProxies;
}

// NO_PROXY entries: "*", an IP, a CIDR range, "host", ".domain" / "*.domain" (subdomains only),
// each optionally with ":port". "host" also matches its subdomains.
bool noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port) {
    std::string h = lowerASCII(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    auto hostIP = parseIP(h);
    for (std::string_view raw : splitAll(noProxy, ',')) {
        std::string entry = lowerASCII(trimSpace(raw));
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        if (entry.find('/') != std::string::npos) {
            if (!hostIP.empty() && inNetwork(hostIP, entry))
                return true;
            continue;
        }
        // Tried before any port is split off, because the colons of a bare "::1" would otherwise
        // be read as a port separator.
        if (auto ip = parseIP(entry); !ip.empty()) {
            if (ip == hostIP)
                return true;
            continue;
        }
        std::string entryHost = entry;
        std::string entryPort;
        if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos) {
            entryHost = entry.substr(0, colon);
            entryPort = entry.substr(colon + 1);
        } else if (entry.front() == '[' && entry.find("]:") != std::string::npos) {
            size_t close = entry.find("]:");
            entryHost = entry.substr(0, close + 1);
            entryPort = entry.substr(close + 2);
        }
        if (!entryPort.empty() && entryPort != port)
            continue;
        if (auto ip = parseIP(entryHost); !ip.empty()) {
            if (ip == hostIP)
                return true;
            continue;
        }
        if (entryHost.starts_with("*."))
            entryHost = entryHost.substr(1);
        // The leading dot stays in the comparison, so ".example.org" matches "a.example.org" but
        // not "example.org".
        if (entryHost.starts_with(".")) {
            if (h.ends_with(entryHost))
                return true;
        } else if (h == entryHost || h.ends_with("." + entryHost)) {
            // The added dot keeps "example.org" from matching "notexample.org".
            return true;
        }
    }
    return false;
}

std::string chooseProxy(const ProxyEnvironment& env, const std::string& scheme, const std::string& host,
                        const std::string& port) {
    const std::string& proxy = scheme == "https" ? env.https : env.http;
    if (proxy.empty() || noProxyMatches(env.noProxy, host, port))
        return {};
    if (proxy.find("://") == std::string::npos)
        return "http://" + proxy;
    return proxy;
}
