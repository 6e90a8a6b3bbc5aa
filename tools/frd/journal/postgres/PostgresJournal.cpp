// A small pool of libpq connections made as needed, each held by one call at a time; a prober that
// tells when the database is gone and back; a connection of its own that listens for the notices.
#include "journal/postgres/PostgresJournal.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Timings.h"

namespace frd {
namespace {

using json = nlohmann::json;

// The schema version this code writes. The constructor refuses a database whose frd_schema holds a
// higher one and creates kSchemaV1 when it finds none.
constexpr int kVersion = 1;
// Upper bound on the connections held by one journal object across all callers. Acquire blocks the
// next caller until one is released or forgotten.
constexpr std::size_t kPoolSize = 8;
// Advisory lock keys: the schema's (one bigint) and each register's ((space, hash of its name)).
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7378291876274103296)";
// Transaction-scoped, taken by Submit, so two submissions to the same register count its queue and
// insert one after the other. hashtext yields a 32-bit value, so two registers can share a key and
// then merely wait on each other.
constexpr const char* kRegisterLock = "SELECT pg_advisory_xact_lock(6713956, hashtext($1))";

// Version 1. Shown times are text as in SQLite; what decides (expiry, liveness, retention) is the
// database's own clock: timestamptz columns.
constexpr const char* kSchemaV1 = R"SQL(
CREATE TABLE jobs (
  seq         bigserial PRIMARY KEY,
  id          text NOT NULL UNIQUE,
  register    text NOT NULL,
  operation   text NOT NULL,
  params      text NOT NULL,
  state       text NOT NULL CHECK (state IN ('queued','running','done','failed','in_doubt')),
  created     text NOT NULL,
  started     text,
  finished    text,
  result      text,
  driver_us   bigint NOT NULL DEFAULT 0,
  overhead_us bigint NOT NULL DEFAULT 0,
  content     text,
  pool        text,
  epoch       bigint NOT NULL DEFAULT 0,
  intent      text,
  ended_at    timestamptz
);
CREATE INDEX jobs_by_register_state ON jobs (register, state, seq);
CREATE INDEX jobs_by_state ON jobs (state, seq);
CREATE TABLE callbacks (
  job_id    text PRIMARY KEY,
  url       text NOT NULL,
  state     text NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','delivered','abandoned')),
  attempts  integer NOT NULL DEFAULT 0,
  due_ms    bigint,
  waited_ms bigint NOT NULL DEFAULT 0,
  error     text
);
CREATE INDEX callbacks_due ON callbacks (state, due_ms);
CREATE TABLE leases (
  register text PRIMARY KEY,
  node     text NOT NULL,
  epoch    bigint NOT NULL,
  expires  timestamptz NOT NULL
);
CREATE TABLE nodes (
  name text PRIMARY KEY,
  seen timestamptz NOT NULL
);
CREATE TABLE register_status (
  register text PRIMARY KEY,
  status   jsonb NOT NULL,
  updated  timestamptz NOT NULL
);
)SQL";

// 17 columns. The first 15 follow JobFromColumns' order, with the callback built as JSON text from
// its own table (NULL when the job has no delivery row). Then come intent and epoch, which
// TResult::Job reads at 15 and 16.
constexpr const char* kColumns =
    "seq, id, register, operation, params, state, created, started, finished, result, driver_us, overhead_us, content, "
    "pool, (SELECT json_build_object('url', url, 'state', state, 'attempts', attempts)::text FROM callbacks "
    "WHERE job_id = jobs.id), intent, epoch";

// The connection broke (or could not be made): the database is not reachable.
class ELost : public EJournalUnavailable {
public:
    using EJournalUnavailable::EJournalUnavailable;
};

// libpq's messages end in a line feed.
std::string Trimmed(std::string AText) {
    while (!AText.empty() && (AText.back() == '\n' || AText.back() == ' ')) AText.pop_back();
    return AText;
}

// What may pass once the database is back is unavailable; anything else is a fault.
bool Transient(const char* AState) {
    // A failure without any SQLSTATE, such as one with no server answer, is treated as transient.
    if (!AState) return true;
    const std::string s = AState;
    // Classes 08 (connection exception), 53 (insufficient resources) and 57 (operator
    // intervention), plus read-only transaction, serialization failure, deadlock and lock not
    // available: conditions that can clear without any change to the statement.
    return s.rfind("08", 0) == 0 || s.rfind("53", 0) == 0 || s.rfind("57", 0) == 0 || s == "25006" || s == "40001" ||
           s == "40P01" || s == "55P03";
}

// One text-format parameter for PQexecParams: integers go as decimal text, and an empty optional
// is sent as SQL NULL.
struct TArg {
    std::optional<std::string> Value;
    TArg(const std::string& AText) : Value(AText) {}
    TArg(const char* AText) : Value(AText) {}
    TArg(std::int64_t AValue) : Value(std::to_string(AValue)) {}
    TArg(int AValue) : Value(std::to_string(AValue)) {}
    TArg(std::nullptr_t) {}
    // Empty text becomes NULL. E.g. a job without a pool stores NULL in pool, which
    // QueuedPoolJobs' IS NOT NULL relies on; an empty callback error is stored as NULL too.
    static TArg Nullable(const std::string& AText) { return AText.empty() ? TArg(nullptr) : TArg(AText); }
};

// Owns one PGresult and clears it once; a move leaves the source holding null.
class TResult {
public:
    explicit TResult(PGresult* AResult) : FResult(AResult) {}
    ~TResult() { PQclear(FResult); }
    TResult(TResult&& AOther) noexcept : FResult(std::exchange(AOther.FResult, nullptr)) {}
    TResult(const TResult&) = delete;
    TResult& operator=(const TResult&) = delete;

    PGresult* Raw() const { return FResult; }
    int Rows() const { return PQntuples(FResult); }
    // Rows affected, parsed from libpq's text. Commands that report no count give an empty string
    // and so 0. Callers use it to tell whether a conditional UPDATE matched.
    int Changed() const { return std::atoi(PQcmdTuples(FResult)); }
    bool Null(int ARow, int ACol) const { return PQgetisnull(FResult, ARow, ACol); }
    // libpq returns an empty string for a NULL value, so NULL columns read as "", which
    // JobFromColumns turns into empty fields and null JSON; Int likewise reads 0.
    std::string Text(int ARow, int ACol) const { return PQgetvalue(FResult, ARow, ACol); }
    std::int64_t Int(int ARow, int ACol) const { return std::strtoll(PQgetvalue(FResult, ARow, ACol), nullptr, 10); }
    // Boolean columns come back as "t" or "f" in text format.
    bool Bool(int ARow, int ACol) const { return Text(ARow, ACol) == "t"; }

    // The 15 shared columns, then intent and epoch, which only this engine keeps in the journal.
    TJob Job(int ARow) const {
        TJob j = JobFromColumns([&](int ACol) { return Text(ARow, ACol); }, [&](int ACol) { return Int(ARow, ACol); });
        j.Intent = Text(ARow, 15);
        j.Epoch = Int(ARow, 16);
        return j;
    }
    std::vector<TJob> Jobs() const {
        std::vector<TJob> jobs;
        for (int i = 0; i < Rows(); ++i) jobs.push_back(Job(i));
        return jobs;
    }

private:
    PGresult* FResult;
};

// One connection of the pool, held by one call at a time.
struct TConn {
    PGconn* Db = nullptr;
    // Counted by Exec, BEGIN included; Run reads it to decide whether a lost connection may be
    // retried.
    int Statements = 0;  // in the current call: a broken first one may be retried on a new connection

    // On failure it throws ELost when the connection itself is gone, EJournalUnavailable for a
    // transient SQLSTATE, and EJournalError otherwise. The failed result is cleared by TResult as
    // the exception leaves.
    TResult Exec(const std::string& ASql, std::initializer_list<TArg> AArgs = {}) {
        ++Statements;
        std::vector<const char*> values;
        for (const TArg& a : AArgs) values.push_back(a.Value ? a.Value->c_str() : nullptr);
        // Without arguments several statements may go at once (the schema).
        TResult r(values.empty() ? PQexec(Db, ASql.c_str())
                                 : PQexecParams(Db, ASql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                                nullptr, nullptr, 0));
        const ExecStatusType status = PQresultStatus(r.Raw());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
        const std::string text = fmt::format("journal: {}", Trimmed(PQerrorMessage(Db)));
        // Checked before the SQLSTATE so that a broken connection is always reported as ELost,
        // which Run takes as the signal to drop it.
        if (PQstatus(Db) == CONNECTION_BAD) throw ELost(text);
        if (Transient(PQresultErrorField(r.Raw(), PG_DIAG_SQLSTATE))) throw EJournalUnavailable(text);
        throw EJournalError(text);
    }
};

// Wall-clock milliseconds since the epoch as text: the unit of DueCallbacks' ANowMs and of the
// callbacks table's due_ms.
std::string NowMsText() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// State behind TPostgresJournal: the connection parameters, the pool guarded by PoolLock, the Down
// flag read by Acquire and Healthy, and the prober and listener threads, stopped through Closing
// and the Wake pipe.
struct TPostgresJournal::TImpl {
    // Parallel arrays for PQconnectdbParams, each ending in a null entry.
    std::vector<const char*> Keys, Values;
    // Must not change after the constructor, since Values holds pointers into these strings.
    std::vector<std::string> Texts;  // what Values point into
    std::string Settings;            // of every connection, once made

    std::mutex PoolLock;
    std::condition_variable PoolFree;
    std::vector<PGconn*> Idle;
    // Counted when a slot is reserved, before Connect returns, so concurrent Acquire calls stay
    // within kPoolSize; Forget gives slots back.
    std::size_t Made = 0;  // connections open, idle or in use
    // Set when a connection is lost or cannot be made, and cleared only by a successful probe. It
    // is atomic because request threads and the prober use it without PoolLock.
    std::atomic<bool> Down{false};

    std::mutex ThreadsLock;
    std::condition_variable ProberWake;
    bool Closing = false;
    std::thread Prober, Listener;
    // The destructor writes one byte to [1] so that the listener's poll on [0] returns at once.
    int Wake[2] = {-1, -1};  // written once to stop the listener
    TNoticeHandler Handler;

    TImpl(const std::string& AUri, std::chrono::milliseconds ALease) {
        // A call never hangs: a dead peer shows within seconds, no statement outlives half a lease.
        const auto seconds = std::max<std::int64_t>(2, std::chrono::duration_cast<std::chrono::seconds>(ALease).count() / 4);
        // In the order of Keys below: the URI as dbname, connect_timeout, keepalives on,
        // keepalives_idle, keepalives_interval of 1 s, keepalives_count of 3, then the application
        // name.
        Texts = {AUri,
                 std::to_string(seconds),
                 "1",
                 std::to_string(seconds),
                 "1",
                 "3",
                 "frd"};
        // Statement timeout in milliseconds: half the lease but at least 500, e.g. 5000 for a 10 s
        // lease.
        Settings = fmt::format("SET statement_timeout = {}; SET client_min_messages = warning",
                               std::max<std::int64_t>(500, ALease.count() / 2));
        for (const char* k : {"dbname", "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "fallback_application_name"})
            Keys.push_back(k);
        for (const auto& t : Texts) Values.push_back(t.c_str());
        // The terminating null entries PQconnectdbParams looks for.
        Keys.push_back(nullptr);
        Values.push_back(nullptr);
    }
    ~TImpl() {
        for (int fd : Wake)
            if (fd >= 0) ::close(fd);
        // Only idle connections are closed here; TPostgresJournal's destructor has joined both
        // threads before this runs.
        for (PGconn* db : Idle) PQfinish(db);
    }

    PGconn* Connect() {
        // expand_dbname set to 1 so the URI passed as dbname is parsed as a whole connection
        // string.
        PGconn* db = PQconnectdbParams(Keys.data(), Values.data(), 1);
        bool ok = PQstatus(db) == CONNECTION_OK;
        if (ok) {
            // The server's notices (a shutdown's, say) are not ours to print: errors are thrown.
            PQsetNoticeProcessor(db, [](void*, const char*) {}, nullptr);
            // Applied to every new connection; if it fails, the connection counts as unreachable.
            PGresult* r = PQexec(db, Settings.c_str());
            ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        // The connection object is freed before throwing, whether the connect or the settings
        // failed.
        if (!ok) {
            const std::string text = fmt::format("journal: the database cannot be reached: {}", Trimmed(PQerrorMessage(db)));
            PQfinish(db);
            throw ELost(text);
        }
        return db;
    }

    // A connection of the pool, made when none is idle (up to kPoolSize). While the database is
    // known to be gone none is made here (that could take a connect time-out): the prober's.
    PGconn* Acquire() {
        std::unique_lock<std::mutex> l(PoolLock);
        // Waits for an idle connection or a free slot; Release and Forget wake the waiters.
        PoolFree.wait(l, [&] { return !Idle.empty() || Made < kPoolSize; });
        if (!Idle.empty()) {
            PGconn* db = Idle.back();
            Idle.pop_back();
            return db;
        }
        // Idle connections are still handed out while Down; only making a new one is refused, so
        // the call fails fast instead of waiting a connect timeout.
        if (Down) throw ELost("journal: the database is not reachable");
        // The slot is reserved under the lock and the connect is made outside it, so other callers
        // are not held up for a connect timeout.
        ++Made;
        l.unlock();
        try {
            return Connect();
        } catch (...) {
            // With nullptr, Forget only returns the reserved slot; the idle connections stay.
            Forget(nullptr);
            throw;
        }
    }
    void Release(PGconn* ADb) {
        {
            std::lock_guard<std::mutex> g(PoolLock);
            // Back to idle; Run has already committed or rolled back whatever the call did.
            Idle.push_back(ADb);
        }
        PoolFree.notify_one();
    }
    // A broken connection goes, and the idle ones with it: they were most likely cut off too.
    void Forget(PGconn* ADb) {
        std::vector<PGconn*> idle;
        {
            std::lock_guard<std::mutex> g(PoolLock);
            --Made;
            // Made drops by one for ADb and by one for each idle connection closed with it. E.g.
            // with 5 made and 3 idle, 1 remains, still in use elsewhere.
            if (ADb) {
                idle.swap(Idle);
                Made -= idle.size();
            }
        }
        PoolFree.notify_all();
        // The connections are closed outside the lock, since closing may block on the network.
        PQfinish(ADb);
        for (PGconn* db : idle) PQfinish(db);
    }

    // ABody on a connection of the pool, in a transaction with ATransaction. A connection found
    // broken at its first statement (the database restarted while it was idle) is replaced once.
    template <class F>
    auto Run(bool ATransaction, F&& ABody) -> decltype(ABody(std::declval<TConn&>())) {
        using R = decltype(ABody(std::declval<TConn&>()));
        // At most two passes; only the first may loop.
        for (int attempt = 0;; ++attempt) {
            TConn c;
            try {
                c.Db = Acquire();
            } catch (const ELost&) {
                // Any failure to obtain a connection marks the database down, so later calls fail
                // fast until the prober sees it back.
                Down = true;
                throw;
            }
            try {
                // With ATransaction, the body's statements and the COMMIT succeed or fail as one;
                // a throw from the body rolls them all back below.
                if (ATransaction) c.Exec("BEGIN");
                if constexpr (std::is_void_v<R>) {
                    ABody(c);
                    if (ATransaction) c.Exec("COMMIT");
                    Release(c.Db);
                    return;
                } else {
                    R r = ABody(c);
                    if (ATransaction) c.Exec("COMMIT");
                    Release(c.Db);
                    return r;
                }
            } catch (const ELost&) {
                Forget(c.Db);
                // Retried only when the first attempt broke at its first statement: BEGIN in a
                // transaction, or the only statement otherwise. Once more statements were sent,
                // the call is not repeated.
                if (attempt == 0 && c.Statements <= 1) continue;
                // The database is marked down once a lost connection cannot be retried.
                Down = true;
                throw;
            } catch (...) {
                if (ATransaction) {
                    // After EStaleEpoch, EJournalError and the like, the connection is usable once
                    // rolled back and goes back to the pool; if the ROLLBACK fails, the connection
                    // is dropped instead.
                    PGresult* r = PQexec(c.Db, "ROLLBACK");
                    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
                    PQclear(r);
                    if (!ok) {
                        Forget(c.Db);
                        throw;
                    }
                }
                Release(c.Db);
                throw;
            }
        }
    }

    // Runs on the prober thread every two probe intervals. While up, it sends a plain query
    // through the pool. While down, it connects directly, since Acquire refuses to connect while
    // Down.
    void Probe() {
        try {
            // Run itself marks Down when the connection is lost; any other error lands in the
            // catch below.
            if (!Down) return Run(false, [](TConn& c) { c.Exec("SELECT 1"); });
            TConn c{Connect()};
            try {
                c.Exec("SELECT 1");
            } catch (...) {
                PQfinish(c.Db);
                throw;
            }
            {
                std::lock_guard<std::mutex> g(PoolLock);
                if (Made < kPoolSize) {
                    ++Made;
                    // When the pool has room, the probe's connection is kept as an idle one and
                    // counted in Made.
                    Idle.push_back(std::exchange(c.Db, nullptr));
                }
            }
            PoolFree.notify_one();
            // When the pool had no room, the probe's connection is closed here.
            PQfinish(c.Db);
            // Cleared only after a query succeeded, so Acquire makes connections again from now
            // on.
            Down = false;
        } catch (const EJournalError&) {
            // Any journal error while probing, transient or not, keeps the journal unhealthy.
            Down = true;
        }
    }

    // The notices, on a connection of its own; made anew when lost.
    void Listen() {
        // Used by this thread alone; it is neither in the pool nor counted in Made.
        PGconn* db = nullptr;
        std::unique_lock<std::mutex> l(ThreadsLock);
        // ThreadsLock is held only to read Closing; the connect and the poll run without it.
        while (!Closing) {
            l.unlock();
            if (!db) {
                try {
                    // A failed connect leaves db null, and the next pass after the poll's time-out
                    // tries again.
                    db = Connect();
                    // Notifications committed while this connection did not exist are not
                    // received.
                    PGresult* r = PQexec(db, "LISTEN frd_queued; LISTEN frd_ended");
                    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
                    PQclear(r);
                    if (!ok) {
                        PQfinish(db);
                        db = nullptr;
                    }
                } catch (const ELost&) {
                }
            }
            // poll ignores a negative descriptor, so without a connection only the wake pipe is
            // watched.
            pollfd fds[2] = {{Wake[0], POLLIN, 0}, {db ? PQsocket(db) : -1, POLLIN, 0}};
            // Twice the probe interval: this bounds how long a lost listener connection waits
            // before the next connect.
            const int ready = ::poll(fds, 2, static_cast<int>(Timings().JournalProbe.count()) * 2);
            if (ready > 0 && db && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
                // Reads whatever has arrived; a read failure or a bad status drops the connection
                // so the next pass reconnects.
                if (!PQconsumeInput(db) || PQstatus(db) == CONNECTION_BAD) {
                    PQfinish(db);
                    db = nullptr;
                } else {
                    // Drains every queued notification and maps each channel to the name
                    // TNoticeHandler expects.
                    while (PGnotify* n = PQnotifies(db)) {
                        const std::string channel = n->relname, payload = n->extra;
                        PQfreemem(n);
                        try {
                            if (Handler) Handler(channel == "frd_queued" ? "queued" : "ended", payload);
                        } catch (...) {
                            // The handler's own trouble must not end the notices.
                        }
                    }
                }
            }
            l.lock();
        }
        PQfinish(db);
    }
};

// A node without a name is called "node".
TPostgresJournal::TPostgresJournal(const std::string& AUri, const std::string& ANode, std::chrono::milliseconds ALease)
    : FNode(ANode.empty() ? "node" : ANode), FLease(ALease), FImpl(std::make_unique<TImpl>(AUri, ALease)) {
    try {
        // Schema setup runs in one transaction under the schema advisory lock, so nodes starting
        // together create the tables once and all see the same version.
        FImpl->Run(true, [&](TConn& c) {
            c.Exec(kSchemaLock);
            // frd_schema is made before it is read, so an empty database works.
            c.Exec("CREATE TABLE IF NOT EXISTS frd_schema (version integer NOT NULL)");
            const TResult v = c.Exec("SELECT max(version) FROM frd_schema");
            const int version = v.Null(0, 0) ? 0 : static_cast<int>(v.Int(0, 0));
            if (version > kVersion)
                throw EJournalError(fmt::format("journal: the database's schema is version {}, made by a newer frd; "
                                                "this one knows up to version {}",
                                                version, kVersion));
            // Already current, so nothing is written; the lock is released by the COMMIT that Run
            // sends.
            if (version == kVersion) return;
            // Version 0 means no schema yet: every table is made at once, then the single version
            // row is rewritten.
            if (version < 1) c.Exec(kSchemaV1);
            c.Exec("DELETE FROM frd_schema");
            c.Exec("INSERT INTO frd_schema (version) VALUES ($1)", {kVersion});
        });
    } catch (const ELost& e) {
        // An unreachable database at start is rethrown as EJournalUnavailable, since ELost is
        // local to this file.
        throw EJournalUnavailable(e.what());
    }
    // Registers this node in nodes before any lease is asked for.
    Heartbeat();
    // The pipe exists before any listener can start, since SetNoticeHandler is only reachable
    // after construction.
    if (::pipe2(FImpl->Wake, O_CLOEXEC) != 0) throw EJournalError("journal: no pipe for the notices");
    FImpl->Prober = std::thread([impl = FImpl.get()] {
        std::unique_lock<std::mutex> l(impl->ThreadsLock);
        while (!impl->Closing) {
            // Sleeps two probe intervals, or less when the destructor sets Closing and notifies.
            impl->ProberWake.wait_for(l, Timings().JournalProbe * 2, [&] { return impl->Closing; });
            if (impl->Closing) break;
            l.unlock();
            impl->Probe();
            l.lock();
        }
    });
}

TPostgresJournal::~TPostgresJournal() {
    {
        std::lock_guard<std::mutex> g(FImpl->ThreadsLock);
        // Closing is set under ThreadsLock so the prober cannot miss it between its check and its
        // wait.
        FImpl->Closing = true;
    }
    FImpl->ProberWake.notify_all();
    // Wakes the listener's poll; if the write fails, the listener still sees Closing after its
    // poll time-out.
    if (FImpl->Wake[1] >= 0) (void)!::write(FImpl->Wake[1], "x", 1);
    if (FImpl->Prober.joinable()) FImpl->Prober.join();
    if (FImpl->Listener.joinable()) FImpl->Listener.join();
}

void TPostgresJournal::SetNoticeHandler(TNoticeHandler AHandler) {
    // Only the first call starts the listener; later calls are ignored, including their handler.
    if (FImpl->Listener.joinable()) return;
    FImpl->Handler = std::move(AHandler);
    FImpl->Listener = std::thread([impl = FImpl.get()] { impl->Listen(); });
}

// Shows the outcome of the last connect, statement or probe; it sends nothing to the database.
bool TPostgresJournal::Healthy() const { return !FImpl->Down; }

namespace {

// Locks ARegister's lease against a change of owner until the commit, and checks the caller holds it.
void Fence(TConn& AConn, const std::string& ARegister, std::int64_t AEpoch, const std::string& ANode) {
    // FOR SHARE holds the lease row until commit, so a takeover's FOR UPDATE in Lease waits for
    // this transaction and no change fenced here commits after a takeover. No row, another node or
    // another epoch all count as stale.
    const TResult r = AConn.Exec("SELECT node, epoch FROM leases WHERE register = $1 FOR SHARE", {ARegister});
    if (r.Rows() != 1 || r.Text(0, 0) != ANode || r.Int(0, 1) != AEpoch)
        throw EStaleEpoch(fmt::format("journal: register {} is no longer served under epoch {} by {}", ARegister, AEpoch,
                                      ANode));
}

// The register of job AId; EJournalError when there is none.
std::string RegisterOf(TConn& AConn, const std::string& AId) {
    // Read before Fence, because the lease to check is the one of the job's own register.
    const TResult r = AConn.Exec("SELECT register FROM jobs WHERE id = $1", {AId});
    if (r.Rows() != 1) throw EJournalError("journal: no job " + AId);
    return r.Text(0, 0);
}

void MarkRunningIn(TConn& AConn, const std::string& AId, const std::string& ARegister, std::int64_t AEpoch) {
    // Matches only a queued job still on ARegister. A job already started or moved elsewhere is
    // refused, and the whole transaction rolls back.
    const TResult r = AConn.Exec("UPDATE jobs SET state = 'running', started = $2, epoch = $3 "
                                 "WHERE id = $1 AND register = $4 AND state = 'queued'",
                                 {AId, NowText(), AEpoch, ARegister});
    if (r.Changed() != 1) throw EJournalError("journal: job " + AId + " is no longer queued");
}

void AddOverhead(TConn& AConn, const std::string& AId, std::int64_t AMicros) {
    // An empty id means there is no previous job and nothing is added.
    if (!AId.empty()) AConn.Exec("UPDATE jobs SET overhead_us = overhead_us + $2 WHERE id = $1", {AId, AMicros});
}

void FinishIn(TConn& AConn, const std::string& AId, const std::string& AState, const std::string& AResult,
              std::int64_t ADriverMicros, std::int64_t AOverheadMicros) {
    // The row is locked so that the state read here and the update below agree. An unknown id does
    // nothing, without an error.
    const TResult before = AConn.Exec("SELECT state FROM jobs WHERE id = $1 FOR UPDATE", {AId});
    if (before.Rows() != 1) return;
    // Only a move from a state that is not ended to done or failed counts: in_doubt to done does,
    // done to failed does not. So a repeated Finish neither re-arms the delivery nor notifies
    // twice.
    const bool ends = IsEnded(AState) && !IsEnded(before.Text(0, 0));
    // $7 is sent as the text "true" or "false". finished becomes NULL when AState is not an ended
    // state, e.g. in_doubt.
    AConn.Exec("UPDATE jobs SET state = $2, finished = $3, result = $4, driver_us = driver_us + $5, "
               "overhead_us = overhead_us + $6, ended_at = CASE WHEN $7 THEN clock_timestamp() ELSE ended_at END "
               "WHERE id = $1",
               {AId, AState, TArg::Nullable(IsEnded(AState) ? NowText() : std::string()), AResult, ADriverMicros,
                AOverheadMicros, IsEnded(AState) ? "true" : "false"});
    if (!ends) return;
    // The delivery falls due in the commit that ends the job: no end is lost between the two.
    AConn.Exec("UPDATE callbacks SET due_ms = $2 WHERE job_id = $1 AND due_ms IS NULL", {AId, NowMsText()});
    // pg_notify is delivered only at commit, so no listener hears of an end that is rolled back.
    AConn.Exec("SELECT pg_notify('frd_ended', $1)", {AId});
}

}  // namespace

// The content hash is computed once here and compared with the stored one when the id already
// exists.
TJournal::TSubmit TPostgresJournal::Submit(const TJob& AJob, int AQueueLimit, TJob& AOut) {
    const std::string params = AJob.Params.dump();
    const std::string content = SubmittedContent(AJob);
    const std::string select = fmt::format("SELECT {} FROM jobs WHERE id = $1", kColumns);
    return FImpl->Run(true, [&](TConn& c) {
        auto existing = [&](const TResult& ARow) {
            AOut = ARow.Job(0);
            // Same content means a resend and gets the stored job; otherwise the id is taken by
            // something else.
            return AOut.Content == content ? TSubmit::Existing : TSubmit::Conflict;
        };
        // The register lock comes first so no other submission to this register can slip in
        // between the count and the insert.
        c.Exec(kRegisterLock, {AJob.Register});
        {
            const TResult r = c.Exec(select, {AJob.Id});
            if (r.Rows() == 1) return existing(r);
        }
        {
            const TResult r = c.Exec("SELECT count(*) FROM jobs WHERE register = $1 AND state = 'queued'", {AJob.Register});
            // Only queued jobs count: with AQueueLimit 100 and 100 queued, the next one is
            // refused, whatever number are running.
            if (r.Int(0, 0) >= AQueueLimit) {
                AOut = AJob;
                return TSubmit::QueueFull;
            }
        }
        TJob out = QueuedJob(AJob, content);
        const TResult r = c.Exec("INSERT INTO jobs (id, register, operation, params, state, created, content, pool) "
                                 "VALUES ($1, $2, $3, $4, 'queued', $5, $6, $7) ON CONFLICT (id) DO NOTHING RETURNING seq",
                                 {out.Id, out.Register, out.Operation, params, out.Created, content, TArg::Nullable(out.Pool)});
        // Ids are unique across registers, which the register lock does not cover. A concurrent
        // insert for another register wins, and this call returns Existing or Conflict.
        if (r.Rows() == 0) return existing(c.Exec(select, {AJob.Id}));  // another node's, just committed
        out.Seq = r.Int(0, 0);
        if (!AJob.CallbackUrl.empty()) {
            // The delivery row is made in the same commit, with due_ms NULL until the job ends.
            c.Exec("INSERT INTO callbacks (job_id, url) VALUES ($1, $2)", {out.Id, out.CallbackUrl});
            out.Callback = json{{"url", out.CallbackUrl}, {"state", "pending"}, {"attempts", 0}};
        }
        // Tells the register's owner, possibly another node, through its listener.
        c.Exec("SELECT pg_notify('frd_queued', $1)", {out.Register});
        AOut = std::move(out);
        return TSubmit::Created;
    });
}

std::optional<TJob> TPostgresJournal::Get(const std::string& AId) {
    return FImpl->Run(false, [&](TConn& c) -> std::optional<TJob> {
        const TResult r = c.Exec(fmt::format("SELECT {} FROM jobs WHERE id = $1", kColumns), {AId});
        if (r.Rows() == 0) return std::nullopt;
        return r.Job(0);
    });
}

std::vector<TJob> TPostgresJournal::List(const std::string& ARegister, const std::string& AState, int ALimit) {
    return FImpl->Run(false, [&](TConn& c) {
        // An empty register or state means no filter on it; at most ALimit rows, newest by seq
        // first.
        return c
            .Exec(fmt::format("SELECT {} FROM jobs WHERE ($1 = '' OR register = $1) AND ($2 = '' OR state = $2) "
                              "ORDER BY seq DESC LIMIT $3",
                              kColumns),
                  {ARegister, AState, ALimit})
            .Jobs();
    });
}

std::optional<TJob> TPostgresJournal::NextQueued(const std::string& ARegister, bool ADocumentsAllowed) {
    return FImpl->Run(false, [&](TConn& c) -> std::optional<TJob> {
        // Without documents, only operations named in NoDocumentList qualify.
        const TResult r =
            c.Exec(fmt::format("SELECT {} FROM jobs WHERE register = $1 AND state = 'queued' {} ORDER BY seq LIMIT 1",
                               kColumns, ADocumentsAllowed ? "" : "AND operation IN (" + NoDocumentList() + ")"),
                   {ARegister});
        if (r.Rows() == 0) return std::nullopt;
        return r.Job(0);
    });
}

std::vector<TJob> TPostgresJournal::InDoubt(const std::string& ARegister) {
    return FImpl->Run(false, [&](TConn& c) {
        return c.Exec(fmt::format("SELECT {} FROM jobs WHERE register = $1 AND state = 'in_doubt' ORDER BY seq", kColumns),
                      {ARegister})
            .Jobs();
    });
}

void TPostgresJournal::MarkRunning(const std::string& AId, std::int64_t AEpoch, const std::string& APreviousId,
                                   std::int64_t APreviousMicros) {
    FImpl->Run(true, [&](TConn& c) {
        // The lease first, then the job: the order a takeover locks them in.
        const std::string reg = RegisterOf(c, AId);
        Fence(c, reg, AEpoch, FNode);
        MarkRunningIn(c, AId, reg, AEpoch);
        AddOverhead(c, APreviousId, APreviousMicros);
    });
}

bool TPostgresJournal::Requeue(const std::string& AId, std::int64_t AEpoch) {
    return FImpl->Run(true, [&](TConn& c) {
        const std::string reg = RegisterOf(c, AId);
        Fence(c, reg, AEpoch, FNode);
        // Succeeds only for a job running under this epoch. Its seq is unchanged, so it keeps its
        // place in the queue's oldest-first order.
        return c.Exec("UPDATE jobs SET state = 'queued', started = NULL WHERE id = $1 AND state = 'running' AND epoch = $2",
                      {AId, AEpoch})
                   .Changed() == 1;
    });
}

void TPostgresJournal::Finish(const std::string& AId, std::int64_t AEpoch, const std::string& AState,
                              const json& AResult, std::int64_t ADriverMicros, std::int64_t AOverheadMicros) {
    // replace: invalid UTF-8 in the result is replaced instead of making dump throw.
    const std::string result = AResult.dump(-1, ' ', false, json::error_handler_t::replace);
    FImpl->Run(true, [&](TConn& c) {
        Fence(c, RegisterOf(c, AId), AEpoch, FNode);
        FinishIn(c, AId, AState, result, ADriverMicros, AOverheadMicros);
    });
}

std::optional<TJob> TPostgresJournal::FinishAndStartNext(const std::string& AId, std::int64_t AEpoch,
                                                         const std::string& AState, const json& AResult,
                                                         std::int64_t ADriverMicros, std::int64_t AOverheadMicros,
                                                         const std::string& ARegister, const std::string& APreviousId,
                                                         std::int64_t APreviousMicros) {
    const std::string result = AResult.dump(-1, ' ', false, json::error_handler_t::replace);
    return FImpl->Run(true, [&](TConn& c) -> std::optional<TJob> {
        const std::string reg = RegisterOf(c, AId);
        Fence(c, reg, AEpoch, FNode);
        // The next job comes from ARegister, which may differ from the finished job's register;
        // both leases must be this node's under AEpoch.
        if (ARegister != reg) Fence(c, ARegister, AEpoch, FNode);
        FinishIn(c, AId, AState, result, ADriverMicros, AOverheadMicros);
        AddOverhead(c, APreviousId, APreviousMicros);
        // Locks the chosen row until commit. If its state changed meanwhile, MarkRunningIn refuses
        // it and everything, the finish included, rolls back.
        const TResult r = c.Exec(
            fmt::format("SELECT {} FROM jobs WHERE register = $1 AND state = 'queued' ORDER BY seq LIMIT 1 FOR UPDATE OF jobs",
                        kColumns),
            {ARegister});
        if (r.Rows() == 0) return std::nullopt;
        TJob next = r.Job(0);
        MarkRunningIn(c, next.Id, ARegister, AEpoch);
        // State and Epoch are set to match the update, without reading the row again.
        next.State = "running";
        next.Epoch = AEpoch;
        return next;
    });
}

void TPostgresJournal::RecordIntent(const std::string& AId, std::int64_t AEpoch, const std::string& AIntent) {
    FImpl->Run(true, [&](TConn& c) {
        Fence(c, RegisterOf(c, AId), AEpoch, FNode);
        // Refused unless the job is running, so no intent is stored for a queued, ended or
        // in_doubt job.
        const TResult r = c.Exec("UPDATE jobs SET intent = $2 WHERE id = $1 AND state = 'running'", {AId, AIntent});
        if (r.Changed() != 1) throw EJournalError("journal: job " + AId + " is not running");
    });
}

int TPostgresJournal::RecoverAtStart(int AKeepDays) {
    // Running jobs are left to the takeover of their register's lease: another node may be running them.
    FImpl->Run(true, [&](TConn& c) {
        // Uses ended_at by the database's clock. E.g. with AKeepDays 30, a job ended 31 days ago
        // loses its params, while its row, content hash and result stay.
        c.Exec("UPDATE jobs SET params = '' WHERE state IN ('done','failed') AND params <> '' "
               "AND ended_at < clock_timestamp() - $1 * interval '1 day'",
               {AKeepDays});
    });
    // Nothing becomes in_doubt here, so the count is always 0.
    return 0;
}

std::vector<TJob> TPostgresJournal::QueuedPoolJobs(const std::string& ARegister) {
    return FImpl->Run(false, [&](TConn& c) {
        return c
            .Exec(fmt::format("SELECT {} FROM jobs WHERE register = $1 AND state = 'queued' AND pool IS NOT NULL "
                              "ORDER BY seq",
                              kColumns),
                  {ARegister})
            .Jobs();
    });
}

bool TPostgresJournal::MoveQueued(const std::string& AId, const std::string& AFrom, const std::string& ATo) {
    return FImpl->Run(true, [&](TConn& c) {
        // Matches only while the job is queued on AFrom. A job already started or moved elsewhere
        // stays put, and false is returned.
        const TResult r = c.Exec("UPDATE jobs SET register = $3 WHERE id = $1 AND register = $2 AND state = 'queued'",
                                 {AId, AFrom, ATo});
        if (r.Changed() != 1) return false;
        // ATo's owner learns of the move through its listener.
        c.Exec("SELECT pg_notify('frd_queued', $1)", {ATo});
        return true;
    });
}

std::map<std::string, int> TPostgresJournal::CountByRegister(const std::string& AState) {
    return FImpl->Run(false, [&](TConn& c) {
        const TResult r = c.Exec("SELECT register, count(*) FROM jobs WHERE state = $1 GROUP BY register", {AState});
        std::map<std::string, int> counts;
        // Registers with no job in AState are absent from the map.
        for (int i = 0; i < r.Rows(); ++i) counts[r.Text(i, 0)] = static_cast<int>(r.Int(i, 1));
        return counts;
    });
}

std::vector<TCallbackDue> TPostgresJournal::DueCallbacks(std::int64_t ANowMs, int ALimit) {
    // Claimed: pushed a minute ahead in the same statement, so no other node hands them out meanwhile.
    return FImpl->Run(false, [&](TConn& c) {
        // No explicit transaction: the single statement is atomic on its own, and SKIP LOCKED lets
        // concurrent nodes claim disjoint rows instead of waiting. E.g. ANowMs 1000000 sets due_ms
        // to 1060000 until RecordCallback overwrites it.
        const TResult r = c.Exec(
            "WITH due AS (SELECT job_id, due_ms FROM callbacks WHERE state = 'pending' AND due_ms IS NOT NULL "
            "AND due_ms <= $1 ORDER BY due_ms LIMIT $2 FOR UPDATE SKIP LOCKED) "
            "UPDATE callbacks c SET due_ms = $1 + 60000 FROM due WHERE c.job_id = due.job_id "
            "RETURNING c.job_id, c.url, c.attempts, c.waited_ms, due.due_ms",
            {ANowMs, ALimit});
        std::vector<std::pair<std::int64_t, TCallbackDue>> rows;
        for (int i = 0; i < r.Rows(); ++i)
            rows.push_back({r.Int(i, 4), {r.Text(i, 0), r.Text(i, 1), static_cast<int>(r.Int(i, 2)), r.Int(i, 3)}});
        // UPDATE ... RETURNING gives no order, so rows are sorted by the due time they had before
        // the claim, oldest first.
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<TCallbackDue> due;
        for (auto& row : rows) due.push_back(std::move(row.second));
        return due;
    });
}

std::optional<std::int64_t> TPostgresJournal::NextCallbackDue() {
    return FImpl->Run(false, [&](TConn& c) -> std::optional<std::int64_t> {
        // Claimed deliveries count at their pushed-ahead time; the result is empty when none is
        // pending and due.
        const TResult r = c.Exec("SELECT min(due_ms) FROM callbacks WHERE state = 'pending' AND due_ms IS NOT NULL");
        if (r.Null(0, 0)) return std::nullopt;
        return r.Int(0, 0);
    });
}

void TPostgresJournal::RecordCallback(const TCallbackDue& ADelivery, const std::string& AState, std::int64_t ADueMs,
                                      const std::string& AError) {
    FImpl->Run(false, [&](TConn& c) {
        // Only a pending delivery is updated, so a delivered or abandoned one is never reopened.
        // attempts and waited_ms take the caller's totals and are not added to.
        c.Exec("UPDATE callbacks SET state = $1, attempts = $2, due_ms = $3, waited_ms = $4, error = $5 "
               "WHERE job_id = $6 AND state = 'pending'",
               {AState, ADelivery.Attempts, ADueMs, ADelivery.WaitedMs, TArg::Nullable(AError), ADelivery.JobId});
    });
}

int TPostgresJournal::CallbacksPending() {
    return FImpl->Run(false, [&](TConn& c) {
        // due_ms IS NOT NULL leaves out deliveries whose job has not ended yet.
        return static_cast<int>(
            c.Exec("SELECT count(*) FROM callbacks WHERE state = 'pending' AND due_ms IS NOT NULL").Int(0, 0));
    });
}

std::int64_t TPostgresJournal::Lease(const std::string& ARegister, std::int64_t AEpoch) {
    const std::int64_t ms = FLease.count();
    return FImpl->Run(true, [&](TConn& c) -> std::int64_t {
        // A placeholder row with node '', epoch 0 and an expiry already past makes sure a row
        // exists to lock; the first real take then gives epoch 1.
        c.Exec("INSERT INTO leases (register, node, epoch, expires) VALUES ($1, '', 0, '-infinity') "
               "ON CONFLICT (register) DO NOTHING",
               {ARegister});
        // FOR UPDATE makes competing takers go one at a time and waits for transactions holding
        // Fence's FOR SHARE.
        const TResult r = c.Exec("SELECT node, epoch, expires > clock_timestamp() FROM leases WHERE register = $1 FOR UPDATE",
                                 {ARegister});
        // AEpoch 0 never matches, not even the placeholder's epoch 0.
        const bool ours = AEpoch != 0 && r.Text(0, 0) == FNode && r.Int(0, 1) == AEpoch;
        if (ours) {
            // Renewed even when it lapsed: nobody took it meanwhile, so nobody ran its jobs.
            c.Exec("UPDATE leases SET expires = clock_timestamp() + $2 * interval '1 millisecond' WHERE register = $1",
                   {ARegister, ms});
            return AEpoch;
        }
        // A live lease that is not ours under AEpoch: another node's, or our own under a newer
        // epoch.
        if (r.Bool(0, 2)) return 0;
        // E.g. A held epoch 4 and let it expire. B then takes the lease with epoch 5, and A's jobs
        // still running under epoch 4 become in_doubt in the same commit.
        const std::int64_t epoch =
            c.Exec("UPDATE leases SET node = $2, epoch = epoch + 1, expires = clock_timestamp() + $3 * interval "
                   "'1 millisecond' WHERE register = $1 RETURNING epoch",
                   {ARegister, FNode, ms})
                .Int(0, 0);
        // What the former owner was running may or may not have been done: settled from the register.
        c.Exec("UPDATE jobs SET state = 'in_doubt' WHERE register = $1 AND state = 'running' AND epoch < $2",
               {ARegister, epoch});
        // A's later Fence under epoch 4 then fails with EStaleEpoch.
        return epoch;
    });
}

void TPostgresJournal::ReleaseLease(const std::string& ARegister, std::int64_t AEpoch) {
    FImpl->Run(false, [&](TConn& c) {
        // Only the holder of a live lease under AEpoch can end it. Expiring it now lets the next
        // Lease call from any node take it under epoch + 1.
        c.Exec("UPDATE leases SET expires = clock_timestamp() WHERE register = $1 AND node = $2 AND epoch = $3 "
               "AND expires > clock_timestamp()",
               {ARegister, FNode, AEpoch});
    });
}

std::vector<TLeaseInfo> TPostgresJournal::Leases() {
    return FImpl->Run(false, [&](TConn& c) {
        const TResult r = c.Exec("SELECT register, node, epoch, expires > clock_timestamp() FROM leases ORDER BY register");
        std::vector<TLeaseInfo> leases;
        for (int i = 0; i < r.Rows(); ++i) leases.push_back({r.Text(i, 0), r.Text(i, 1), r.Int(i, 2), r.Bool(i, 3)});
        return leases;
    });
}

void TPostgresJournal::Heartbeat() {
    FImpl->Run(false, [&](TConn& c) {
        // Uses the database's clock, the same one Nodes compares against.
        c.Exec("INSERT INTO nodes (name, seen) VALUES ($1, clock_timestamp()) "
               "ON CONFLICT (name) DO UPDATE SET seen = excluded.seen",
               {FNode});
    });
}

std::vector<TNodeInfo> TPostgresJournal::Nodes() {
    return FImpl->Run(false, [&](TConn& c) {
        // Up means seen within one lease time. The registers are those whose live lease the node
        // holds, joined by newlines, and the age is given in milliseconds.
        const TResult r = c.Exec(
            "SELECT n.name, n.seen > clock_timestamp() - $1 * interval '1 millisecond', "
            "coalesce(string_agg(l.register, E'\\n' ORDER BY l.register), ''), "
            "(extract(epoch FROM clock_timestamp() - n.seen) * 1000)::bigint FROM nodes n "
            "LEFT JOIN leases l ON l.node = n.name AND l.expires > clock_timestamp() GROUP BY n.name, n.seen ORDER BY n.name",
            {static_cast<std::int64_t>(FLease.count())});
        std::vector<TNodeInfo> nodes;
        for (int i = 0; i < r.Rows(); ++i) {
            TNodeInfo n{r.Text(i, 0), r.Bool(i, 1), {}, r.Int(i, 3)};
            const std::string regs = r.Text(i, 2);
            // Splits on newlines: "a\nb" gives a and b, and an empty string gives none.
            for (std::size_t from = 0; from < regs.size();) {
                const std::size_t to = std::min(regs.find('\n', from), regs.size());
                n.Registers.push_back(regs.substr(from, to - from));
                from = to + 1;
            }
            nodes.push_back(std::move(n));
        }
        return nodes;
    });
}

void TPostgresJournal::PutRegisterStatus(const std::string& ARegister, const json& AStatus) {
    // replace as in Finish; the jsonb cast makes the server check the text.
    const std::string status = AStatus.dump(-1, ' ', false, json::error_handler_t::replace);
    FImpl->Run(false, [&](TConn& c) {
        c.Exec("INSERT INTO register_status (register, status, updated) VALUES ($1, $2::jsonb, clock_timestamp()) "
               "ON CONFLICT (register) DO UPDATE SET status = excluded.status, updated = excluded.updated",
               {ARegister, status});
    });
}

std::map<std::string, json> TPostgresJournal::RegisterStatuses() {
    return FImpl->Run(false, [&](TConn& c) {
        const TResult r = c.Exec("SELECT register, status::text FROM register_status");
        std::map<std::string, json> statuses;
        // Parsing with exceptions off: malformed text becomes a discarded json value instead of
        // throwing.
        for (int i = 0; i < r.Rows(); ++i) statuses[r.Text(i, 0)] = json::parse(r.Text(i, 1), nullptr, false);
        return statuses;
    });
}

}  // namespace frd
