// Reads one large JSON document with getJSONValue from a server in this process and prints the
// process's peak resident memory, to see what reading a document costs beside its own size.
// The server makes the body up as it sends it, so it holds next to nothing itself.
//
// Usage: json-peak-bench [padded|index] [MiB] [--no-length]
//   padded     a small manifest whose value is padded with whitespace to the size: what the read
//              itself costs (the decoded value is tiny)
//   index      an asset index of that size: the decoded value adds its own weight
//   --no-length  no Content-Length (body until the connection closes), as with a chunked reply
// Run the release build (no sanitizers) for figures that mean anything.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "httpjson.hpp"
#include "output.hpp"

namespace {

// Makes the document piece by piece: head, then count entries of one fixed width, then tail.
struct Document {
    std::string head;
    std::string tail;
    size_t count = 0;
    size_t entryWidth = 0;
    std::function<std::string(size_t)> entry;  // every entry exactly entryWidth bytes
    size_t size() const { return head.size() + count * entryWidth + tail.size(); }
};

Document makeDocument(const std::string& shape, size_t target) {
    Document d;
    if (shape == "index") {
        d.head = R"({"map_to_resources":true,"objects":{)";
        d.entry = [](size_t i) {
            char buf[160];
            std::snprintf(buf, sizeof buf, R"(%s"minecraft/sounds/step/grass%010zu.ogg":{"hash":"%040zx","size":%8zu})",
                          i == 0 ? "" : ",", i, i * 2654435761u, i % 99999999);
            return std::string(buf);
        };
        // Every entry but the first carries its comma; the first is padded to the same width.
        d.entryWidth = d.entry(1).size();
        auto first = d.entry;
        d.entry = [first](size_t i) { return i == 0 ? " " + first(0) : first(i); };
        d.tail = "}}";
        d.count = (target - d.head.size() - d.tail.size()) / d.entryWidth;
        d.tail = "}" + std::string(target - d.head.size() - d.tail.size() - d.count * d.entryWidth, ' ') + "}";
        return d;
    }
    d.head =
        R"({"schema":1,"version":"b7","client":{"path":"client/c.jar","sha1":"da39a3ee5e6b4b0d3255bfef95601890afd80709","size":5},"server":{"host":"h:1"})";
    d.tail = "}";
    d.entryWidth = 64 << 10;
    d.entry = [w = d.entryWidth](size_t) { return std::string(w - 1, ' ') + "\n"; };
    d.count = (target - d.head.size() - d.tail.size()) / d.entryWidth;
    d.tail = std::string(target - d.head.size() - d.tail.size() - d.count * d.entryWidth, ' ') + "}";
    return d;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

void serveOnce(int listener, const Document& doc, bool statedLength) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0)
        return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, size_t(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    head += statedLength ? "Content-Length: " + std::to_string(doc.size()) + "\r\n" : "Connection: close\r\n";
    head += "\r\n";
    bool ok = sendAll(fd, head) && sendAll(fd, doc.head);
    std::string piece;
    for (size_t i = 0; ok && i < doc.count; ++i) {
        piece += doc.entry(i);
        if (piece.size() >= (64 << 10) || i + 1 == doc.count) {
            ok = sendAll(fd, piece);
            piece.clear();
        }
    }
    if (ok)
        sendAll(fd, doc.tail);
    ::close(fd);
}

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    std::string shape = "padded";
    size_t mib = 64;
    bool statedLength = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-length")
            statedLength = false;
        else if (a == "padded" || a == "index")
            shape = a;
        else
            mib = size_t(std::atol(argv[i]));
    }
    const Document doc = makeDocument(shape, mib << 20);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        writeStderr("json-peak-bench: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::thread server([&] { serveOnce(listener, doc, statedLength); });

    const long before = statusKiB("VmRSS:");
    auto value = getJSONValue("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/doc.json");
    server.join();
    ::close(listener);
    if (!value) {
        printErr("json-peak-bench: {}\n", value.error().message());
        return 1;
    }
    const long peak = statusKiB("VmHWM:");
    const double docMB = double(doc.size()) / 1e6;
    printOut("shape {} ({} length), document {:.1f} MB ({} bytes)\n", shape, statedLength ? "stated" : "no", docMB,
             doc.size());
    printOut(
        "resident before the read {:.1f} MB, peak {:.1f} MB, peak above the start {:.1f} MB = {:.2f} x the document\n",
        before * 1.024 / 1000, peak * 1.024 / 1000, (peak - before) * 1.024 / 1000,
        (peak - before) * 1024.0 / double(doc.size()));
    return 0;
}
