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

private:
    // One try of one source: attempts transfers at most, with that patience.
    using sourceTry = std::function<DownloadAttempt(const std::string& url, const Patience& patience, int attempts)>;
    Status throughMirrors(const std::string& url, int usualAttempts, const sourceTry& attempt) const;

    struct hostState {
        std::optional<Error> publisherFailure;  // the first one of this run
        int mirror = -1;                        // the first mirror that delivered for this host
        bool announced = false;
    };
    std::vector<std::string> bases_;
    mutable std::mutex lock_;
    mutable std::map<std::string, hostState> hosts_;  // by the publisher's authority
};

// The instance without mirrors.
const Mirrors& noMirrors();

// The usable mirror bases of a list, in order: http and https URLs with a host, trailing "/" removed,
// each once. Anything else is logged and left out.
std::vector<std::string> mirrorBaseList(const std::vector<std::string>& candidates);

template <class T>
Status Mirrors::getJSON(const std::string& url, T& target, CancelHandle* cancel,
                        const std::function<Status(const T&)>& accept) const {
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
