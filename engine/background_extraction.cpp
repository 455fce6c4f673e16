/*
 * Extracts packages on one worker thread that shares a State with the owning object through a
 * shared_ptr. markReady and markAllReady set per-package flags under the mutex. The worker waits
 * for flag i, extracts package i outside the lock, then records its step. waitFor blocks until
 * that step is settled or the worker has ended. stop sets stopping and joins the thread, which
 * takes effect only between extractions.
 */
#include "engine/background_extraction.h"

#include "archive/archive_extractor.h"
#include "engine/installation.h"
#include "engine/product_version.h"
#include "platform/files.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vexil {

struct BackgroundExtraction::State {
    enum class Step { Waiting, Extracted, Failed };

    std::vector<PackageEntry> packages;
    QDir versionDir;
    std::mutex mutex;
    std::condition_variable changed;
    // Both vectors are indexed like packages. A step stays Waiting until the worker settles that
    // package.
    std::vector<bool> ready;
    std::vector<Step> steps;
    bool stopping = false;
    bool ended = false;
    // Written only by the worker. discard reads it after stop has joined the thread.
    bool madeDirectory = false;  // the version directory did not exist before
    std::thread thread;

    void run()
    {
        bool prepared = false;
        for (size_t i = 0; i < packages.size(); ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Strict manifest order: if package 2 is ready but package 0 is not, nothing is
                // extracted until package 0 is marked.
                changed.wait(lock, [&] { return stopping || ready[i]; });
                if (stopping)
                    break;
            }
            // Done lazily, so a run stopped before any package was ready makes no directory and
            // leaves madeDirectory false.
            if (!prepared) {
                madeDirectory = !versionDir.exists();
                QDir().mkpath(versionDir.absolutePath());
                removeExtractionLeftovers(versionDir);
                prepared = true;
            }
            // Runs without the lock, so markReady and waitFor are not held up by a long
            // extraction.
            const bool extracted = extractPackage(packages[i], versionDir);
            std::lock_guard<std::mutex> lock(mutex);
            steps[i] = extracted ? Step::Extracted : Step::Failed;
            changed.notify_all();
            // Later steps stay Waiting. The ended flag set below releases their waiters, who then
            // get false.
            if (!extracted)
                break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    }
};

BackgroundExtraction::BackgroundExtraction(const ProductVersion& version) : state_(std::make_shared<State>())
{
    state_->packages = version.manifest.packages;
    state_->versionDir = version.versionDir;
    state_->ready.assign(state_->packages.size(), false);
    state_->steps.assign(state_->packages.size(), State::Step::Waiting);
    // Started last, so run sees packages, ready and steps already filled.
    state_->thread = std::thread([state = state_] { state->run(); });
}

BackgroundExtraction::~BackgroundExtraction()
{
    stop();
}

void BackgroundExtraction::markReady(const PackageEntry& package)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (size_t i = 0; i < state_->packages.size(); ++i) {
        const PackageEntry& p = state_->packages[i];
        // Every matching entry is marked. A package that is not in the manifest marks nothing.
        if (p.name == package.name && p.version == package.version)
            state_->ready[i] = true;
    }
    state_->changed.notify_all();
}

void BackgroundExtraction::markAllReady()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ready.assign(state_->ready.size(), true);
    state_->changed.notify_all();
}

void BackgroundExtraction::stop()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    // A second stop, such as the destructor after discard, finds the thread already joined and
    // returns.
    if (state_->thread.joinable())
        state_->thread.join();
}

void BackgroundExtraction::discard()
{
    stop();
    if (state_->madeDirectory)
        (void)removeTree(state_->versionDir.absolutePath());
}

bool BackgroundExtraction::waitFor(size_t index)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // An out-of-range index answers false at once instead of waiting.
    if (index >= state_->steps.size())
        return false;
    state_->changed.wait(lock, [&] { return state_->ended || state_->steps[index] != State::Step::Waiting; });
    return state_->steps[index] == State::Step::Extracted;
}

}  // namespace vexil
