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

}  // namespace

bool startBackgroundThread(std::function<void()> work)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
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
        return false;
    }
    return true;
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
        for (auto it = r.threads.begin(); it != r.threads.end();) {
            const auto next = std::next(it);
            if (it->ended)
                ended.splice(ended.end(), r.threads, it);
            it = next;
        }
    }
    // Joined outside the lock: an ending thread takes it once more on its way out.
    for (BackgroundThread& entry : ended)
        entry.thread.join();
    return allEnded;
}

}  // namespace vexil
