#pragma once
// tarnwick-publish manifest: lays the runtime archive, the client jar and (optionally) the launcher
// out in a distribution folder and writes manifest.json in the form the launcher decodes.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct distributionRequest {
    std::string javaArchive;
    std::string clientJar;
    std::string server;
    std::string version;
    std::string outDir;
    std::string launcher;              // empty: the manifest lists no launcher
    std::vector<std::string> mirrors;  // base URLs of mirrors of the publisher's files
    std::string privateKey;            // the distribution's private key file; empty: the manifest is not signed
};

// "host" or "host:port": a DNS name or IPv4 address, or an IPv6 address in brackets; port 1..65535.
Status checkServerAddress(std::string_view address);
// The archive unpacks (with the launcher's own code, in a scratch folder) to a runtime with a regular
// file bin/java and its desktop part, libawt_xawt.so and libjawt.so under lib/ or lib/amd64/.
Status checkRuntimeArchive(const std::string& archive);
// The jar is a zip archive that unpacks whole.
Status checkClientJar(const std::string& jar);

// Checks every input, then copies the files under java/, client/ and launcher/ of outDir and replaces
// outDir/manifest.json as a whole. Nothing is written when a check fails. Returns the manifest's path.
// With a private key, the manifest carries a "serial" (the current time, and above the serial of the
// manifest it replaces) and its signature goes to manifest.json.sig, written first. Without one, a
// signature left in outDir is refused: it would not match, and leaving it out silently would turn every
// keyed launcher away.
Result<std::string> writeDistribution(const distributionRequest& request);
