#pragma once
// The journal of one node: SQLite in WAL mode with full synchronous commits. One connection
// writes, another reads, each behind its own lock, so reads never wait for a commit's flush. One
// process per journal (a lock file beside it); the files and their folder are the service user's
// alone.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "journal/Journal.h"

struct sqlite3;

namespace frd {

class TSqliteJournal final : public TJournal {
public:
    // Opens or creates the journal (and its folder's missing parents), takes its lock and brings an
    // older schema up to date. Throws EJournalInUse while another process holds the lock,
    // EJournalError otherwise.
    explicit TSqliteJournal(const std::string& APath);
    ~TSqliteJournal() override;
    TSqliteJournal(const TSqliteJournal&) = delete;
    TSqliteJournal& operator=(const TSqliteJournal&) = delete;

    TSubmit Submit(const TJob& AJob, int AQueueLimit, TJob& AOut) override;
    std::optional<TJob> Get(const std::string& AId) override;
    std::vector<TJob> List(const std::string& ARegister, const std::string& AState, int ALimit) override;
    std::optional<TJob> NextQueued(const std::string& ARegister, bool ADocumentsAllowed) override;
    std::vector<TJob> InDoubt(const std::string& ARegister) override;
    void MarkRunning(const std::string& AId, std::int64_t AEpoch, const std::string& APreviousId = {},
                     std::int64_t APreviousMicros = 0) override;
    void Finish(const std::string& AId, std::int64_t AEpoch, const std::string& AState, const nlohmann::json& AResult,
                std::int64_t ADriverMicros, std::int64_t AOverheadMicros) override;
    std::optional<TJob> FinishAndStartNext(const std::string& AId, std::int64_t AEpoch, const std::string& AState,
                                           const nlohmann::json& AResult, std::int64_t ADriverMicros,
                                           std::int64_t AOverheadMicros, const std::string& ARegister,
                                           const std::string& APreviousId = {},
                                           std::int64_t APreviousMicros = 0) override;
    // A commit here is never in doubt: a running mark that failed was not made.
    bool Requeue(const std::string&, std::int64_t) override { return false; }
    // The node's own files keep the intent.
    void RecordIntent(const std::string&, std::int64_t, const std::string&) override {}
    int RecoverAtStart(int AKeepDays) override;
    // Never waits: what a write or the journal's own prober (once per probe interval) last found,
    // and a look at the file.
    bool Healthy() const override;
    bool FileIsOurs() const override;
    std::vector<TJob> QueuedPoolJobs(const std::string& ARegister) override;
    bool MoveQueued(const std::string& AId, const std::string& AFrom, const std::string& ATo) override;
    std::map<std::string, int> CountByRegister(const std::string& AState) override;
    std::vector<TCallbackDue> DueCallbacks(std::int64_t ANowMs, int ALimit) override;
    std::optional<std::int64_t> NextCallbackDue() override;
    void RecordCallback(const TCallbackDue& ADelivery, const std::string& AState, std::int64_t ADueMs,
                        const std::string& AError) override;
    int CallbacksPending() override;

    // One node: every register is its own, under epoch 1.
    bool Shared() const override { return false; }
    const std::string& Node() const override { return FNode; }
    std::chrono::milliseconds LeaseTime() const override { return std::chrono::hours(24 * 365); }
    std::int64_t Lease(const std::string&, std::int64_t) override { return 1; }
    void ReleaseLease(const std::string&, std::int64_t) override {}
    std::vector<TLeaseInfo> Leases() override { return {}; }
    void Heartbeat() override {}
    std::vector<TNodeInfo> Nodes() override { return {}; }
    void PutRegisterStatus(const std::string&, const nlohmann::json&) override {}
    std::map<std::string, nlohmann::json> RegisterStatuses() override { return {}; }
    void SetNoticeHandler(TNoticeHandler) override {}

private:
    void Migrate();
    // The pool column, for a journal of any version that lacks it.
    void AddPoolColumn();
    // Under the write lock, inside Submit's transaction.
    void AddCallback(TJob& AJob);
    // Throws EJournalUnavailable when the path no longer leads to the file opened.
    void CheckFile() const;
    // On the prober's thread: whether someone else holds the write lock, and after a failure
    // whether a write the size of a large job goes through.
    void Probe();
    // Runs a write in a transaction, together with the writes of other threads that come while the
    // one before is being flushed (group commit: one flush for all); returns once it is committed.
    // Each write keeps its own result and its own error; an unavailable journal fails them all and
    // marks the journal unhealthy.
    template <class F>
    auto Write(F&& ABody) -> decltype(ABody());
    struct TWrite {
        std::function<void()> Body;
        std::exception_ptr Error;
        bool Done = false;
    };
    void WriteInGroup(TWrite& AWrite);
    void CommitGroup(const std::vector<TWrite*>& AGroup);
    void MarkRunningIn(const std::string& AId, const std::string& APreviousId, std::int64_t APreviousMicros);
    void FinishIn(const std::string& AId, const std::string& AState, const std::string& AResult, std::int64_t ADriverMicros,
                  std::int64_t AOverheadMicros);

    const std::string FPath;
    const std::string FNode = "local";
    int FLockFd = -1;
    int FFileFd = -1;  // the journal file as opened: its inode tells a replaced file
    sqlite3* FWrite = nullptr;
    sqlite3* FRead = nullptr;
    mutable std::mutex FWriteLock, FReadLock;
    mutable std::atomic<bool> FWriteFailed{false};
    std::mutex FGroupLock;
    std::condition_variable FGroupDone;
    std::vector<TWrite*> FGroup;  // waiting for the next commit
    bool FCommitting = false;
    std::mutex FProberLock;
    std::condition_variable FProberWake;
    bool FClosing = false;
    std::thread FProber;
};

}  // namespace frd
