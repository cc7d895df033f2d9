/*
 * Gives tests a local HTTP setup: a self-signed certificate, an httplib server with well-behaved
 * and faulty routes, a proxy that records what passes through it, and guards that restore
 * process-wide state. The server and the proxy each run on background threads and append to lists
 * under a mutex, and their getters return copies, so a test can look while traffic goes on. Both
 * use a stopping_ flag that waiting code polls, which keeps shutdown short. The server needs
 * start() before url() is useful, while the proxy listens as soon as it is constructed. The guards
 * act in their constructors and undo it in their destructors.
 */
#include "http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include "http.hpp"
#include "proxy.hpp"
#include "testutil.hpp"

namespace testhttp {

// ---------------------------------------------------------------------------------------------
// Certificates.

namespace {

// Runs write on an in-memory BIO and copies the result out before the BIO is freed. The bytes have
// no terminating zero, so the length comes from the BIO.
std::string pemOf(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!write(bio.get()))
        throw std::runtime_error("PEM write failed");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(len));
}

// Must run before the certificate is signed, since the signature covers the extensions. The
// certificate is passed as both issuer and subject because it signs itself.
void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("X509V3_EXT_conf_nid failed");
    // Position -1 appends. X509_add_ext stores a duplicate, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

// Fills in every field first and signs last; a change after X509_sign would make the signature
// invalid. The certificate goes to a file in dir so a client can load it as a trust root, while
// the private key stays in memory.
TestCertificate makeSelfSignedCertificate(const std::string& dir) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                            &EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("EVP_PKEY_Q_keygen failed");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    // The mask clears the top bit, so the serial number can't be negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), long(std::random_device{}() & 0x7fffffff));
    // Valid from an hour ago (3600 s) until a day from now (86400 s), which leaves room for small
    // clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarnwick test"), -1,
                               -1, 0);
    // The same name as subject and issuer, together with CA:TRUE, makes this its own root.
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,DNS:origin.test,IP:127.0.0.1");
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        throw std::runtime_error("X509_sign failed");

    TestCertificate out;
    out.certPem = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    out.keyPem =
        pemOf([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    out.certPath = dir + "/cert.pem";
    writeTextFile(out.certPath, out.certPem);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The test server.

namespace {

// Parses the PEM text into OpenSSL objects that are needed just while SSLServer is built.
std::unique_ptr<httplib::Server> makeTlsServer(const TestCertificate& cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(cert.certPem.data(), int(cert.certPem.size())),
                                                      &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(cert.keyPem.data(), int(cert.keyPem.size())),
                                                     &BIO_free);
    X509* x = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    if (!x || !k)
        throw std::runtime_error("cannot read the test certificate");
    auto server = std::make_unique<httplib::SSLServer>(x, k);
    X509_free(x);  // the server's context holds its own references
    EVP_PKEY_free(k);
    if (!server->is_valid())
        throw std::runtime_error("SSLServer is not valid");
    return server;
}

} // namespace

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) { init(); }

// tls_ changes nothing in the server itself; it selects the https scheme in url().
TestServer::TestServer(const TestCertificate& cert) : server_(makeTlsServer(cert)), tls_(true) { init(); }

void TestServer::init() {
    // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add ~40 ms.
    server_->set_tcp_nodelay(true);
    // Runs ahead of route matching, so requests for unknown paths are recorded as well. Returning
    // Unhandled lets the normal routing go on.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        // get_header_value gives an empty string for a missing header, so this flag tells a
        // missing User-Agent from an empty one.
        r.hadUserAgent = req.has_header("User-Agent");
        r.userAgent = req.get_header_value("User-Agent");
        r.acceptEncoding = req.get_header_value("Accept-Encoding");
        r.host = req.get_header_value("Host");
        r.version = req.version;
        r.remotePort = req.remote_port;
        // Handlers run on the server's worker threads. The record is built before the lock is
        // taken, which keeps the locked part to one push.
        std::lock_guard lock(recordLock_);
        recorded_.push_back(std::move(r));
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

TestServer::~TestServer() { stop(); }

// Binds on the calling thread, so port_ is set before anything can connect, then waits up to about
// two seconds (2000 steps of 1 ms) for the listener to run.
void TestServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("bind_to_any_port failed");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(1ms);
    if (!server_->is_running())
        throw std::runtime_error("test server did not start");
}

void TestServer::stop() {
    // Set first, so that handlers waiting in sleepFor() return; otherwise the join below could
    // wait on a stalled response. If the server was not started or is already stopped, the thread
    // is not joinable and nothing more happens.
    stopping_.store(true);
    if (thread_.joinable()) {
        // The server waits out its keep-alive time on every connection a client keeps open.
        closeIdleConnections();
        server_->stop();
        thread_.join();
    }
}

std::string TestServer::url(const std::string& path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

// Sleeps in slices of at most 5 ms so that stop() is noticed early, and returns false if the
// server is stopping. A wait of 20 ms takes about four slices, one of 2 ms a single slice, and
// zero just reports the flag.
bool TestServer::sleepFor(std::chrono::milliseconds d) const {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_.load())
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(5ms, d));
    }
    return !stopping_.load();
}

// httplib treats path as a route pattern, so characters special to it keep that meaning. The
// handler owns the body and can serve it repeatedly.
void TestServer::serve(const std::string& path, std::string body, std::string contentType) {
    server_->Get(path, [body = std::move(body), contentType](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, contentType.c_str());
    });
}

// Compresses once at registration. The client gets the compressed length and has to decode the
// body to get the original bytes.
void TestServer::serveGzip(const std::string& path, const std::string& body) {
    server_->Get(path, [gz = gzipCompress(body)](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gz, "application/octet-stream");
    });
}

void TestServer::serveStatus(const std::string& path, int status, std::string body) {
    server_->Get(path, [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "text/plain");
    });
}

void TestServer::redirect(const std::string& path, const std::string& location, int status) {
    server_->Get(path, [location, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", location);
    });
}

// The first stallFirst requests stop after sentBytes and later ones get the whole body. Counter
// and body sit behind shared_ptr because std::function copies its callable, an atomic can't be
// copied, and the content provider runs after the handler has returned.
void TestServer::serveStalling(const std::string& path, std::string body, size_t sentBytes, int stallFirst) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto shared = std::make_shared<std::string>(std::move(body));
    server_->Get(path, [this, shared, sentBytes, stallFirst, count](const httplib::Request&, httplib::Response& res) {
        // fetch_add returns the count before this request: with stallFirst 2, requests numbered 0
        // and 1 stall and number 2 does not.
        bool stall = count->fetch_add(1) < stallFirst;
        res.set_content_provider(
            shared->size(), "application/octet-stream",
            [this, shared, sentBytes, stall](size_t offset, size_t length, httplib::DataSink& sink) {
                // The announced length is the full size either way. With a 100-byte body and
                // sentBytes 40, the first call writes 40 bytes and the next, at offset 40, goes
                // into the wait below.
                size_t limit = stall ? sentBytes : shared->size();
                if (offset < limit) {
                    size_t n = std::min(length, limit - offset);
                    return sink.write(shared->data() + offset, n);
                }
                                     // Stop writing, as a stuck server would; hold the connection.
                while (sleepFor(20ms)) {
                }
                // Reached once the server is stopping; false makes httplib give up the response.
                return false;
            });
    });
}

// Announces the full size but sends sentBytes of it, so the client sees the connection end early.
// A sentBytes at or above the body size gives a complete response.
void TestServer::serveTruncated(const std::string& path, std::string body, size_t sentBytes) {
    auto shared = std::make_shared<std::string>(std::move(body));
    server_->Get(path, [shared, sentBytes](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared, sentBytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= sentBytes)
                                         return false;  // drops the connection
                                     return sink.write(shared->data() + offset, std::min(length, sentBytes - offset));
                                 });
    });
}

void TestServer::withholdHeaders(const std::string& path, std::chrono::milliseconds delay, std::string body) {
    server_->Get(path, [this, delay, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        // httplib sends nothing until the handler returns, so this sleep delays the status line
        // and headers too. stop() cuts it short.
        sleepFor(delay);
        res.set_content(body, "application/octet-stream");
    });
}

// Chunked encoding carries no total length, and the provider doesn't mark the end, so the response
// runs until a write fails or the server stops.
void TestServer::serveEndless(const std::string& path, std::string head, std::string filler,
                              std::chrono::milliseconds pause) {
    server_->Get(path,
                 [this, head = std::move(head), filler = std::move(filler), pause](const httplib::Request&,
                                                                                   httplib::Response& res) {
                     res.set_chunked_content_provider(
                         "application/octet-stream",
                         [this, head, filler, pause, sentHead = false](size_t, httplib::DataSink& sink) mutable {
                             if (!sentHead) {
                                 sentHead = true;
                                 return sink.write(head.data(), head.size());
                             }
                             if (!sleepFor(pause))
                                 return false;
                             return sink.write(filler.data(), filler.size());
                         });
                 });
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(recordLock_);
    return recorded_;
}

// Works on the snapshot from the other overload, so the lock is not held while filtering. It
// compares the parsed path, which has no query string.
std::vector<RecordedRequest> TestServer::requests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path)
            out.push_back(r);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The recording proxy.

namespace {

// send may accept part of the data: if 60 of 100 bytes go, the loop continues with the other 40.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// test process.
bool writeFully(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// Takes a port and no host, so whatever name a client asks the proxy for, the connection goes to
// this machine. The caller owns the descriptor; -1 means the connect failed.
int connectLocal(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stopping) {
    char buf[65536];
    while (!stopping.load()) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 20 ms limit bounds how long a stop goes unnoticed. After a timeout or EINTR revents
        // is still zero, so the loop below does nothing.
        int r = ::poll(fds, 2, 20);
        if (r < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error are included so that recv gets to report the end of the
            // connection.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // The end of one direction ends both; there is no half-closed state.
            if (n <= 0)
                return;
            // 1 - i is the other socket: data from a goes to b and the reverse.
            if (!writeFully(fds[1 - i].fd, buf, size_t(n)))
                return;
        }
    }
}

// Searches a lower-case copy, whose positions match the original, and cuts the value from the
// original to keep its case. A missing header and an empty one both give an empty string.
std::string headerValue(const std::string& head, const std::string& name) {
    std::string lowerHead = head;
    for (char& c : lowerHead)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a line, so the name can't match inside
    // another header's value.
    std::string key = "\r\n" + name + ":";
    for (char& c : key)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = lowerHead.find(key);
    if (pos == std::string::npos)
        return {};
    size_t start = pos + key.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ')
        v.erase(v.begin());
    return v;
}

} // namespace

// The port is left at 0 for the kernel to choose and is read back before the thread starts, so
// url() works once the constructor returns.
RecordingProxy::RecordingProxy() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("proxy: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread goes first, so no worker is added after the swap. Workers are joined without
// the lock because serveClient() takes it to record a request.
RecordingProxy::~RecordingProxy() {
    stopping_.store(true);
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(lock_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
}

std::string RecordingProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> RecordingProxy::requestLines() const {
    std::lock_guard lock(lock_);
    return lines_;
}

std::vector<std::string> RecordingProxy::authorizations() const {
    std::lock_guard lock(lock_);
    return auths_;
}

void RecordingProxy::acceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(lock_);
        // The worker closes the client socket here, so serveClient() can return from anywhere
        // without closing it.
        workers_.emplace_back([this, client] {
            serveClient(client);
            ::close(client);
        });
    }
}

// Handles one request per connection: reads the head, records it, then either opens a tunnel for
// CONNECT or forwards a rewritten request. In both cases relay() carries the rest.
void RecordingProxy::serveClient(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        if (stopping_.load())
            return;
        if (::poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        // The size is tested before the append, so the head may pass 65536 by up to one 4096-byte
        // buffer before the connection is dropped.
        if (n <= 0 || head.size() > 65536)
            return;
        head.append(buf, size_t(n));
    }
    // A recv may bring bytes past the blank line. They are split off into rest, and head keeps its
    // closing blank line, which ends the header loop further down.
    size_t headEnd = head.find("\r\n\r\n") + 4;
    std::string rest = head.substr(headEnd);
    head.resize(headEnd);
    std::string requestLine = head.substr(0, head.find("\r\n"));
    {
        // Both lists grow under one lock, so equal indexes belong to the same request; one without
        // credentials adds an empty string.
        std::lock_guard lock(lock_);
        lines_.push_back(requestLine);
        auths_.push_back(headerValue(head, "Proxy-Authorization"));
    }
    std::istringstream parts(requestLine);
    std::string method, target, version;
    parts >> method >> target >> version;

    if (method == "CONNECT") {
        int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
        int origin = connectLocal(port);
        if (origin < 0) {
            // 47 is the length of the literal: 26 for the status line, 19 for the header and 2 for
            // the blank line. Change it along with the text.
            writeFully(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 47);
            return;
        }
        static const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        // The reply has to reach the client before any byte from the origin, so it is sent before
        // relay() starts. sizeof counts the terminating zero, hence the - 1.
        writeFully(client, established, sizeof established - 1);
        // Tunnel bytes that came in with the head; relay() would not see them, and the origin
        // would miss the start of the stream.
        if (!rest.empty())
            writeFully(origin, rest.data(), rest.size());
        relay(client, origin, stopping_);
        ::close(origin);
        return;
    }

    // Absolute form: http://host[:port]/path → origin form, one request per connection.
    size_t schemeEnd = target.find("://");
    size_t pathStart = target.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
    std::string authority = target.substr(schemeEnd + 3, pathStart - schemeEnd - 3);
    std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    size_t colon = authority.rfind(':');
    int port = colon == std::string::npos ? 80 : std::atoi(authority.substr(colon + 1).c_str());
    int origin = connectLocal(port);
    if (origin < 0) {
        writeFully(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 47);
        return;
    }
    std::string forwarded = method + " " + path + " " + version + "\r\n";
    // Skips the old request line, which forwarded already replaces.
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty())
            break;
        std::string lower = line;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // Proxy headers, credentials among them, are meant for this hop and stay here. The
        // client's Connection header goes too, because another is added below.
        if (lower.starts_with("proxy-") || lower.starts_with("connection:"))
            continue;
        forwarded += line + "\r\n";
    }
    // Makes the origin close after its response, which is what ends relay(); a kept-alive
    // connection would hold it open.
    forwarded += "Connection: close\r\n\r\n";
    writeFully(origin, forwarded.data(), forwarded.size());
    relay(client, origin, stopping_);
    ::close(origin);
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

std::string gzipCompress(const std::string& data) {
    // 15 is the largest window size, and adding 16 selects a gzip header and trailer instead of
    // the zlib ones.
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound is an upper limit, so one deflate call with Z_FINISH can complete the stream.
    // The buffer is cut to the real length at the end.
    std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    // Frees zlib's state before the result is checked, so the throw doesn't leak it. total_out can
    // still be read afterwards.
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(z.total_out);
    return out;
}

// Repeatable bytes from a xorshift generator: the same seed gives the same bytes, and a longer
// size extends a shorter one. Seed 0 starts x at 1, because from 0 the shifts would yield nothing
// but zeros; its first step gives 270369, or 0x42021, so the first byte is 0x21.
std::string patternBytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x & 0xff);
    }
    return out;
}

namespace {

// Two lower-case digits per byte, zero-padded, so 10 becomes 0a. SHA-1 gives 40 characters and
// SHA-256 gives 64.
std::string digestHex(const std::string& data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i)
        hex += fmt::format("{:02x}", out[i]);
    return hex;
}

} // namespace

std::string sha1Hex(const std::string& data) { return digestHex(data, EVP_sha1()); }
std::string sha256Hex(const std::string& data) { return digestHex(data, EVP_sha256()); }

// A variable without a value is unset rather than made empty. The environment belongs to the whole
// process, so create and destroy this while no other thread reads it.
ScopedEnv::ScopedEnv(EnvVars vars) {
    for (auto& [name, value] : vars) {
        const char* old = std::getenv(name.c_str());
        // Copied before setenv, which may invalidate the pointer from getenv. nullopt records that
        // the variable did not exist, so the destructor removes it again.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // Called after all variables are in place; the destructor repeats it once the old values are
    // back.
    loadProxyEnvironment();
}

ScopedEnv::~ScopedEnv() {
    for (auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    loadProxyEnvironment();
}

// Returns the variables without setting them; pass the result to a ScopedEnv. OpenSSL reads its
// default trust from both, so the directory is pointed at a path that should not exist, which
// keeps the system's certificates out.
EnvVars trustOnly(const TestCertificate& cert) {
    return EnvVars{{"SSL_CERT_FILE", cert.certPath}, {"SSL_CERT_DIR", cert.certPath + ".no-such-dir"}};
}

} // namespace testhttp

#include <fcntl.h>

#include "output.hpp"
#include "timings.hpp"

namespace testhttp {

CapturedOutput::CapturedOutput() {
    // A writable array, because mkstemp replaces the X characters with the name it chose; path_ is
    // taken after that.
    char templ[] = "/tmp/tarnwick-output-XXXXXX";
    fd_ = ::mkstemp(templ);
    if (fd_ < 0)
        throw std::runtime_error("mkstemp failed");
    path_ = templ;
    // Both streams share one descriptor and so one file position, which keeps their output in the
    // order written.
    setOutputStreams(fd_, fd_);
}

CapturedOutput::~CapturedOutput() {
    // Done before the close, so later output doesn't go to a closed descriptor. It returns to
    // descriptors 1 and 2, not to an earlier setting, so these guards don't nest.
    setOutputStreams(1, 2);
    ::close(fd_);
    ::unlink(path_.c_str());
}

// Opens the file by name, which leaves the write position of fd_ where it is; it can be called
// repeatedly while output continues.
std::string CapturedOutput::text() const { return readTextFile(path_); }

struct ScopedTimings::Saved {
    Timings timings;
};

// Copies the whole struct, so a test may change any of the timings afterwards and the destructor
// puts them all back.
ScopedTimings::ScopedTimings() : saved_(std::make_unique<Saved>(Saved{timings()})) {}
ScopedTimings::~ScopedTimings() { timings() = saved_->timings; }

} // namespace testhttp
