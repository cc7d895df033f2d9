// The server documents the installation reads (build manifest, version document, asset index) from
// arbitrary body bytes, decoded as getJSON decodes them. Decoding must never throw, and every
// destination formed from a decoded value must stay inside its directory or be refused.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "gameversion.hpp"
#include "httpjson.hpp"
#include "manifest.hpp"
#include "pathguard.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// An accepted value names something strictly below dir: never dir itself, which would put a file
// where the directory belongs, and never a name a NUL would cut short at the system call.
void checkInside(const std::string& dir, const std::string& rel) {
    auto joined = joinInside(dir, rel);
    if (joined)
        check(joined->starts_with(dir + "/") && joined->size() > dir.size() + 1 &&
              joined->find('\0') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The body bytes go through the decoding getJSON does: the first value, whitespace folded.
    auto decoded = httpjson::decodeFirstValue(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded)
        return 0;
    const nlohmann::json& doc = *decoded;

    Manifest manifest;
    if (Manifest::fromJSON(doc, manifest)) {
        for (const auto& [platform, entry] : manifest.Java) {
            auto local = entryLocalPath("/g/cache", entry);
            if (local)
                check(local->starts_with("/g/cache/") && local->find('/', 9) == std::string::npos);
        }
    }

    versionInfo info;
    if (versionInfo::fromJSON(doc, info)) {
        checkInside("/g/natives", info.ID);
        for (const library& lib : info.Libraries) {
            (void)lib.allowed();
            if (lib.Downloads.Artifact)
                checkInside("/g/libraries", lib.Downloads.Artifact->Path);
            if (const artifact* native = lib.nativeArtifact())
                checkInside("/g/libraries", native->Path);
        }
    }

    assetIndex index;
    if (assetIndex::fromJSON(doc, index)) {
        for (const auto& [name, object] : index.Objects)
            checkInside("/g/resources", name);
    }
    return 0;
}
