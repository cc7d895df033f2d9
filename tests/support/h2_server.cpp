/*
 * Answers HTTP/2 requests over TLS on the loopback address from a table of canned routes, with one
 * accept thread and a thread per client. A client thread alternates between flush(), which moves
 * nghttp2's output to the socket, and receive(), which feeds socket bytes to nghttp2. The nghttp2
 * callbacks run inside receive(): they collect the path, fetch a route through take() and queue
 * the response, whose body readBody() supplies during flush(). Client threads share routes_, hits_
 * and workers_ under lock_, and the counters are atomic. Call start() before url(), since the port
 * is known from then on; stop() is final.
 */
#include "h2_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace testhttp {

namespace {

// ALPN wire format: a length byte, then the name.
constexpr unsigned char h2Alpn[] = {2, 'h', '2'};

// Runs during the handshake when the client offers ALPN. Without h2 in its list the fatal alert
// aborts the handshake, so SSL_accept fails in serveClient.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLen, h2Alpn, sizeof h2Alpn, in, inLen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;  // this server speaks nothing else
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Reads the PEM text in place, so cert has to live until this returns and no longer. The
// shared_ptr<void> keeps the SSL_CTX type out of the class, and its deleter casts back to the real
// type.
std::shared_ptr<void> makeContext(const TestCertificate& cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw std::runtime_error("SSL_CTX_new failed");
    // Owned from here on, so the throw below frees the context too.
    std::shared_ptr<void> owner(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(cert.certPem.data(), int(cert.certPem.size())),
                                                      &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(cert.keyPem.data(), int(cert.keyPem.size())),
                                                     &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                  &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // The context takes its own references to certificate and key; the unique_ptrs drop theirs on
    // return.
    if (!x || !k || SSL_CTX_use_certificate(ctx, x.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, k.get()) != 1)
        throw std::runtime_error("cannot load the test certificate");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
    return owner;
}

} // namespace

// One client connection: a TLS socket in non-blocking mode and an nghttp2 server session.
struct H2Server::Connection {
    // Lives in a map node from onBeginHeaders to onStreamClose. Its address must not change in
    // between, because readBody() gets it as a raw pointer; std::map keeps it fixed while other
    // streams come and go.
    struct Stream {
        std::string path;
        Route route;
        Route::Fault fault = Route::Fault::none;
        size_t offset = 0;
    };

    H2Server& server;
    SSL* ssl = nullptr;
    int fd = -1;
    nghttp2_session* session = nullptr;
    std::map<int32_t, Stream> streams;
    std::string pendingOut;  // bytes nghttp2 produced that the socket has not taken yet
    bool closeNow = false;   // a GOAWAY fault: end the connection once the GOAWAY is out

    static Connection& of(void* user) { return *static_cast<Connection*>(user); }

    // Creates the entry before the header callbacks for the stream run. Trailers have another
    // category and leave the existing entry alone.
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            of(user).streams[frame->hd.stream_id] = Stream{};
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                        const uint8_t* value, size_t valueLen, uint8_t, void* user) {
        auto it = of(user).streams.find(frame->hd.stream_id);
        if (it != of(user).streams.end() && std::string_view(reinterpret_cast<const char*>(name), nameLen) == ":path")
            it->second.path.assign(reinterpret_cast<const char*>(value), valueLen);
        return 0;
    }

    // nghttp2 calls this whenever it can send more of the body, so progress is kept in offset.
    // With a 10-byte body, a stall and sentBytes 4, the first call copies 4 bytes and the next
    // finds offset 4 at the limit and defers. For a non-empty body sentBytes must be below its
    // size, or the last copy sets EOF and the response ends normally.
    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
        auto& st = *static_cast<Stream*>(source->ptr);
        const std::string& body = st.route.body;
        size_t limit = body.size();
        if (st.fault == Route::Fault::reset || st.fault == Route::Fault::stall)
            limit = std::min(limit, st.route.sentBytes);
        if (st.offset >= limit) {
            if (st.fault == Route::Fault::reset)
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
            if (st.fault == Route::Fault::stall)
                return NGHTTP2_ERR_DEFERRED;  // never resumed
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        // length is what nghttp2 accepts in this frame, so a large body takes several calls.
        size_t n = std::min(length, limit - st.offset);
        std::memcpy(buf, body.data() + st.offset, n);
        st.offset += n;
        if (st.offset == body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }

    // Acts on a request whose HEADERS frame also ends the stream, as a GET without a body does;
    // the path is complete by then.
    static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        Connection& c = of(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        auto it = c.streams.find(frame->hd.stream_id);
        if (it == c.streams.end())
            return 0;
        Stream& st = it->second;
        st.route = c.server.take(st.path);
        st.fault = st.route.fault;
        // Raises the shared maximum without a lock. A failed exchange reloads seen: with open 5
        // and seen 3, another thread storing 6 ends the loop and 6 stays.
        int open = int(c.streams.size());
        for (int seen = c.server.mostConcurrent_.load(); open > seen;)
            if (c.server.mostConcurrent_.compare_exchange_weak(seen, open))
                break;
        // Client stream ids are odd, so id - 2 is the client stream before this one: a request on
        // stream 5 reports 3 as the last one handled, and stream 1 is clamped to 0.
        if (st.fault == Route::Fault::goaway) {
            // Refuses this stream and every later one; the streams already answered are done.
            nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, std::max(0, frame->hd.stream_id - 2), NGHTTP2_NO_ERROR,
                                  nullptr, 0);
            c.closeNow = true;
            return 0;
        }
        std::string status = std::to_string(st.route.status);
        std::string length = std::to_string(st.route.body.size());
        // With no NO_COPY flags nghttp2 copies names and values at submit, so the local strings
        // may go out of scope afterwards.
        auto nv = [](const char* n, const std::string& v) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        // content-length gives the full body size even for reset and stall, which lets the client
        // see that bytes are missing.
        nghttp2_nv headers[] = {nv(":status", status), nv("content-length", length)};
        nghttp2_data_provider provider{};
        provider.source.ptr = &st;
        provider.read_callback = &Connection::readBody;
        nghttp2_submit_response(session, frame->hd.stream_id, headers, 2, &provider);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
        of(user).streams.erase(id);
        return 0;
    }

    // Pushes out what nghttp2 has to send; false when the connection broke.
    bool flush() {
        for (;;) {
            // Fetches new output once the old has gone out. The copy is needed because nghttp2's
            // buffer is valid until its next send call.
            if (pendingOut.empty()) {
                const uint8_t* data = nullptr;
                ssize_t n = nghttp2_session_mem_send(session, &data);
                if (n < 0)
                    return false;
                if (n == 0)
                    return true;
                pendingOut.assign(reinterpret_cast<const char*>(data), size_t(n));
            }
            // After a want-read or want-write result OpenSSL expects the same buffer again, so
            // pendingOut stays untouched until the write succeeds.
            int w = SSL_write(ssl, pendingOut.data(), int(pendingOut.size()));
            if (w <= 0) {
                int e = SSL_get_error(ssl, w);
                return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
            }
            pendingOut.erase(0, size_t(w));
        }
    }

    // Takes what arrived; false when the connection ended.
    bool receive() {
        char buf[16384];
        for (;;) {
            // Reads until TLS has nothing left, since one readable event may cover several
            // records.
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r <= 0) {
                int e = SSL_get_error(ssl, r);
                return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
            }
            if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf), size_t(r)) < 0)
                return false;
        }
    }

    void run() {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::onFrameRecv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::onStreamClose);
        nghttp2_session_server_new(&session, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        // The server's SETTINGS must be the first frame it sends, so it is queued before the
        // loop's first flush().
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);

        while (!server.stopping_.load()) {
            if (!flush())
                break;
            // Checked after flush(), because the GOAWAY is queued during receive() and needs a
            // flush to leave.
            if (closeNow && pendingOut.empty() && !nghttp2_session_want_write(session))
                break;
            if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
                break;
            pollfd p{fd, short(POLLIN | (pendingOut.empty() ? 0 : POLLOUT)), 0};
            // Bytes already decrypted inside ssl don't wake poll, hence the SSL_pending check. The
            // 20 ms limit lets the loop notice stopping_.
            if (SSL_pending(ssl) == 0 && poll(&p, 1, 20) <= 0)
                continue;
            if (!receive())
                break;
        }
        nghttp2_session_del(session);
    }
};

H2Server::H2Server(const TestCertificate& cert) : tls_(makeContext(cert)) {}

H2Server::~H2Server() { stop(); }

// A second route for the same path replaces the first, including its remaining failFirst count.
void H2Server::route(const std::string& path, Route r) {
    std::lock_guard g(lock_);
    routes_[path] = std::move(r);
}

H2Server::Route H2Server::take(const std::string& path) {
    std::lock_guard g(lock_);
    ++hits_[path];
    auto it = routes_.find(path);
    if (it == routes_.end())
        return Route{.status = 404, .body = "not found"};
    // The copy keeps the fault while failFirst is above zero. With failFirst 2, requests one and
    // two fail and the third is served; with 0 the fault is not used at all.
    Route r = it->second;
    if (it->second.failFirst > 0)
        --it->second.failFirst;
    else
        r.fault = Route::Fault::none;
    return r;
}

int H2Server::hits(const std::string& path) const {
    std::lock_guard g(lock_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

std::string H2Server::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

void H2Server::start() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays 0, so the kernel picks a free port, which getsockname reads back before the
    // accept thread starts.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("H2Server: cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The exchange lets one caller do the work, so the destructor may follow an explicit stop(). The
// accept thread is joined first, after which workers_ can't grow.
void H2Server::stop() {
    if (stopping_.exchange(true))
        return;
    if (acceptThread_.joinable())
        acceptThread_.join();
    // Joined outside the lock, because a worker may be waiting for lock_ in take().
    std::vector<std::thread> workers;
    {
        std::lock_guard g(lock_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

void H2Server::acceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard g(lock_);
        workers_.emplace_back([this, fd] { serveClient(fd); });
    }
}

void H2Server::serveClient(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_.get()));
    SSL_set_fd(ssl, fd);
    // The handshake blocks (briefly: the client is on this machine); the exchange after it does not.
    bool ok = SSL_accept(ssl) == 1;
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    if (ok)
        SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    // A client that sends no ALPN still completes the handshake, as selectH2 is not called for it;
    // this check turns it away uncounted.
    if (ok && protoLen == 2 && std::memcmp(proto, "h2", 2) == 0) {
        connections_.fetch_add(1);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Positional initialisation: the values must follow the order of Connection's fields.
        Connection c{*this, ssl, fd, nullptr, {}, {}, false};
        c.run();
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
}

// bodies keeps what body(i) returned, even if fault changes the route. If two indexes give the
// same path, the later body and route win while paths lists it twice.
ServedObjects serveObjects(H2Server& server, int count, const std::function<std::string(int)>& path,
                           const std::function<std::string(int)>& body,
                           const std::function<void(int, H2Server::Route&)>& fault) {
    ServedObjects served;
    for (int i = 0; i < count; ++i) {
        const std::string at = path(i);
        served.bodies[at] = body(i);
        H2Server::Route r{.body = served.bodies[at]};
        if (fault)
            fault(i, r);
        server.route(at, r);
        served.paths.push_back(at);
    }
    return served;
}

} // namespace testhttp
