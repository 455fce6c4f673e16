#include "base/background_threads.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace vexil {

namespace {

struct BackgroundThread {
    std::thread thread;
    bool ended = false;  // its work returned; guarded by Registry::mutex
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<BackgroundThread> threads;  // stable addresses for the threads' own entries
};

// Never destroyed: a thread that outlives a timed-out join still reaches it.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

// Moves the entries of ended threads out of the registry; the caller joins
// them outside the lock, which an ending thread takes once more on its way out.
std::list<BackgroundThread> takeEnded(Registry& r)
{
    std::list<BackgroundThread> ended;
    for (auto it = r.threads.begin(); it != r.threads.end();) {
        const auto next = std::next(it);
        if (it->ended)
            ended.splice(ended.end(), r.threads, it);
        it = next;
    }
    return ended;
}

void joinAll(std::list<BackgroundThread>& threads)
{
    for (BackgroundThread& entry : threads)
        entry.thread.join();
}

}  // namespace

bool startBackgroundThread(std::function<void()> work)
{
    Registry& r = registry();
    // Threads that ended since the last start are joined here, so that a
    // process that starts many (a product asking for connectivity checks
    // every so often) does not keep the stacks of all of them.
    std::list<BackgroundThread> ended;
    bool started = true;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        ended = takeEnded(r);
        r.threads.emplace_back();
        BackgroundThread* entry = &r.threads.back();
        try {
            entry->thread = std::thread([&r, entry, work = std::move(work)] {
                work();
                std::lock_guard<std::mutex> guard(r.mutex);
                entry->ended = true;
                r.changed.notify_all();
            });
        } catch (const std::system_error&) {
            r.threads.pop_back();
            started = false;
        }
    }
    joinAll(ended);
    return started;
}

bool joinBackgroundThreads(std::chrono::milliseconds limit)
{
    Registry& r = registry();
    std::list<BackgroundThread> ended;
    bool allEnded = false;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        const auto everyOneEnded = [&r] {
            for (const BackgroundThread& entry : r.threads)
                if (!entry.ended)
                    return false;
            return true;
        };
        allEnded = r.changed.wait_for(lock, limit, everyOneEnded);
        ended = takeEnded(r);
    }
    joinAll(ended);
    return allEnded;
}

}  // namespace vexil
