#pragma once

#include "engine/manifest.h"

#include <QDir>
#include <memory>
#include <vector>

namespace vexil {

class ProductVersion;

// Extracts a version's packages into its version directory on a thread of its
// own while later packages are still downloading, so that on a slow link the
// first packages are in place by the time the last one arrives.
//
// Packages are extracted one after another in manifest order, each once it is
// marked ready (complete in the cache); the first failure ends the thread.
// Nothing is reported from here: installPackages reports each package's step,
// in order, as it collects the package's result (waitFor), so the run reports
// exactly what it reports without the overlap. The version directory is made,
// and an earlier extraction's leftovers removed, just before the first
// extraction. The object copies what it needs from the version at
// construction; every method may be called from any thread. The destructor
// stops the thread and waits for the extraction under way.
class BackgroundExtraction {
public:
    explicit BackgroundExtraction(const ProductVersion& version);
    ~BackgroundExtraction();
    BackgroundExtraction(const BackgroundExtraction&) = delete;
    BackgroundExtraction& operator=(const BackgroundExtraction&) = delete;

    // The package (an entry of the version's manifest, or one equal to it) is
    // complete in the cache.
    void markReady(const PackageEntry& package);
    // Every package is complete in the cache.
    void markAllReady();

    // No further extraction starts; waits for the one under way.
    void stop();

    // stop(), then removes the version directory again when this extraction
    // made it: a run whose downloads failed leaves no more behind than it
    // would have without the overlap.
    void discard();

    // Waits until the package at `index` (manifest order) is extracted; false
    // when its extraction failed or will never run (an earlier one failed, or
    // stop() came first).
    [[nodiscard]] bool waitFor(size_t index);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vexil
