#pragma once
// The durable job journal: one interface, two engines. SQLite (journal/sqlite/) keeps one node's
// jobs in a file of its own; PostgreSQL (journal/postgres/) is shared by several nodes, each
// register served by the node that holds its lease. Every state change of a job is committed
// before anyone is told about it, and ids are never forgotten: after the retention time only a
// job's params go, its content hash stays.
//
// Fencing: every state change a worker makes carries the epoch of the register's lease it runs
// under; the journal refuses it (EStaleEpoch) once another node took the register. With SQLite
// there is one node and the epoch is always 1.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    // The driver's intent recorded before the job's final command (its text form); empty: none in
    // the journal (SQLite keeps it in the node's own files only).
    std::string Intent;
    std::int64_t Epoch = 0;  // the lease epoch it was last marked running under; 0: never
};

// A callback delivery that is due: its job, where it goes, and how far it got.
struct TCallbackDue {
    std::string JobId, Url;
    int Attempts = 0;
    std::int64_t WaitedMs = 0;  // the pauses between its attempts so far
};

// A register's lease as the journal holds it.
struct TLeaseInfo {
    std::string Register, Node;
    std::int64_t Epoch = 0;
    bool Live = false;  // not expired by the journal's clock
};

struct TNodeInfo {
    std::string Name;
    bool Up = false;                     // seen within a lease time
    std::vector<std::string> Registers;  // whose live lease it holds
    std::int64_t SeenMsAgo = 0;          // since its last heartbeat, by the journal's clock
};

// The job as the API shows it.
nlohmann::json JobJson(const TJob& AJob);
bool IsEnded(const std::string& AState);
// Now as RFC 3339 UTC with milliseconds.
std::string NowText();
// The content a job's id stands for, as a hash: what a resend is compared with once the params
// are gone.
std::string ContentHash(const std::string& ARegister, const std::string& AOperation, const std::string& AParams);
// The content hash of a submission: a pool's job is the same job on whichever register of the
// pool it runs ('/' is in no id); the callback URL is part of what the id stands for (a job
// without one keeps its old hash).
std::string SubmittedContent(const TJob& AJob);
// AJob as it goes into the queue: queued now, nothing run yet, with its content hash.
TJob QueuedJob(const TJob& AJob, const std::string& AContent);
// A job from the columns every engine selects first, in this order: seq, id, register, operation,
// params, state, created, started, finished, result, driver_us, overhead_us, content, pool, the
// callback (JSON text). AText and AInt read column I of the row.
TJob JobFromColumns(const std::function<std::string(int)>& AText, const std::function<std::int64_t(int)>& AInt);
// The operations that make no document, as a quoted SQL list ('A','B'): while a document is in
// doubt only those may run.
std::string NoDocumentList();

class EJournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The journal cannot be written now: locked by another process, full, gone, read-only or the
// database not reachable. Thrown at once, without waiting for it to come back.
class EJournalUnavailable : public EJournalError {
public:
    using EJournalError::EJournalError;
};

// Another process serves this journal.
class EJournalInUse : public EJournalError {
public:
    using EJournalError::EJournalError;
};

// The epoch a change was made under is no longer the register's: another node holds it now.
class EStaleEpoch : public EJournalError {
public:
    using EJournalError::EJournalError;
};

class TJournal {
public:
    virtual ~TJournal() = default;

    // ---- jobs ----
    enum class TSubmit { Created, Existing, Conflict, QueueFull };
    // Inserts AJob as queued unless its id exists (Existing with the same register, operation and
    // params, Conflict otherwise) or its register already has AQueueLimit queued jobs. AOut: the
    // job now in the journal (the one given when the queue is full). Tells the register's owner.
    virtual TSubmit Submit(const TJob& AJob, int AQueueLimit, TJob& AOut) = 0;

    virtual std::optional<TJob> Get(const std::string& AId) = 0;
    // Newest first.
    virtual std::vector<TJob> List(const std::string& ARegister, const std::string& AState, int ALimit) = 0;
    // The register's oldest queued job; with ADocumentsAllowed false the oldest of the operations
    // that make no document (while one is in doubt).
    virtual std::optional<TJob> NextQueued(const std::string& ARegister, bool ADocumentsAllowed) = 0;
    virtual std::vector<TJob> InDoubt(const std::string& ARegister) = 0;

    // With the running mark, the time the previous job's own closing commit took is added to that
    // job's overhead (in the same commit: no flush of its own). AEpoch: the register's lease the
    // job runs under (EStaleEpoch when it is not the register's any more).
    virtual void MarkRunning(const std::string& AId, std::int64_t AEpoch, const std::string& APreviousId = {},
                             std::int64_t APreviousMicros = 0) = 0;
    // Ends a running or in-doubt job; EStaleEpoch as MarkRunning.
    virtual void Finish(const std::string& AId, std::int64_t AEpoch, const std::string& AState,
                        const nlohmann::json& AResult, std::int64_t ADriverMicros, std::int64_t AOverheadMicros) = 0;
    // Finish (adding APreviousMicros to APreviousId's overhead, as MarkRunning does), and in the
    // same commit ARegister's oldest queued job marked running: returns that job, if any. One flush
    // between two jobs instead of two; the outcome is still stored before it is told.
    virtual std::optional<TJob> FinishAndStartNext(const std::string& AId, std::int64_t AEpoch,
                                                   const std::string& AState, const nlohmann::json& AResult,
                                                   std::int64_t ADriverMicros, std::int64_t AOverheadMicros,
                                                   const std::string& ARegister, const std::string& APreviousId = {},
                                                   std::int64_t APreviousMicros = 0) = 0;
    // Puts running job AId back in the queue, when it was marked running under AEpoch and nothing
    // was sent for it (the running mark's commit was made but its answer lost with the connection);
    // false when it is not running under AEpoch. EStaleEpoch as MarkRunning.
    virtual bool Requeue(const std::string& AId, std::int64_t AEpoch) = 0;
    // The driver's intent for running job AId (its text form), before the job's final command:
    // what another node needs to settle the job if this one dies. EStaleEpoch as MarkRunning. A
    // journal of one node keeps none (the node's own files hold it).
    virtual void RecordIntent(const std::string& AId, std::int64_t AEpoch, const std::string& AIntent) = 0;

    // At start: ended jobs older than AKeepDays lose their params (no row goes: a retried id is
    // still known by its content hash). With one node, its running jobs become in_doubt too (with
    // several, a register's lease taken anew does that). Returns how many became in_doubt.
    virtual int RecoverAtStart(int AKeepDays) = 0;

    // False while the journal cannot be written (locked by another process, full, the database
    // not reachable) or its file is no longer the one opened. Never waits.
    virtual bool Healthy() const = 0;
    // False once what is read is no longer what the next start will find (a SQLite file deleted
    // or replaced).
    virtual bool FileIsOurs() const = 0;

    // ---- pools ----
    // The register's queued jobs that came through a pool, oldest first.
    virtual std::vector<TJob> QueuedPoolJobs(const std::string& ARegister) = 0;
    // Gives a queued job of AFrom to ATo; false when it is no longer queued there. Tells ATo's owner.
    virtual bool MoveQueued(const std::string& AId, const std::string& AFrom, const std::string& ATo) = 0;
    // Jobs per register in one state.
    virtual std::map<std::string, int> CountByRegister(const std::string& AState) = 0;

    // ---- the callback outbox ----
    // A job submitted with a CallbackUrl gets its delivery in the same commit; it falls due in the
    // commit that ends the job (done or failed). Times are wall-clock milliseconds since the epoch.
    // With several nodes a delivery handed out here is not handed to another node until ADueMs of
    // its RecordCallback or, should this node die, a minute later.
    virtual std::vector<TCallbackDue> DueCallbacks(std::int64_t ANowMs, int ALimit) = 0;
    virtual std::optional<std::int64_t> NextCallbackDue() = 0;
    // After an attempt: AState pending (again at ADueMs), delivered or abandoned; ADelivery carries
    // the attempts and pauses counted so far.
    virtual void RecordCallback(const TCallbackDue& ADelivery, const std::string& AState, std::int64_t ADueMs,
                                const std::string& AError) = 0;
    // Deliveries of ended jobs not yet delivered or abandoned.
    virtual int CallbacksPending() = 0;

    // ---- nodes and leases ----
    // Whether several nodes share this journal (each register then served under a lease).
    virtual bool Shared() const = 0;
    virtual const std::string& Node() const = 0;
    // How long a lease lasts from its last renewal, by the journal's clock.
    virtual std::chrono::milliseconds LeaseTime() const = 0;
    // Takes ARegister's lease for this node, or renews it. AEpoch: the epoch this node holds (0:
    // none). Returns the epoch held now: AEpoch when renewed; a new, greater one when taken (the
    // register was free or its lease expired; its jobs running under an older epoch become in_doubt
    // in the same commit); 0 when another node holds a live lease or AEpoch is no longer the
    // register's. Throws EJournalUnavailable.
    virtual std::int64_t Lease(const std::string& ARegister, std::int64_t AEpoch) = 0;
    // Gives the lease up at once (a node stopping): another node may take it without waiting.
    virtual void ReleaseLease(const std::string& ARegister, std::int64_t AEpoch) = 0;
    virtual std::vector<TLeaseInfo> Leases() = 0;
    // This node is alive (called every third of a lease time).
    virtual void Heartbeat() = 0;
    virtual std::vector<TNodeInfo> Nodes() = 0;
    // A register's status (the REGISTER object's fields) as its owner last saw it, for the other
    // nodes' answers. Not fenced: a status is shown, nothing is decided by it.
    virtual void PutRegisterStatus(const std::string& ARegister, const nlohmann::json& AStatus) = 0;
    virtual std::map<std::string, nlohmann::json> RegisterStatuses() = 0;

    // Tells of other nodes' changes as they are committed: ("queued", register) when a job was
    // queued for or moved to a register, ("ended", job id) when a job ended. A journal of one node
    // tells nothing (the node knows). Called on a thread of the journal's own; set before Start.
    using TNoticeHandler = std::function<void(const std::string& AChannel, const std::string& APayload)>;
    virtual void SetNoticeHandler(TNoticeHandler AHandler) = 0;
};

// The journal at ALocation: a PostgreSQL connection URI (postgresql:// or postgres://) or a
// SQLite file's path. ANode: this node's name (several nodes only); ALease: the lease time.
// Throws EJournalInUse, EJournalError.
std::unique_ptr<TJournal> OpenJournal(const std::string& ALocation, const std::string& ANode = {},
                                      std::chrono::milliseconds ALease = std::chrono::seconds(10));
bool IsPostgresLocation(const std::string& ALocation);

}  // namespace frd
