/*
 * Keeps callbacks for requests waiting on a job, each under a handle and indexed by job id and by
 * deadline. A callback becomes ready when Fire names its handle, when Ended names its job, when
 * its deadline passes, or when StopAll runs. All ready callbacks run on the one thread started
 * here, with the lock released. After StopAll, any newly added entry is readied at once.
 */
#include "Waiters.h"

namespace frd::http {

// The thread starts while the object is still being built, and Run takes FLock first.
TWaiters::TWaiters() : FThread([this] { Run(); }) {}

TWaiters::~TWaiters() {
    StopAll();
    {
        std::lock_guard<std::mutex> g(FLock);
        FQuit = true;
    }
    FWake.notify_all();
    FThread.join();
}

std::uint64_t TWaiters::Add(const std::string& AJobId, Clock::time_point ADeadline, std::function<void()> AWake) {
    std::lock_guard<std::mutex> g(FLock);
    // Pre-increment, so the first handle is 1.
    const std::uint64_t h = ++FNext;
    FEntries.emplace(h, TEntry{AJobId, ADeadline, std::move(AWake)});
    FByJob.emplace(AJobId, h);
    FByDeadline.emplace(ADeadline, h);
    // Once stopping, no request is left waiting: the entry goes straight to FReady.
    if (FStopping) ReadyLocked(h);
    FWake.notify_all();
    return h;
}

void TWaiters::ReadyLocked(std::uint64_t AHandle) {
    const auto it = FEntries.find(AHandle);
    if (it == FEntries.end()) return;
    for (auto [b, e] = FByJob.equal_range(it->second.JobId); b != e; ++b)
        if (b->second == AHandle) {
            FByJob.erase(b);
            break;
        }
    for (auto [b, e] = FByDeadline.equal_range(it->second.Deadline); b != e; ++b)
        if (b->second == AHandle) {
            FByDeadline.erase(b);
            break;
        }
    // The entry and both index rows are gone after this, so a later Fire or Ended on the same
    // handle finds nothing and returns.
    FReady.push_back(std::move(it->second.Wake));
    FEntries.erase(it);
}

void TWaiters::Fire(std::uint64_t AHandle) {
    std::lock_guard<std::mutex> g(FLock);
    ReadyLocked(AHandle);
    FWake.notify_all();
}

std::vector<std::string> TWaiters::Waited() {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<std::string> ids;
    // Jumps past each key's equal range, so a job waited on by several requests is listed once.
    for (auto it = FByJob.begin(); it != FByJob.end(); it = FByJob.equal_range(it->first).second) ids.push_back(it->first);
    return ids;
}

void TWaiters::Ended(const std::string& AJobId) {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<std::uint64_t> handles;
    for (auto [b, e] = FByJob.equal_range(AJobId); b != e; ++b) handles.push_back(b->second);
    if (handles.empty()) return;
    for (const auto h : handles) ReadyLocked(h);
    FWake.notify_all();
}

void TWaiters::StopAll() {
    std::unique_lock<std::mutex> l(FLock);
    FStopping = true;
    while (!FEntries.empty()) ReadyLocked(FEntries.begin()->first);
    FWake.notify_all();
    // Every waiter has been called when this returns.
    FIdle.wait(l, [&] { return FReady.empty() && !FBusy; });
}

void TWaiters::Run() {
    std::unique_lock<std::mutex> l(FLock);
    for (;;) {
        const auto now = Clock::now();
        while (!FByDeadline.empty() && FByDeadline.begin()->first <= now) ReadyLocked(FByDeadline.begin()->second);
        if (!FReady.empty()) {
            std::vector<std::function<void()>> ready;
            ready.swap(FReady);
            FBusy = true;
            l.unlock();
            // Runs without the lock, so a callback may call Add or Fire without deadlocking.
            for (auto& w : ready) w();
            l.lock();
            FBusy = false;
            FIdle.notify_all();
            continue;
        }
        // Quits only after every ready callback has run.
        if (FQuit) return;
        if (FByDeadline.empty()) {
            FWake.wait(l);
        } else {
            // A copy: the entry may go while this waits.
            const Clock::time_point until = FByDeadline.begin()->first;
            FWake.wait_until(l, until);
        }
    }
}

}  // namespace frd::http
