#pragma once
// Servers that stand for a publisher (or a mirror) gone wrong: the files of a directory served over
// HTTP on 127.0.0.1, each request first shown to a fault that may answer it instead; and a port that
// accepts connections and never says a word.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "http_fixture.hpp"

// What a fault does with one request: false leaves it to the files.
using faultRule = std::function<bool(const httplib::Request& req, httplib::Response& res)>;

class FaultyFileServer {
public:
    explicit FaultyFileServer(faultRule fault = {});
    ~FaultyFileServer();
    FaultyFileServer(const FaultyFileServer&) = delete;
    FaultyFileServer& operator=(const FaultyFileServer&) = delete;

    // The directory whose files are served, and the fault; both may be set after start, before the
    // first request.
    void serveFrom(const std::string& root);
    void setFault(faultRule fault);
    std::string base() const;  // "http://127.0.0.1:<port>"
    int hits() const;

private:
    testhttp::TestServer server_;
    mutable std::mutex lock_;
    std::string root_;
    faultRule fault_;
};

// Faults of the table: a status for every request; a body in place of the file for requests whose path
// contains a part (an HTML "blocked" page under 200, a damaged object); a status for one path; headers
// and the first bytes of every file, then two seconds of silence (a throttled host).
faultRule everyRequestAnswers(int status);
faultRule replaceBody(std::string pathPart, std::string body);
faultRule statusFor(std::string pathPart, int status);
faultRule stallAfter(size_t bytes);
// The first rule that answers.
faultRule anyOf(std::vector<faultRule> rules);

// A port on 127.0.0.1 whose connections the kernel accepts and nobody ever reads or answers.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string base() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

inline constexpr const char* kBlockPage =
    "<!DOCTYPE html><html><head><title>Доступ ограничен</title></head><body><h1>Доступ к ресурсу "
    "ограничен</h1><p>по решению органов власти</p></body></html>\n";
