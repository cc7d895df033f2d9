/*
 * Serves files over local HTTP and lets tests spoil the answers. Each GET takes a copy of the
 * current root and fault under a lock, shows the request to the fault, and reads the file only if
 * the fault declines by returning false. The rule builders return closures that own their
 * settings, so they can be stored, replaced or combined. A separate listening socket covers the
 * host that connects but stays mute.
 */
#include "fault_publisher.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

FaultyFileServer::FaultyFileServer(faultRule fault) : fault_(std::move(fault)) {
    // A throttled host holds its connections; the pool must outlast every worker of the launcher.
    server_.raw().new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.raw().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::string path;
        faultRule fault;
        {
            // Held just for the copies: a slow fault then blocks neither other requests nor
            // setFault, and a request under way keeps the rule it started with.
            std::lock_guard guard(lock_);
            path = root_ + req.path;
            fault = fault_;
        }
        if (fault && fault(req, res))
            return;
        std::ifstream in(path, std::ios::binary);
        // Two dots anywhere in the path give 404, even inside a file name, just like a file that
        // cannot be opened.
        if (req.path.find("..") != std::string::npos || !in) {
            res.status = 404;
            return;
        }
        std::ostringstream body;
        body << in.rdbuf();
        res.set_content(body.str(), "application/octet-stream");
    });
    server_.start();
}

// Stopping comes before the members are destroyed, since the handler uses lock_, root_ and fault_,
// which go before server_.
FaultyFileServer::~FaultyFileServer() { server_.stop(); }

void FaultyFileServer::serveFrom(const std::string& root) {
    std::lock_guard guard(lock_);
    root_ = root;
}

void FaultyFileServer::setFault(faultRule fault) {
    std::lock_guard guard(lock_);
    fault_ = std::move(fault);
}

std::string FaultyFileServer::base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

int FaultyFileServer::hits() const { return int(server_.requests().size()); }

faultRule everyRequestAnswers(int status) {
    return [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(kBlockPage, "text/html; charset=utf-8");
        return true;
    };
}

faultRule replaceBody(std::string pathPart, std::string body) {
    return
        [pathPart = std::move(pathPart), body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
            // A plain substring test: "lib" matches /lib/a and /glib alike, and an empty part
            // matches every path.
            if (req.path.find(pathPart) == std::string::npos)
                return false;
            res.set_content(body, "text/html; charset=utf-8");
            return true;
        };
}

faultRule statusFor(std::string pathPart, int status) {
    return [pathPart = std::move(pathPart), status](const httplib::Request& req, httplib::Response& res) {
        if (req.path.find(pathPart) == std::string::npos)
            return false;
        res.status = status;
        return true;
    };
}

faultRule stallAfter(size_t bytes) {
    return [bytes](const httplib::Request&, httplib::Response& res) {
        // States a length far beyond what it sends, sends a little, then holds the connection a while:
        // long past the client's stall limit in the tests, short enough not to hold up the teardown.
        res.set_content_provider(size_t(1) << 20, "application/octet-stream",
                                 [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                     // With bytes = 100, the call at offset 0 sends 100 spaces;
                                     // the call at offset 100 sleeps, then returns false to break
                                     // off the transfer. bytes must stay below the stated 1 MiB
                                     // for the body to fall short.
                                     if (offset < bytes) {
                                         const std::string filler(bytes - offset, ' ');
                                         return sink.write(filler.data(), filler.size());
                                     }
                                     std::this_thread::sleep_for(std::chrono::seconds(2));
                                     return false;
                                 });
        return true;
    };
}

SilentPort::SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in addr lets the kernel choose a free port, which getsockname reads back, so it must
    // come after bind. Without any accept call, the kernel still completes connections into the
    // backlog.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("silent port: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
}

SilentPort::~SilentPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string SilentPort::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

faultRule anyOf(std::vector<faultRule> rules) {
    return [rules = std::move(rules)](const httplib::Request& req, httplib::Response& res) {
        // Order matters, as later rules never see an answered request. An empty list declines
        // everything; an empty rule in it would throw when called.
        for (const faultRule& rule : rules)
            if (rule(req, res))
                return true;
        return false;
    };
}
