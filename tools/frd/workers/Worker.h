#pragma once
// One register: a thread of its own that owns the register's add-in object and runs its jobs in
// the journal's order. HTTP threads never touch the driver; they read the journal and the
// status below.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Config.h"
#include "Timings.h"
#include "journal/Journal.h"
#include "workers/Leases.h"
#include "framework/Variant.h"

namespace fr {
class TAddInObject;
class TDriver;
}  // namespace fr

namespace frd {

// What the service learns from a worker.
class IJobSink {
public:
    virtual ~IJobSink() = default;
    // After the job's state is committed.
    virtual void JobEnded(const TJob& AJob, double ARunSeconds) = 0;
    // The time the submit of AId took in frd, taken once; 0 when unknown.
    virtual std::int64_t TakeSubmitMicros(const std::string& AId) = 0;
    // On the register's own thread, each time it is found offline (so none of its queued jobs is
    // being started meanwhile).
    virtual void RegisterOffline(const std::string& /*ARegister*/) {}
};

// The storage's health before it was read.
inline nlohmann::json FnUnread() {
    return {{"serial", ""}, {"backlog", 0}, {"backlog_since", nullptr}, {"warnings", nlohmann::json::array()},
            {"checked", nullptr}};
}

struct TRegisterStatus {
    std::string State = "offline";  // idle, busy, offline, in_doubt
    bool Up = false;
    nlohmann::json LastError;  // null or {"code", "description"}
    // null until known, else {"number", "state": "closed|open|expired"}; from the status read at
    // connection and the outputs of the jobs since.
    nlohmann::json Shift;
    // {"serial", "backlog", "backlog_since", "warnings": [...], "checked"}; checked null until read.
    nlohmann::json Fn = FnUnread();
    std::int64_t FnOldest = 0;  // the oldest unsent document's time (Unix); 0: none
};

// The storage's warning flags by bit.
inline constexpr const char* kFnWarningNames[] = {"urgent_replacement", "resources_exhausted", "memory_overflow",
                                                  "ofd_timeout"};

class TRegisterWorker {
public:
    TRegisterWorker(std::string AId, TRegisterConfig AConfig, TJournal& AJournal, TLeases& ALeases, IJobSink& ASink);
    ~TRegisterWorker();
    TRegisterWorker(const TRegisterWorker&) = delete;
    TRegisterWorker& operator=(const TRegisterWorker&) = delete;

    void Start();
    // A job was queued: look at the journal again.
    void Wake();
    // Takes no job after the one running; returns at once. Join waits for the thread.
    void Stop();
    void Join();

    const std::string& Id() const { return FId; }
    TRegisterStatus Status() const;

private:
    struct THostOutcome {
        bool Ok = false;
        std::int32_t Code = 0;
        std::string Text;
    };

    // A job's outcome on its way to the journal.
    struct TEnd {
        TJob Job;  // as it ended: state and result set
        std::int64_t DriverMicros = 0, OverheadMicros = 0;
        std::chrono::steady_clock::time_point Started;
    };

    void Run();
    // The lease as the leases hold it now: false while this node may not talk to the register.
    // Taken anew (another epoch): the register is opened again, its jobs of the old epoch settled.
    bool FollowLease(bool& AOpen);
    // Another node has the register: nothing more goes to it from here, an outcome not stored is
    // left to the new owner (it settles the job from the fiscal storage).
    void LoseLease(bool& AOpen);
    void CloseDevice(bool& AOpen);
    // Jobs the journal has running under this worker's epoch while it runs none: their running
    // mark was committed but its answer lost, so nothing was sent for them; they go back to the
    // queue.
    void RequeueUnseen();
    bool OpenDevice();
    // A status read when the register has been quiet for a probe interval; false when it no
    // longer answers (it is offline then).
    bool ProbeIfQuiet(std::chrono::milliseconds& AWait);
    // Settles the register's in_doubt jobs through the driver, each by its own intent; true while
    // one stays in doubt that a new document could hide.
    bool SettleInDoubt();
    // Stores the outcome and tells the sink; when the journal does not take it, keeps it for the
    // next try and returns false: the register then runs nothing else.
    bool Store(TEnd AEnd);
    // Store, and with AStartNext the register's next queued job marked running in the same
    // commit: ANext, which goes to the register straight away.
    bool Store(TEnd AEnd, bool AStartNext, std::optional<TJob>& ANext);
    // The register's last intent is still unsettled: its outcome is not known yet.
    bool IntentPending();
    // Runs AJob and, while every outcome is stored and nothing is in doubt, the register's next
    // queued jobs after it (ADocuments: whether documents may run now); the last one's final state.
    std::string RunJobs(TJob AJob, bool ADocuments);
    // With automatic shifts, before a receipt, correction or cash job: the shift opened, or closed
    // and opened again when the register finds it past 24 hours, each as a job of its own. False
    // when one of them is in doubt: AJob waits until it is settled.
    bool EnsureShift(const TJob& AJob);
    // Closes an open shift once a day at the configured local time.
    void CloseAtTime();
    // The register's shift: 1 closed, 2 open, 3 past 24 hours; empty when it did not tell.
    std::optional<int> ReadShift(std::int64_t& ANumber);
    // Queues a shift job of the service's own for shift ANumber and runs it at once; its state.
    std::string RunOwnShiftJob(const std::string& AOperation, std::int64_t ANumber, const std::string& ACashier);
    THostOutcome Call(const std::string& AMethod, fr::TParams& AParams);
    void SetState(const std::string& AState, const nlohmann::json* AError = nullptr);
    void NoteShift(const std::string& AOperation, const nlohmann::json& AOutputs);
    // The fiscal storage's health into the status; the driver's result.
    std::int32_t ReadFnHealth();

    const std::string FId;
    const TRegisterConfig FConfig;
    TJournal& FJournal;
    TLeases& FLeases;
    IJobSink& FSink;
    // The epoch of the register's lease the jobs run under; 0 while another node may have it.
    std::int64_t FEpoch = 0;
    std::unique_ptr<fr::TAddInObject> FObject;
    fr::TDriver* FDriver = nullptr;
    // The last job's closing commit, added to its overhead with the next running mark.
    std::string FLastJob;
    std::int64_t FLastCommitMicros = 0;
    std::optional<TEnd> FUnstored;
    // A journal call failed: a running mark may have been committed without this worker knowing.
    bool FCheckRunning = false;
    std::chrono::steady_clock::time_point FLastContact;
    std::optional<std::chrono::steady_clock::time_point> FFnRead;
    // The cashier (InputParameters) of the last job that named one: for the daily close.
    std::string FLastCashier;
    std::optional<std::chrono::system_clock::time_point> FNextCloseAt;

    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::uint64_t FWakes = 0;
    bool FStopping = false;
    TRegisterStatus FStatus;
    std::thread FThread;
};

}  // namespace frd
