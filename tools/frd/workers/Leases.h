#pragma once
// The leases of this node's registers, when several nodes share the journal: taken and renewed on a
// thread of their own every third of a lease time, so a long driver call never lets one lapse.
//
// Whether a worker may send a command is decided by this node's own steady clock: a lease counts
// as ours until the time its last renewal was *sent* plus the lease time, less a margin. The
// journal's expiry comes later than that (it starts when the renewal reached the database), so a
// node that cannot renew — stopped, its disk stalled, the database out of reach — stops talking
// to the register before any other node may take it over.
//
// Registers are spread: a node takes a free one only while it holds fewer than its share (the
// registers over the nodes that are up, rounded up) and gives one back, once it is idle, while it
// holds more.
//
// With a journal of one node there is no thread: every register is held under epoch 1.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/Journal.h"

namespace frd {

class TLeases {
public:
    using Clock = std::chrono::steady_clock;
    // ARegisters: the registers this node may serve.
    TLeases(TJournal& AJournal, std::vector<std::string> ARegisters);
    ~TLeases();
    TLeases(const TLeases&) = delete;
    TLeases& operator=(const TLeases&) = delete;

    // AChanged: called (on the leases' thread) when a register was taken or lost. AStatusOf: the
    // register's status to share with the other nodes.
    void Start(std::function<void(const std::string&)> AChanged,
               std::function<nlohmann::json(const std::string&)> AStatusOf);
    // Ends the thread and gives every lease held back, so another node takes the registers at once.
    // The workers must have stopped.
    void Stop();

    // The epoch held for ARegister; 0 while not held (or lapsed by this node's clock).
    std::int64_t Epoch(const std::string& ARegister) const;
    // Whether commands may go to ARegister now under AEpoch.
    bool MayTalk(const std::string& ARegister, std::int64_t AEpoch) const;
    // The journal refused a change under AEpoch: another node has the register.
    void Lost(const std::string& ARegister, std::int64_t AEpoch);
    // True once the leases want ARegister back (this node holds more than its share); the worker
    // then calls Idle when it has no job running.
    bool ShouldGiveBack(const std::string& ARegister) const;
    // The worker of ARegister holds no job now: a lease to give back goes.
    void Idle(const std::string& ARegister);
    // ARegister's status changed: shared with the other nodes soon (within a tenth of a second),
    // not only at the next renewal.
    void StatusChanged();

private:
    struct THeld {
        std::int64_t Epoch = 0;
        Clock::time_point ValidUntil{};
        bool GiveBack = false;
        std::string SharedStatus;  // the status last put in the journal
    };
    void Run();
    void Round();
    // Puts the statuses of the registers held that changed since they were last put.
    void ShareStatuses();

    TJournal& FJournal;
    const std::vector<std::string> FRegisters;
    const bool FShared;
    const std::chrono::milliseconds FLease, FMargin;
    std::function<void(const std::string&)> FChanged;
    std::function<nlohmann::json(const std::string&)> FStatusOf;

    mutable std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;
    bool FStatusChanged = false;
    std::map<std::string, THeld> FHeld;
    std::thread FThread;
};

}  // namespace frd
