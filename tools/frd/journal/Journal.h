#pragma once
// The durable job journal: SQLite in WAL mode with full synchronous commits. Every state change
// of a job is committed before anyone is told about it. One connection writes, another reads, each
// behind its own lock, so reads never wait for a commit's flush. One process per journal (a lock
// file beside it); the files and their folder are the service user's alone. Ids are never
// forgotten: after the retention time only a job's params go, its content hash stays.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace frd {

struct TJob {
    std::int64_t Seq = 0;
    std::string Id, Register, Operation;
    nlohmann::json Params = nlohmann::json::object();
    std::string State;  // queued, running, done, failed, in_doubt
    std::string Created, Started, Finished;  // RFC 3339 UTC; empty for null
    nlohmann::json Result;                  // null until ended
    std::int64_t DriverMicros = 0;          // time inside the driver's call
    std::int64_t OverheadMicros = 0;        // time in frd around it (submit and worker)
    std::string Content;                    // the hash of register, operation and params
    std::string Pool;  // the pool it was given to (it may move within it); empty: its register's own
    std::string CallbackUrl;                // where the job's end is posted; empty for none
    nlohmann::json Callback;                // {"url", "state", "attempts"}; null without a callback
};

// A callback delivery that is due: its job, where it goes, and how far it got.
struct TCallbackDue {
    std::string JobId, Url;
    int Attempts = 0;
    std::int64_t WaitedMs = 0;  // the pauses between its attempts so far
};

// The job as the API shows it.
nlohmann::json JobJson(const TJob& AJob);
bool IsEnded(const std::string& AState);
// Now as RFC 3339 UTC with milliseconds.
std::string NowText();

class EJournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The journal cannot be written now: locked by another process, full, gone or read-only. Thrown
// at once, without waiting for it to come back.
class EJournalUnavailable : public EJournalError {
public:
    using EJournalError::EJournalError;
};

// Another process serves this journal.
class EJournalInUse : public EJournalError {
public:
    using EJournalError::EJournalError;
};

class TJournal {
public:
    // Opens or creates the journal (and its folder's missing parents), takes its lock and brings an
    // older schema up to date. Throws EJournalInUse while another process holds the lock,
    // EJournalError otherwise.
    explicit TJournal(const std::string& APath);
    ~TJournal();
    TJournal(const TJournal&) = delete;
    TJournal& operator=(const TJournal&) = delete;

    enum class TSubmit { Created, Existing, Conflict, QueueFull };
    // Inserts AJob as queued unless its id exists (Existing with the same register, operation and
    // params, Conflict otherwise) or its register already has AQueueLimit queued jobs. AOut: the
    // job now in the journal (the one given when the queue is full).
    TSubmit Submit(const TJob& AJob, int AQueueLimit, TJob& AOut);

    std::optional<TJob> Get(const std::string& AId);
    // Newest first.
    std::vector<TJob> List(const std::string& ARegister, const std::string& AState, int ALimit);
    // The register's oldest queued job; with ADocumentsAllowed false the oldest of the operations
    // that make no document (while one is in doubt).
    std::optional<TJob> NextQueued(const std::string& ARegister, bool ADocumentsAllowed);
    std::vector<TJob> InDoubt(const std::string& ARegister);

    // With the running mark, the time the previous job's own closing commit took is added to that
    // job's overhead (in the same commit: no flush of its own).
    void MarkRunning(const std::string& AId, const std::string& APreviousId = {}, std::int64_t APreviousMicros = 0);
    void Finish(const std::string& AId, const std::string& AState, const nlohmann::json& AResult,
                std::int64_t ADriverMicros, std::int64_t AOverheadMicros);
    // Finish (adding APreviousMicros to APreviousId's overhead, as MarkRunning does), and in the
    // same commit ARegister's oldest queued job marked running: returns that job, if any. One flush between two jobs instead of two;
    // the outcome is still stored before it is told.
    std::optional<TJob> FinishAndStartNext(const std::string& AId, const std::string& AState,
                                           const nlohmann::json& AResult, std::int64_t ADriverMicros,
                                           std::int64_t AOverheadMicros, const std::string& ARegister,
                                           const std::string& APreviousId = {}, std::int64_t APreviousMicros = 0);

    // At start: running jobs become in_doubt (returns how many); ended jobs older than AKeepDays
    // lose their params (no row goes: a retried id is still known by its content hash).
    int RecoverAtStart(int AKeepDays);


    // False while the journal cannot be written (locked by another process, full) or its file is
    // no longer the one opened (deleted or replaced). Never waits: what a write or the journal's
    // own prober (once per probe interval) last found, and a look at the file.
    bool Healthy() const;
    // False once the path no longer leads to the file opened (deleted or replaced): what is read
    // then is gone at the next start.
    bool FileIsOurs() const;

    // The register's queued jobs that came through a pool, oldest first.
    std::vector<TJob> QueuedPoolJobs(const std::string& ARegister);
    // Gives a queued job of AFrom to ATo; false when it is no longer queued there.
    bool MoveQueued(const std::string& AId, const std::string& AFrom, const std::string& ATo);

    // Jobs per register in one state.
    std::map<std::string, int> CountByRegister(const std::string& AState);

    // The callback outbox. A job submitted with a CallbackUrl gets its delivery in the same commit;
    // it falls due in the commit that ends the job (done or failed). Times are wall-clock
    // milliseconds since the epoch.
    std::vector<TCallbackDue> DueCallbacks(std::int64_t ANowMs, int ALimit);
    std::optional<std::int64_t> NextCallbackDue();
    // After an attempt: AState pending (again at ADueMs), delivered or abandoned; ADelivery carries
    // the attempts and pauses counted so far.
    void RecordCallback(const TCallbackDue& ADelivery, const std::string& AState, std::int64_t ADueMs,
                        const std::string& AError);
    // Deliveries of ended jobs not yet delivered or abandoned.
    int CallbacksPending();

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
