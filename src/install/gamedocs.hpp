#pragma once
// The publisher's two documents of the game, the version document and the asset index, each taken
// only with the digest that vouches for it: the version document with the one the build manifest pins
// (or, without a pin, the one the version list gives), the asset index with the one the version
// document gives. What passed is kept in the game directory, so that the next start on a complete
// install asks the publisher nothing while the digests still match.

#include <string>

#include "assets.hpp"
#include "error.hpp"
#include "gameversion.hpp"
#include "manifest.hpp"
#include "mirrors.hpp"

// documents/ under the game directory, and the kept copies in it.
std::string keptVersionPath(const std::string& gameDir);
std::string keptAssetIndexPath(const std::string& gameDir);

// The version document: the kept copy when it has the wanted digest, otherwise fetched through mirrors
// from the pinned address (pin null: the version list's entry), refused by its digest like a damaged
// file, and kept. Offline mirrors (Mirrors::offline) allow only the kept copy; without a pin it must
// have the digest it was kept with.
Result<versionInfo> loadVersion(const std::string& gameDir, const pinnedDocument* pin, const Mirrors& mirrors,
                                CancelHandle* cancel = nullptr);
// The asset index the version document names, likewise against the digest the document gives for it.
Result<assetIndex> loadAssetIndex(const std::string& gameDir, const versionInfo& info, const Mirrors& mirrors,
                                  CancelHandle* cancel = nullptr);
