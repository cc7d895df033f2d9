#include "publish_key.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include "atomicfile.hpp"
#include "fileutil.hpp"
#include "paths.hpp"
#include "signature.hpp"

namespace {

// Puts data at path only if nothing is there: the temporary file is linked under the final name, which
// fails when the name is taken, instead of renamed over it.
Status createNew(const std::string& path, std::string_view data, mode_t mode) {
    TRY_ASSIGN(auto file, AtomicFile::create(path, mode, TemporaryName::replacement));
    TRY(file.write(data));
    // The mode before the umask is only an upper bound: set it exactly, before the name exists.
    if (::fchmod(file.fd(), mode) != 0)
        return failErrno("chmod", file.tempPath());
    if (::fsync(file.fd()) != 0)
        return failErrno("fsync", file.tempPath());
    if (::link(file.tempPath().c_str(), path.c_str()) != 0)
        return failErrno("link", path);
    file.discard();
    return {};
}

} // namespace

Result<writtenKey> writeDistributionKey(const std::string& outDir) {
    writtenKey out{joinPath(outDir, kPrivateKeyFile), joinPath(outDir, kPublicKeyFile), {}};
    for (const std::string& path : {out.privateKeyPath, out.publicKeyPath})
        if (pathExists(path))
            return failf("{} уже есть — ключ, которым подписана раздача, не заменяю; для нового ключа укажите "
                         "другой каталог",
                         path);
    TRY(mkdirAll(outDir, 0700));
    TRY_ASSIGN(auto pair, makeDistributionKey());
    Status written = createNew(out.privateKeyPath, pair.privatePEM, 0600);
    OPENSSL_cleanse(pair.privatePEM.data(), pair.privatePEM.size());
    TRY(written);
    if (auto st = createNew(out.publicKeyPath, pair.publicKey + "\n", 0644); !st) {
        (void)::unlink(out.privateKeyPath.c_str());
        return fail(st.error());
    }
    out.publicKey = pair.publicKey;
    return out;
}
