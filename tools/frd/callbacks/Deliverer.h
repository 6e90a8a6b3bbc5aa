#pragma once
// The callback deliverer: a thread of its own that posts each ended job with a callback to its URL,
// signed, and retries with growing pauses. It reads and records everything through the journal's
// outbox, so a restart resumes where it stopped; a slow or dead receiver holds only this thread,
// never a register.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "journal/Journal.h"

namespace frd {

// "sha256=HEX": the HMAC-SHA256 of ABody keyed with ASecret.
std::string CallbackSignature(const std::string& ASecret, const std::string& ABody);

// The pause after the failed attempt AAttempts (1 for the first): the first pause doubling up to
// the last (Timings).
std::int64_t CallbackPauseMs(int AAttempts);

class TDeliverer {
public:
    TDeliverer(TJournal& AJournal, std::string ASecret);
    ~TDeliverer();
    TDeliverer(const TDeliverer&) = delete;
    TDeliverer& operator=(const TDeliverer&) = delete;

    void Start();
    // Lets a post in flight end (bounded by the time-outs) and joins the thread.
    void Stop();
    // A job ended: look at the outbox now.
    void Wake();

private:
    void Run();
    // One attempt; empty when the receiver answered 2xx, else what went wrong.
    std::string Post(const TCallbackDue& ADelivery, const std::string& ABody);

    TJournal& FJournal;
    const std::string FSecret;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false, FWoken = false;
    std::thread FThread;
};

}  // namespace frd
