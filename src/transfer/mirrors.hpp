#pragma once
// Mirrors of the publisher's files, for players whose provider blocks, throttles or fakes the
// publisher's hosts. A mirror holds the files byte for byte at the place mirrorpath.hpp gives, so a
// URL from any document maps onto every mirror, and the digests from the documents still judge the
// bytes wherever they came from.
//
// The publisher goes first. Once one of its hosts has failed, this run sends that host's later requests
// to the mirror that worked for it first (then the other mirrors, the publisher last), so a blocked host
// costs its time-out once and not once per file. The eight asset workers share what they learn.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download.hpp"
#include "error.hpp"
#include "http.hpp"
#include "httpjson.hpp"

class Mirrors {
public:
    Mirrors() = default;  // none: every request goes where its URL says, exactly as without this class
    explicit Mirrors(std::vector<std::string> bases);
    // Nothing may be downloaded: a file already in place with its digest passes, anything else fails
    // with reason in the message; every document request fails with reason.
    static Mirrors offline(Error reason) { return Mirrors(offlineTag{}, std::move(reason)); }
    Mirrors(const Mirrors&) = delete;
    Mirrors& operator=(const Mirrors&) = delete;

    const std::vector<std::string>& bases() const { return bases_; }

    // fetchFile, with the mirrors standing in for the publisher once it fails.
    Result<FetchResult> fetchFile(const std::string& url, const std::string& dest, const Digest& want,
                                  const std::string& progressLabel) const;
    // getJSON, likewise; a body that does not decode into T (a provider's "blocked" page) counts as a
    // failure of its source, and so does one that decodes but that accept refuses (a block page that
    // happens to be JSON). Without mirrors accept is not asked: the caller's own check reports.
    template <class T>
    Status getJSON(const std::string& url, T& target, CancelHandle* cancel = nullptr,
                   const std::function<Status(const T&)>& accept = {}) const;
    // A document that must have a digest (when want.hex is set), like a file: a source whose bytes
    // have another one, or do not decode into T, has failed, and the next source is asked. bytes, when
    // given, receives the bytes that target was decoded from.
    template <class T>
    Status getVerifiedJSON(const std::string& url, const Digest& want, T& target, std::string* bytes = nullptr,
                           CancelHandle* cancel = nullptr) const;

    // Sends a request for url ahead (http.hpp) to the source fetchFile would ask first, with the
    // patience it would ask with, so that fetchFile(url, …) takes it over; true when it was sent.
    // Nothing is sent offline, or while a failed host has no mirror that delivered yet (the order is
    // still being found out).
    bool sendAhead(ReadAhead& ahead, const std::string& url, const std::string& key,
                   size_t hold = ReadAhead::defaultHold) const;

    // Sends each request ahead, in order. When one finds its host not heard from yet (one request
    // goes there to find out), waits up to timings().hostProtocolWait for the answer, or until cancel,
    // and tries again. Requests that could not go are left to their stage.
    void sendAllAhead(ReadAhead& ahead, const std::vector<aheadRequest>& requests, const CancelHandle* cancel) const;

    bool isOffline() const { return offline_.has_value(); }
    const Error& offlineReason() const { return *offline_; }  // only when isOffline()

private:
    struct offlineTag {};
    Mirrors(offlineTag, Error offlineReason) : offline_(std::move(offlineReason)) {}
    // One try of one source: attempts transfers at most, with that patience.
    using sourceTry = std::function<DownloadAttempt(const std::string& url, const Patience& patience, int attempts)>;
    Status throughMirrors(const std::string& url, int usualAttempts, const sourceTry& attempt) const;

    struct hostState {
        std::optional<Error> publisherFailure;  // the first one of this run
        int mirror = -1;                        // the first mirror that delivered for this host
        bool announced = false;
    };
    std::vector<std::string> bases_;
    std::optional<Error> offline_;
    mutable std::mutex lock_;
    mutable std::map<std::string, hostState> hosts_;  // by the publisher's authority
};

// One source's document checked against want (nothing checked when want.hex is empty).
DownloadAttempt verifiedDocument(const std::string& url, const Digest& want, const Patience& patience,
                                 CancelHandle* cancel, std::string& bytes);

// The instance without mirrors.
const Mirrors& noMirrors();

// The usable mirror bases of a list, in order: http and https URLs with a host, trailing "/" removed,
// each once. Anything else is logged and left out.
std::vector<std::string> mirrorBaseList(const std::vector<std::string>& candidates);

template <class T>
Status Mirrors::getJSON(const std::string& url, T& target, CancelHandle* cancel,
                        const std::function<Status(const T&)>& accept) const {
    if (offline_)
        return fail(*offline_);
    if (bases_.empty())
        return ::getJSON(url, target, {}, cancel);
    return throughMirrors(url, 1, [&](const std::string& source, const Patience& patience, int) {
        T fresh{};
        if (auto st = ::getJSON(source, fresh, patience, cancel); !st)
            return DownloadAttempt{st.error(), false, false};
        if (accept) {
            if (auto st = accept(fresh); !st)
                return DownloadAttempt{Error::prefixed(redactURL(source), st.error()), false, false};
        }
        target = std::move(fresh);
        return DownloadAttempt{};
    });
}

template <class T>
Status Mirrors::getVerifiedJSON(const std::string& url, const Digest& want, T& target, std::string* bytes,
                                CancelHandle* cancel) const {
    if (offline_)
        return fail(*offline_);
    auto attempt = [&](const std::string& source, const Patience& patience, int) {
        std::string got;
        DownloadAttempt one = verifiedDocument(source, want, patience, cancel, got);
        if (!one.ok())
            return one;
        T fresh{};
        if (auto st = decodeDocument(got, fresh); !st)
            return DownloadAttempt{st.error(), false, false};
        target = std::move(fresh);
        if (bytes)
            *bytes = std::move(got);
        return DownloadAttempt{};
    };
    if (bases_.empty()) {
        DownloadAttempt only = attempt(url, {}, 1);
        if (only.ok())
            return {};
        return fail(*only.error);
    }
    return throughMirrors(url, 1, attempt);
}
