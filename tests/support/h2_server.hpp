#pragma once
// An HTTPS server that speaks HTTP/2 only (ALPN "h2"), built on libnghttp2's server API, for tests
// that need what the HTTP/1.1 test server cannot show: how many connections the client opens to one
// HTTP/2 host, and faults of a multiplexed connection (a reset stream, a GOAWAY that ends the
// connection while streams are open, a stream that stops while others go on).
//
// Usage: construct with a certificate, add routes, start(), then use url("/path"). The client must
// trust the certificate (trustOnly in http_fixture.hpp).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.hpp"

namespace testhttp {

class H2Server {
public:
    // What the server does with a request for one path.
    struct Route {
        int status = 200;
        std::string body = {};
        // The first failFirst requests for the path end in the fault below; later ones get the body.
        int failFirst = 0;
        enum class Fault {
            none,
            reset,   // RST_STREAM after the headers and sentBytes of the body
            stall,   // the headers and sentBytes of the body, then nothing until the server stops
            goaway,  // GOAWAY for the whole connection as the request arrives, then the connection ends
        };
        Fault fault = Fault::none;
        size_t sentBytes = 0;
    };

    explicit H2Server(const TestCertificate& cert);
    ~H2Server();
    H2Server(const H2Server&) = delete;
    H2Server& operator=(const H2Server&) = delete;

    // Add routes before start().
    void route(const std::string& path, Route r);
    void serve(const std::string& path, std::string body) { route(path, Route{.body = std::move(body)}); }
    void start();
    void stop();

    int port() const { return port_; }
    std::string url(const std::string& path) const;

    // Connections whose TLS handshake settled on h2.
    int connections() const { return connections_.load(); }
    // Requests for path that arrived (faulted ones included).
    int hits(const std::string& path) const;
    // The most streams one connection had open at once.
    int mostConcurrentStreams() const { return mostConcurrent_.load(); }

    struct Connection;  // one accepted client, served on a thread of its own

private:
    void acceptLoop();
    void serveClient(int fd);

    friend struct Connection;
    // The route for a request, with the fault it gets this time (none once failFirst are used up).
    Route take(const std::string& path);

    std::shared_ptr<void> tls_;  // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::atomic<int> connections_{0};
    std::atomic<int> mostConcurrent_{0};
    mutable std::mutex lock_;
    std::vector<std::thread> workers_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
};

// count objects on server, each at path(i) with body(i); fault, when given, may give a route its fault.
// Add them before start().
struct ServedObjects {
    std::map<std::string, std::string> bodies;  // by path
    std::vector<std::string> paths;             // in the order made
};
ServedObjects serveObjects(H2Server& server, int count, const std::function<std::string(int)>& path,
                           const std::function<std::string(int)>& body,
                           const std::function<void(int, H2Server::Route&)>& fault = {});

} // namespace testhttp
