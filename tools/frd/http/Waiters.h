#pragma once
// Requests waiting for a job's end (?wait=S), keyed by the job's id: a job's end wakes only its
// own waiters. Each waiter is called exactly once, on this object's thread: when its job ended,
// when its time is up, or at stop. A waiter holds no request thread meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace frd::http {

class TWaiters {
public:
    using Clock = std::chrono::steady_clock;
    TWaiters();
    ~TWaiters();
    TWaiters(const TWaiters&) = delete;
    TWaiters& operator=(const TWaiters&) = delete;

    // Returns a handle for Fire. After StopAll the waiter is called at once.
    std::uint64_t Add(const std::string& AJobId, Clock::time_point ADeadline, std::function<void()> AWake);
    // Calls the waiter now unless it was called already.
    void Fire(std::uint64_t AHandle);
    // The job ended: its waiters are called.
    void Ended(const std::string& AJobId);
    // The jobs someone waits for now.
    std::vector<std::string> Waited();
    // Calls every waiter (returns when they have run), and from now on each new one at once.
    void StopAll();

private:
    struct TEntry {
        std::string JobId;
        Clock::time_point Deadline;
        std::function<void()> Wake;
    };
    void Run();
    void ReadyLocked(std::uint64_t AHandle);

    std::mutex FLock;
    std::condition_variable FWake, FIdle;
    std::uint64_t FNext = 0;
    bool FStopping = false, FQuit = false, FBusy = false;
    std::map<std::uint64_t, TEntry> FEntries;
    std::unordered_multimap<std::string, std::uint64_t> FByJob;
    std::multimap<Clock::time_point, std::uint64_t> FByDeadline;
    std::vector<std::function<void()>> FReady;
    std::thread FThread;
};

}  // namespace frd::http
