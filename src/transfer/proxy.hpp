#pragma once
// Which proxy, if any, carries a request: the rules Go programs follow for HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY, so that a machine set up for those needs nothing else for the launcher.

#include <string>
#include <string_view>

// The proxy variables, each the first non-empty of its upper- and its lower-case name.
struct ProxyEnvironment {
    std::string http;
    std::string https;
    std::string noProxy;
};

// Reads the proxy variables as the environment holds them now and makes them the ones every request
// after this goes by. launcherMain reads them once at start, as it reads the timings; a process that
// never did reads them at its first request. Either way a later change of the environment goes unseen.
void loadProxyEnvironment();

// The proxy variables in force (read now if they never were).
ProxyEnvironment proxyEnvironment();

// Whether a NO_PROXY list exempts host:port from the proxy.
bool noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port);

// The proxy URL for a request to scheme://host:port ("" for none): the scheme's own variable unless
// NO_PROXY exempts the host; a proxy given without a scheme is an http one.
std::string chooseProxy(const ProxyEnvironment& env, const std::string& scheme, const std::string& host,
                        const std::string& port);
