/*
 * Stores the journal of a single frd process in one SQLite file in WAL mode, with an exclusive
 * flock on a sibling .lock file keeping other processes out. Every change goes through Write,
 * which queues it for group commit: one leader thread runs all queued bodies in one IMMEDIATE
 * transaction on the write connection, each under its own savepoint. Reads use a second connection
 * under their own mutex. A background prober thread checks every JournalProbe interval whether the
 * file is still the one opened and whether it can be written, feeding Healthy. The constructor
 * must finish Migrate before the read connection opens and the lock file is marked.
 */
#include "journal/sqlite/SqliteJournal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "Operations.h"
#include "Timings.h"

namespace frd {
namespace {

using json = nlohmann::json;

// Schema version 2. seq is AUTOINCREMENT, so a removed row's number is never reused and ordering
// by seq is submission order. The probe table gets its one row only when empty, so running this
// script again on an existing file changes nothing but user_version.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS jobs (
  seq         INTEGER PRIMARY KEY AUTOINCREMENT,
  id          TEXT NOT NULL UNIQUE,
  register    TEXT NOT NULL,
  operation   TEXT NOT NULL,
  params      TEXT NOT NULL,
  state       TEXT NOT NULL CHECK (state IN ('queued','running','done','failed','in_doubt')),
  created     TEXT NOT NULL,
  started     TEXT,
  finished    TEXT,
  result      TEXT,
  driver_us   INTEGER NOT NULL DEFAULT 0,
  overhead_us INTEGER NOT NULL DEFAULT 0,
  content     TEXT
);
CREATE INDEX IF NOT EXISTS jobs_by_register_state ON jobs (register, state, seq);
CREATE INDEX IF NOT EXISTS jobs_by_state ON jobs (state, seq);
CREATE TABLE IF NOT EXISTS probe (n INTEGER NOT NULL, pad BLOB);
INSERT INTO probe SELECT 0, NULL WHERE NOT EXISTS (SELECT 1 FROM probe);
PRAGMA user_version = 2;
)SQL";

// Version 1 had no content hash and removed ended jobs after the retention time.
constexpr const char* kFromVersion1 = R"SQL(
ALTER TABLE jobs ADD COLUMN content TEXT;
CREATE TABLE IF NOT EXISTS probe (n INTEGER NOT NULL, pad BLOB);
INSERT INTO probe SELECT 0, NULL WHERE NOT EXISTS (SELECT 1 FROM probe);
)SQL";
// Version 3 adds the callback outbox: a job's delivery becomes due in the very commit that ends
// the job (the trigger), so no end is lost between the two.
constexpr const char* kCallbacks = R"SQL(
CREATE TABLE IF NOT EXISTS callbacks (
  job_id    TEXT PRIMARY KEY,
  url       TEXT NOT NULL,
  state     TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','delivered','abandoned')),
  attempts  INTEGER NOT NULL DEFAULT 0,
  due_ms    INTEGER,
  waited_ms INTEGER NOT NULL DEFAULT 0,
  error     TEXT
);
CREATE INDEX IF NOT EXISTS callbacks_due ON callbacks (state, due_ms);
CREATE TRIGGER IF NOT EXISTS callbacks_on_end AFTER UPDATE OF state ON jobs
  WHEN NEW.state IN ('done','failed') AND OLD.state NOT IN ('done','failed')
BEGIN
  UPDATE callbacks SET due_ms = CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)
   WHERE job_id = NEW.id AND due_ms IS NULL;
END;
PRAGMA user_version = 3;
)SQL";
// Must equal the user_version set last by kCallbacks; Migrate treats anything higher as a newer
// frd's file. The pool column is not versioned: AddPoolColumn adds it whenever it is missing.
constexpr int kVersion = 3;

// What cannot be written now (but may be later) is unavailable; anything else is a fault.
[[noreturn]] void Fail(sqlite3* ADb, int ACode, const std::string& AWhat) {
    // With no connection (ADb null) only the code's generic text is available.
    const std::string text = fmt::format("journal: {} ({})", ADb ? sqlite3_errmsg(ADb) : sqlite3_errstr(ACode), AWhat);
    // Extended result codes are on (see Open), so the low byte gives the primary code:
    // SQLITE_IOERR_WRITE, 778, masks to SQLITE_IOERR, 10, and is thrown as unavailable.
    switch (ACode & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: throw EJournalUnavailable(text);
        default: throw EJournalError(text);
    }
}


// The order is the one JobFromColumns reads by index. The last column is NULL for a job with no
// callback row, otherwise the callback's url, state and attempts as one JSON object.
constexpr const char* kColumns =
    "seq, id, register, operation, params, state, created, started, finished, result, driver_us, overhead_us, content, pool, "
    "(SELECT json_object('url', url, 'state', state, 'attempts', attempts) FROM callbacks WHERE job_id = jobs.id)";

// One prepared statement, finalised on every way out.
class TStatement {
public:
    // A statement that does not prepare throws through Fail with the SQL text as context, so no
    // TStatement exists with a null handle.
    TStatement(sqlite3* ADb, const std::string& ASql) : FDb(ADb) {
        const int rc = sqlite3_prepare_v2(ADb, ASql.c_str(), -1, &FStmt, nullptr);
        if (rc != SQLITE_OK) Fail(ADb, rc, ASql);
    }
    ~TStatement() { sqlite3_finalize(FStmt); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    TStatement& Bind(int AIndex, const std::string& AText) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as NowText() may be
        // passed.
        sqlite3_bind_text(FStmt, AIndex, AText.c_str(), static_cast<int>(AText.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // An empty string is stored as NULL; Text reads NULL back as an empty string, so the two
    // round-trip the same.
    TStatement& BindNullable(int AIndex, const std::string& AText) {
        if (AText.empty()) sqlite3_bind_null(FStmt, AIndex);
        else Bind(AIndex, AText);
        return *this;
    }
    TStatement& Bind(int AIndex, std::int64_t AValue) {
        sqlite3_bind_int64(FStmt, AIndex, AValue);
        return *this;
    }
    // True while a row is there.
    bool Step() {
        const int rc = sqlite3_step(FStmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Fail never returns, so nothing follows it; any result other than ROW or DONE, such as
        // BUSY, throws.
        Fail(FDb, rc, sqlite3_sql(FStmt));
    }
    std::string Text(int ACol) const {
        const auto* p = sqlite3_column_text(FStmt, ACol);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }
    std::int64_t Int(int ACol) const { return sqlite3_column_int64(FStmt, ACol); }
    bool Null(int ACol) const { return sqlite3_column_type(FStmt, ACol) == SQLITE_NULL; }

    // Valid only for a statement selecting kColumns, in that order.
    TJob Job() const {
        return JobFromColumns([this](int ACol) { return Text(ACol); }, [this](int ACol) { return Int(ACol); });
    }

private:
    sqlite3* FDb;
    sqlite3_stmt* FStmt = nullptr;
};

void Exec(sqlite3* ADb, const char* ASql) {
    const int rc = sqlite3_exec(ADb, ASql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(ADb, rc, ASql);
}

// Rolls back unless committed.
class TTransaction {
public:
    // IMMEDIATE takes the write lock at BEGIN, so a busy file fails here, before any statement of
    // the body has run.
    explicit TTransaction(sqlite3* ADb) : FDb(ADb) { Exec(ADb, "BEGIN IMMEDIATE"); }
    ~TTransaction() {
        // Errors of the rollback are ignored, as a destructor may run while an exception is in
        // flight.
        if (!FDone) sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
        // FDone is set only after COMMIT succeeds; a failed COMMIT throws and the destructor still
        // rolls back.
        Exec(FDb, "COMMIT");
        FDone = true;
    }

private:
    sqlite3* FDb;
    bool FDone = false;
};

// Every failure to open is thrown as unavailable, reported as out of memory when SQLite gave back
// no handle.
sqlite3* Open(const std::string& APath) {
    sqlite3* db = nullptr;
    // FULLMUTEX lets the handle be used from several threads; FReadLock and FWriteLock keep one
    // thread at a time on each connection.
    const int rc = sqlite3_open_v2(APath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        const std::string text = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw EJournalUnavailable(fmt::format("journal {}: {}", APath, text));
    }
    // Needed by Fail, which masks the extended code down to its primary one.
    sqlite3_extended_result_codes(db, 1);
    // Another process holding the write lock fails a call at once instead of stalling it.
    sqlite3_busy_timeout(db, static_cast<int>(Timings().JournalBusy.count()));
    return db;
}

// Group and others lose every right to APath when it exists (the owner keeps what it had).
void Tighten(const std::string& APath, mode_t AKeep) {
    struct stat st {};
    // Acts only on a file owned by this effective user with some group or other bit set: a file at
    // 0644 with AKeep 0600 becomes 0600, a directory at 0755 with 0700 becomes 0700. A failed stat
    // leaves the path alone.
    if (::stat(APath.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077))
        ::chmod(APath.c_str(), st.st_mode & AKeep);
}


}  // namespace


TSqliteJournal::TSqliteJournal(const std::string& APath) : FPath(APath) {
    // Errors making the parent are collected in ec and ignored; a missing directory shows up when
    // the lock file cannot be opened.
    const std::filesystem::path parent = std::filesystem::path(APath).parent_path();
    std::error_code ec;
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        Tighten(parent.string(), 0700);
    }
    try {
        // Released by the kernel when the holder dies, however it dies.
        FLockFd = ::open((APath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (FLockFd < 0) throw EJournalUnavailable(fmt::format("journal {}: cannot make its lock file", APath));
        Tighten(APath + ".lock", 0600);
        // Non-blocking: a second frd on the same path fails at once with EJournalInUse rather than
        // waiting.
        if (::flock(FLockFd, LOCK_EX | LOCK_NB) != 0)
            throw EJournalInUse(fmt::format("journal {} is in use by another frd", APath));
        // The lock file says a journal was made here: one gone since (deleted while frd ran, say)
        // is not silently made anew, which would forget every id and run resent ones again.
        char made = 0;
        // The first byte of the lock file is the marker written once the journal is set up; a new,
        // empty lock file reads no byte and made stays zero.
        if (::pread(FLockFd, &made, 1, 0) == 1 && ::access(APath.c_str(), F_OK) != 0)
            throw EJournalError(fmt::format("journal {} is missing though one was made there: restore it, or delete "
                                            "{}.lock to start an empty one",
                                            APath, APath));
        // Made here with the owner's rights only: SQLite gives its WAL and shared-memory files the
        // journal's own mode. Kept open to tell the file from one put in its place.
        FFileFd = ::open(APath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Falls back to read-only so FileIsOurs still has a descriptor to compare when the file
        // cannot be opened for writing.
        if (FFileFd < 0) FFileFd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
        if (FFileFd < 0) throw EJournalUnavailable(fmt::format("journal {}: cannot be opened", APath));
        // Also catches a WAL or shared-memory file left by an earlier run with looser rights,
        // taking its group and other bits away.
        for (const char* suffix : {"", "-wal", "-shm"}) Tighten(APath + suffix, 0600);
        FWrite = Open(APath);
        Exec(FWrite, "PRAGMA journal_mode=WAL");
        // FULL syncs the WAL at each commit, so a committed job survives power loss.
        Exec(FWrite, "PRAGMA synchronous=FULL");
        // Migrate runs on the write connection before the read connection exists, so the reader
        // never sees a half-upgraded schema.
        Migrate();
        FRead = Open(APath);
        Exec(FRead, "PRAGMA synchronous=FULL");
        // Written only after migration succeeded, so a first start that fails leaves no marker and
        // the next start may create the file again.
        if (!made && (::pwrite(FLockFd, "1", 1, 0) != 1 || ::fsync(FLockFd) != 0))
            throw EJournalUnavailable(fmt::format("journal {}: cannot write its lock file", APath));
        // The prober probes at once, then every JournalProbe interval; the wait returns early when
        // the destructor sets FClosing.
        FProber = std::thread([this] {
            std::unique_lock<std::mutex> l(FProberLock);
            while (!FClosing) {
                l.unlock();
                Probe();
                l.lock();
                FProberWake.wait_for(l, Timings().JournalProbe, [&] { return FClosing; });
            }
        });
    } catch (...) {
        // sqlite3_close on a null handle does nothing, so connections not yet opened need no
        // check.
        sqlite3_close(FWrite);
        sqlite3_close(FRead);
        if (FFileFd >= 0) ::close(FFileFd);
        if (FLockFd >= 0) ::close(FLockFd);
        throw;
    }
}

TSqliteJournal::~TSqliteJournal() {
    {
        std::lock_guard<std::mutex> g(FProberLock);
        FClosing = true;
    }
    FProberWake.notify_all();
    // Joined before the connections close, as Probe uses FWrite.
    FProber.join();
    sqlite3_close(FRead);
    sqlite3_close(FWrite);
    // Only now: closing any descriptor of the file drops SQLite's locks on it.
    ::close(FFileFd);
    ::close(FLockFd);
}

// Brings the file to kVersion in one transaction. A new file (user_version 0) gets kSchema then
// kCallbacks; version 1 first gains the content column, filled with each job's hash, then kSchema
// adds what version 2 had; version 2 runs only kCallbacks. The pool column follows after the
// commit.
void TSqliteJournal::Migrate() {
    int version = 0;
    {
        TStatement s(FWrite, "PRAGMA user_version");
        if (s.Step()) version = static_cast<int>(s.Int(0));
    }
    if (version > kVersion) throw EJournalError(fmt::format("journal {}: made by a newer frd (version {})", FPath, version));
    if (version == kVersion) return AddPoolColumn();
    TTransaction tx(FWrite);
    if (version == 1) {
        Exec(FWrite, kFromVersion1);
        // Hashes are gathered first and written after the SELECT is finalised, so no update runs
        // over the table while it is still being stepped.
        std::vector<std::pair<std::int64_t, std::string>> hashes;
        {
            TStatement s(FWrite, "SELECT seq, register, operation, params FROM jobs");
            while (s.Step()) {
                // Parsed and dumped again so the hash is over nlohmann's serialisation rather than
                // the stored text; text that does not parse gives a discarded value, not an
                // exception.
                const json params = json::parse(s.Text(3), nullptr, false);
                hashes.emplace_back(s.Int(0), ContentHash(s.Text(1), s.Text(2), params.dump()));
            }
        }
        for (const auto& [seq, hash] : hashes) {
            TStatement one(FWrite, "UPDATE jobs SET content = ? WHERE seq = ?");
            one.Bind(1, hash).Bind(2, seq);
            one.Step();
        }
    }
    if (version < 2) Exec(FWrite, kSchema);
    Exec(FWrite, kCallbacks);
    tx.Commit();
    AddPoolColumn();
}

void TSqliteJournal::AddPoolColumn() {
    {
        TStatement s(FWrite, "SELECT 1 FROM pragma_table_info('jobs') WHERE name = 'pool'");
        if (s.Step()) return;
    }
    Exec(FWrite, "ALTER TABLE jobs ADD COLUMN pool TEXT");
}

void TSqliteJournal::CheckFile() const {
    // Thrown as unavailable, so CommitGroup fails the whole group and marks the journal failed.
    if (!FileIsOurs()) throw EJournalUnavailable(fmt::format("journal {}: the file was deleted or replaced", FPath));
}

// Runs ABody inside the next group commit and hands back its result or rethrows its exception. The
// result waits in an optional, as R need not be default-constructible; when the body threw,
// WriteInGroup rethrows before *r is read, so r is engaged whenever it is dereferenced.
template <class F>
auto TSqliteJournal::Write(F&& ABody) -> decltype(ABody()) {
    using R = decltype(ABody());
    TWrite w;
    if constexpr (std::is_void_v<R>) {
        w.Body = [&] { ABody(); };
        WriteInGroup(w);
    } else {
        std::optional<R> r;
        w.Body = [&] { r.emplace(ABody()); };
        WriteInGroup(w);
        return std::move(*r);
    }
}

// The first caller to find no commit in progress leads: it takes every queued write, its own
// included, commits them outside FGroupLock so newcomers can queue, then marks all done. A caller
// taken by another leader sleeps until marked Done; one that queued during a commit wakes with
// Done false and may lead the next group. Error is set before Done, and both are read here under
// FGroupLock.
void TSqliteJournal::WriteInGroup(TWrite& AWrite) {
    std::unique_lock<std::mutex> l(FGroupLock);
    FGroup.push_back(&AWrite);
    while (!AWrite.Done) {
        if (FCommitting) {
            FGroupDone.wait(l);
            continue;
        }
        // Leads: what has queued up meanwhile goes in one transaction.
        FCommitting = true;
        std::vector<TWrite*> group;
        group.swap(FGroup);
        l.unlock();
        CommitGroup(group);
        l.lock();
        FCommitting = false;
        for (TWrite* w : group) w->Done = true;
        FGroupDone.notify_all();
    }
    if (AWrite.Error) std::rethrow_exception(AWrite.Error);
}

// FWriteLock keeps Probe off the write connection while a group runs.
void TSqliteJournal::CommitGroup(const std::vector<TWrite*>& AGroup) {
    std::lock_guard<std::mutex> g(FWriteLock);
    try {
        CheckFile();
        TTransaction tx(FWrite);
        for (TWrite* w : AGroup) {
            // Each write gets its own savepoint; one name serves all, as each is released before
            // the next write starts.
            Exec(FWrite, "SAVEPOINT one");
            try {
                w->Body();
                Exec(FWrite, "RELEASE one");
            } catch (const EJournalUnavailable&) {
                throw;
            } catch (...) {
                // This write's own fault (a job no longer queued, say): the others go on.
                w->Error = std::current_exception();
                // Example: in a group of three, if the second finds its job no longer queued, only
                // its changes are undone; the first and third commit.
                Exec(FWrite, "ROLLBACK TO one");
                Exec(FWrite, "RELEASE one");
            }
        }
        tx.Commit();
        FWriteFailed = false;
    } catch (const EJournalUnavailable&) {
        FWriteFailed = true;
        for (TWrite* w : AGroup) w->Error = std::current_exception();
    } catch (...) {
        // Other failures, such as BEGIN or COMMIT failing with a code that is not unavailable,
        // also reach every write, replacing any error stored per write, but leave FWriteFailed as
        // it was.
        for (TWrite* w : AGroup) w->Error = std::current_exception();
    }
}

// st_nlink of 0 on the open descriptor means the file was unlinked; a different device or inode at
// FPath means another file was put in its place. Either case, or a failed stat, means not ours.
bool TSqliteJournal::FileIsOurs() const {
    struct stat path {}, open {};
    return ::fstat(FFileFd, &open) == 0 && open.st_nlink != 0 && ::stat(FPath.c_str(), &path) == 0 &&
           path.st_dev == open.st_dev && path.st_ino == open.st_ino;
}

// FWriteFailed is set by a failed group or probe and cleared by the next success of either.
bool TSqliteJournal::Healthy() const { return !FWriteFailed && FileIsOurs(); }

// Under FWriteLock, so it never overlaps a group commit.
void TSqliteJournal::Probe() {
    std::lock_guard<std::mutex> g(FWriteLock);
    if (!FileIsOurs()) {
        FWriteFailed = true;
        return;
    }
    // Holds the writers off for no longer than the look itself.
    sqlite3_busy_timeout(FWrite, 0);
    try {
        // With the busy timeout at zero, BEGIN IMMEDIATE fails at once if another connection holds
        // the write lock; when all is well the transaction is never committed and the destructor
        // rolls it back, having written nothing.
        TTransaction tx(FWrite);
        // Healthy so far: only whether someone else holds the write lock. After a failure, a
        // write the size of a large job, so that a full disk shows too.
        if (FWriteFailed) {
            Exec(FWrite, "UPDATE probe SET n = n + 1, pad = zeroblob(65536)");
            tx.Commit();
        }
        FWriteFailed = false;
    } catch (const EJournalError&) {
        FWriteFailed = true;
    }
    // Back to the normal wait for the group commits that follow.
    sqlite3_busy_timeout(FWrite, static_cast<int>(Timings().JournalBusy.count()));
}

// Idempotent by id: a resent job whose content hash matches returns Existing with the stored job,
// a different one Conflict; neither counts against the queue.
TJournal::TSubmit TSqliteJournal::Submit(const TJob& AJob, int AQueueLimit, TJob& AOut) {
    const std::string params = AJob.Params.dump();
    // Computed before Write, outside the group's transaction.
    const std::string content = SubmittedContent(AJob);
    return Write([&] {
        {
            TStatement s(FWrite, fmt::format("SELECT {} FROM jobs WHERE id = ?", kColumns));
            s.Bind(1, AJob.Id);
            if (s.Step()) {
                AOut = s.Job();
                return AOut.Content == content ? TSubmit::Existing : TSubmit::Conflict;
            }
        }
        {
            TStatement s(FWrite, "SELECT COUNT(*) FROM jobs WHERE register = ? AND state = 'queued'");
            s.Bind(1, AJob.Register);
            // Only queued jobs of this register count: with AQueueLimit 100 and 100 queued, the
            // job is refused; running and ended ones never count.
            if (s.Step() && s.Int(0) >= AQueueLimit) {
                AOut = AJob;
                return TSubmit::QueueFull;
            }
        }
        AOut = QueuedJob(AJob, content);
        TStatement s(FWrite,
                     "INSERT INTO jobs (id, register, operation, params, state, created, content, pool) "
                     "VALUES (?, ?, ?, ?, 'queued', ?, ?, ?)");
        s.Bind(1, AOut.Id).Bind(2, AOut.Register).Bind(3, AOut.Operation).Bind(4, params).Bind(5, AOut.Created);
        s.Bind(6, content).BindNullable(7, AOut.Pool);
        s.Step();
        // Same connection and transaction as the INSERT, under FWriteLock, so this is the new
        // row's seq.
        AOut.Seq = sqlite3_last_insert_rowid(FWrite);
        // The callback row is made in the same transaction, with due_ms NULL until the trigger
        // fires at the job's end.
        if (!AJob.CallbackUrl.empty()) AddCallback(AOut);
        return TSubmit::Created;
    });
}

// Queued jobs of ARegister that carry a pool, oldest first. FReadLock keeps one thread at a time
// on FRead, which in WAL mode reads the last commit while a group is being written.
std::vector<TJob> TSqliteJournal::QueuedPoolJobs(const std::string& ARegister) {
    std::lock_guard<std::mutex> g(FReadLock);
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE register = ? AND state = 'queued' AND pool IS NOT NULL "
                                    "ORDER BY seq",
                                    kColumns));
    s.Bind(1, ARegister);
    std::vector<TJob> jobs;
    while (s.Step()) jobs.push_back(s.Job());
    return jobs;
}

// Moves only a job still queued in AFrom; false when it was started or moved meanwhile, so of two
// movers of the same job only one wins.
bool TSqliteJournal::MoveQueued(const std::string& AId, const std::string& AFrom, const std::string& ATo) {
    return Write([&] {
        TStatement s(FWrite, "UPDATE jobs SET register = ? WHERE id = ? AND register = ? AND state = 'queued'");
        s.Bind(1, ATo).Bind(2, AId).Bind(3, AFrom);
        s.Step();
        return sqlite3_changes(FWrite) == 1;
    });
}

std::optional<TJob> TSqliteJournal::Get(const std::string& AId) {
    std::lock_guard<std::mutex> g(FReadLock);
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE id = ?", kColumns));
    s.Bind(1, AId);
    if (!s.Step()) return std::nullopt;
    return s.Job();
}

std::vector<TJob> TSqliteJournal::List(const std::string& ARegister, const std::string& AState, int ALimit) {
    std::lock_guard<std::mutex> g(FReadLock);
    // An empty ARegister or AState drops that filter; newest first, at most ALimit rows.
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE (?1 = '' OR register = ?1) AND (?2 = '' OR state = ?2) "
                                    "ORDER BY seq DESC LIMIT ?3",
                                    kColumns));
    s.Bind(1, ARegister).Bind(2, AState).Bind(3, static_cast<std::int64_t>(ALimit));
    std::vector<TJob> jobs;
    while (s.Step()) jobs.push_back(s.Job());
    return jobs;
}

std::optional<TJob> TSqliteJournal::NextQueued(const std::string& ARegister, bool ADocumentsAllowed) {
    std::lock_guard<std::mutex> g(FReadLock);
    // Oldest queued first. Without documents, only operations in NoDocumentList are eligible; that
    // list is spliced into the SQL text, not bound.
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE register = ? AND state = 'queued' {} ORDER BY seq LIMIT 1",
                                    kColumns, ADocumentsAllowed ? "" : "AND operation IN (" + NoDocumentList() + ")"));
    s.Bind(1, ARegister);
    if (!s.Step()) return std::nullopt;
    return s.Job();
}

std::vector<TJob> TSqliteJournal::InDoubt(const std::string& ARegister) {
    std::lock_guard<std::mutex> g(FReadLock);
    // RecoverAtStart makes these from jobs left running; oldest first.
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE register = ? AND state = 'in_doubt' ORDER BY seq", kColumns));
    s.Bind(1, ARegister);
    std::vector<TJob> jobs;
    while (s.Step()) jobs.push_back(s.Job());
    return jobs;
}

// Must run inside a Write body. The state guard fails the change for a job already started or
// ended, and the throw undoes only this write's savepoint. APreviousMicros is added to the
// previous job's overhead, not stored over it.
void TSqliteJournal::MarkRunningIn(const std::string& AId, const std::string& APreviousId, std::int64_t APreviousMicros) {
    TStatement s(FWrite, "UPDATE jobs SET state = 'running', started = ? WHERE id = ? AND state = 'queued'");
    s.Bind(1, NowText()).Bind(2, AId);
    s.Step();
    if (sqlite3_changes(FWrite) != 1) throw EJournalError("journal: job " + AId + " is no longer queued");
    if (!APreviousId.empty()) {
        TStatement p(FWrite, "UPDATE jobs SET overhead_us = overhead_us + ? WHERE id = ?");
        p.Bind(1, APreviousMicros).Bind(2, APreviousId);
        p.Step();
    }
}

// The epoch is unused here: the flock taken in the constructor keeps other frd processes off this
// path.
void TSqliteJournal::MarkRunning(const std::string& AId, std::int64_t, const std::string& APreviousId, std::int64_t APreviousMicros) {
    Write([&] { MarkRunningIn(AId, APreviousId, APreviousMicros); });
}

// No state guard: any job with AId is updated. finished gets a time only for an ended state,
// otherwise NULL. Times add to what earlier runs stored, and a change into done or failed fires
// the callbacks trigger in this same transaction.
void TSqliteJournal::FinishIn(const std::string& AId, const std::string& AState, const std::string& AResult,
                        std::int64_t ADriverMicros, std::int64_t AOverheadMicros) {
    TStatement s(FWrite,
                 "UPDATE jobs SET state = ?, finished = ?, result = ?, driver_us = driver_us + ?, "
                 "overhead_us = overhead_us + ? WHERE id = ?");
    s.Bind(1, AState).BindNullable(2, IsEnded(AState) ? NowText() : std::string());
    s.Bind(3, AResult);
    s.Bind(4, ADriverMicros).Bind(5, AOverheadMicros).Bind(6, AId);
    s.Step();
}

void TSqliteJournal::Finish(const std::string& AId, std::int64_t, const std::string& AState, const json& AResult, std::int64_t ADriverMicros,
                      std::int64_t AOverheadMicros) {
    // Text from the register that is not valid UTF-8 must not keep an outcome from being stored.
    const std::string result = AResult.dump(-1, ' ', false, json::error_handler_t::replace);
    Write([&] { FinishIn(AId, AState, result, ADriverMicros, AOverheadMicros); });
}

std::optional<TJob> TSqliteJournal::FinishAndStartNext(const std::string& AId, std::int64_t, const std::string& AState, const json& AResult,
                                                 std::int64_t ADriverMicros, std::int64_t AOverheadMicros,
                                                 const std::string& ARegister, const std::string& APreviousId,
                                                 std::int64_t APreviousMicros) {
    const std::string result = AResult.dump(-1, ' ', false, json::error_handler_t::replace);
    // All in one savepoint: if starting the next job throws, the finish is undone with it and the
    // caller gets the error.
    return Write([&]() -> std::optional<TJob> {
        FinishIn(AId, AState, result, ADriverMicros, AOverheadMicros);
        if (!APreviousId.empty()) {
            TStatement p(FWrite, "UPDATE jobs SET overhead_us = overhead_us + ? WHERE id = ?");
            p.Bind(1, APreviousMicros).Bind(2, APreviousId);
            p.Step();
        }
        // Read on the writer: no wait behind the readers of the HTTP side.
        TStatement s(FWrite, fmt::format("SELECT {} FROM jobs WHERE register = ? AND state = 'queued' ORDER BY seq LIMIT 1",
                                         kColumns));
        s.Bind(1, ARegister);
        if (!s.Step()) return std::nullopt;
        TJob next = s.Job();
        // The job was just read as queued in this transaction under FWriteLock, so the guard in
        // MarkRunningIn passes.
        MarkRunningIn(next.Id, {}, 0);
        next.State = "running";
        return next;
    });
}

// Jobs left running by a process that stopped become in_doubt, and their count is returned; it is
// taken before the prune, which would reset sqlite3_changes.
int TSqliteJournal::RecoverAtStart(int AKeepDays) {
    return Write([&] {
        TStatement s(FWrite, "UPDATE jobs SET state = 'in_doubt' WHERE state = 'running'");
        s.Step();
        const int changed = sqlite3_changes(FWrite);
        // By the wall clock, which may be wrong: only the params go, the id and its content hash
        // stay, so a clock far ahead costs no more than the params' text.
        const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * AKeepDays;
        const std::time_t t = std::chrono::system_clock::to_time_t(cutoff);
        std::tm tm{};
        gmtime_r(&t, &tm);
        TStatement prune(FWrite, "UPDATE jobs SET params = '' WHERE state IN ('done','failed') AND finished < ? "
                                 "AND params <> ''");
        prune.Bind(1, fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec));
        prune.Step();
        return changed;
    });
}

std::map<std::string, int> TSqliteJournal::CountByRegister(const std::string& AState) {
    std::lock_guard<std::mutex> g(FReadLock);
    // Registers with no job in AState are absent from the map, not zero.
    TStatement s(FRead, "SELECT register, COUNT(*) FROM jobs WHERE state = ? GROUP BY register");
    s.Bind(1, AState);
    std::map<std::string, int> counts;
    while (s.Step()) counts[s.Text(0)] = static_cast<int>(s.Int(0 + 1));
    return counts;
}

// Runs inside Submit's write. Callback mirrors the JSON that the kColumns subquery gives for the
// new row.
void TSqliteJournal::AddCallback(TJob& AJob) {
    TStatement s(FWrite, "INSERT INTO callbacks (job_id, url) VALUES (?, ?)");
    s.Bind(1, AJob.Id).Bind(2, AJob.CallbackUrl);
    s.Step();
    AJob.Callback = json{{"url", AJob.CallbackUrl}, {"state", "pending"}, {"attempts", 0}};
}

std::vector<TCallbackDue> TSqliteJournal::DueCallbacks(std::int64_t ANowMs, int ALimit) {
    std::lock_guard<std::mutex> g(FReadLock);
    // A NULL due_ms means the job has not ended yet; such rows wait for the trigger. Earliest due
    // first.
    TStatement s(FRead, "SELECT job_id, url, attempts, waited_ms FROM callbacks WHERE state = 'pending' "
                        "AND due_ms IS NOT NULL AND due_ms <= ? ORDER BY due_ms LIMIT ?");
    s.Bind(1, ANowMs).Bind(2, static_cast<std::int64_t>(ALimit));
    std::vector<TCallbackDue> due;
    while (s.Step()) due.push_back({s.Text(0), s.Text(1), static_cast<int>(s.Int(2)), s.Int(3)});
    return due;
}

std::optional<std::int64_t> TSqliteJournal::NextCallbackDue() {
    std::lock_guard<std::mutex> g(FReadLock);
    TStatement s(FRead, "SELECT MIN(due_ms) FROM callbacks WHERE state = 'pending' AND due_ms IS NOT NULL");
    // MIN over no rows still returns one row, holding NULL, hence the Null check.
    if (!s.Step() || s.Null(0)) return std::nullopt;
    return s.Int(0);
}

// Only a pending delivery changes, so recording again for one already delivered or abandoned does
// nothing. Attempts and waited time are stored as given, and ADueMs sets the next try.
void TSqliteJournal::RecordCallback(const TCallbackDue& ADelivery, const std::string& AState, std::int64_t ADueMs,
                              const std::string& AError) {
    Write([&] {
        TStatement s(FWrite, "UPDATE callbacks SET state = ?, attempts = ?, due_ms = ?, waited_ms = ?, error = ? "
                             "WHERE job_id = ? AND state = 'pending'");
        s.Bind(1, AState).Bind(2, static_cast<std::int64_t>(ADelivery.Attempts)).Bind(3, ADueMs);
        s.Bind(4, ADelivery.WaitedMs).BindNullable(5, AError).Bind(6, ADelivery.JobId);
        s.Step();
    });
}

int TSqliteJournal::CallbacksPending() {
    std::lock_guard<std::mutex> g(FReadLock);
    // Deliveries whose job has not ended (due_ms NULL) are not counted.
    TStatement s(FRead, "SELECT COUNT(*) FROM callbacks WHERE state = 'pending' AND due_ms IS NOT NULL");
    return s.Step() ? static_cast<int>(s.Int(0)) : 0;
}

}  // namespace frd
