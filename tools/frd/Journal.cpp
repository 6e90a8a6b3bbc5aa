/*
 * A durable SQLite job journal: jobs are queued, marked running, finished, and after a restart
 * found in doubt. TJournal holds two connections to the same file. Writes go through FWrite under
 * FWriteLock, inside a TTransaction when they take more than one statement; reads go through FRead
 * under FReadLock, so a reader never waits on the write lock. TStatement wraps one prepared
 * statement, binds parameters and reads rows into TJob using the column order in kColumns.
 * NoDocumentList builds the operation filter that NextQueued uses while a document is in doubt.
 */
#include "Journal.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "Operations.h"

namespace frd {
namespace {

using json = nlohmann::json;

// seq uses AUTOINCREMENT, so it gives submission order and is never reused after a prune. The
// indexes cover the lookups by register, state and seq made by Submit, NextQueued and InDoubt, and
// the lookups by state made by RecoverAtStart.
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
  overhead_us INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS jobs_by_register_state ON jobs (register, state, seq);
CREATE INDEX IF NOT EXISTS jobs_by_state ON jobs (state, seq);
PRAGMA user_version = 1;
)SQL";

// Job() reads columns by position, so this order must match its indices 0 to 11.
constexpr const char* kColumns =
    "seq, id, register, operation, params, state, created, started, finished, result, driver_us, overhead_us";

// One prepared statement, finalised on every way out.
class TStatement {
public:
    TStatement(sqlite3* ADb, const std::string& ASql) : FDb(ADb) {
        if (sqlite3_prepare_v2(ADb, ASql.c_str(), -1, &FStmt, nullptr) != SQLITE_OK)
            throw EJournalError(fmt::format("journal: {} ({})", sqlite3_errmsg(ADb), ASql));
    }
    ~TStatement() { sqlite3_finalize(FStmt); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    TStatement& Bind(int AIndex, const std::string& AText) {
        // SQLITE_TRANSIENT makes SQLite copy the text, since callers bind temporaries such as
        // NowText() that are gone before Step.
        sqlite3_bind_text(FStmt, AIndex, AText.c_str(), static_cast<int>(AText.size()), SQLITE_TRANSIENT);
        return *this;
    }
    TStatement& BindNullable(int AIndex, const std::string& AText) {
        // An empty string binds NULL, as for a job that has not finished.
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
        // Any result other than a row or done throws, and the destructor still finalises the
        // statement.
        throw EJournalError(fmt::format("journal: {}", sqlite3_errmsg(FDb)));
    }
    std::string Text(int ACol) const {
        const auto* p = sqlite3_column_text(FStmt, ACol);
        // A NULL column reads as an empty string, which is how TJob holds null times.
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }
    std::int64_t Int(int ACol) const { return sqlite3_column_int64(FStmt, ACol); }

    TJob Job() const {
        TJob j;
        j.Seq = Int(0);
        j.Id = Text(1);
        j.Register = Text(2);
        j.Operation = Text(3);
        // Params that are not valid JSON become a discarded value instead of throwing.
        j.Params = json::parse(Text(4), nullptr, false);
        j.State = Text(5);
        j.Created = Text(6);
        j.Started = Text(7);
        j.Finished = Text(8);
        const std::string result = Text(9);
        // A NULL or empty result becomes JSON null.
        j.Result = result.empty() ? json() : json::parse(result, nullptr, false);
        j.DriverMicros = Int(10);
        j.OverheadMicros = Int(11);
        return j;
    }

private:
    sqlite3* FDb;
    sqlite3_stmt* FStmt = nullptr;
};

void Exec(sqlite3* ADb, const char* ASql) {
    char* error = nullptr;
    // The error text is copied before sqlite3_free, which releases the buffer it came from.
    if (sqlite3_exec(ADb, ASql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "unknown error";
        sqlite3_free(error);
        throw EJournalError("journal: " + text);
    }
}

// Rolls back unless committed.
class TTransaction {
public:
    // BEGIN IMMEDIATE takes SQLite's write lock at the start, so no other connection can write
    // between a read and the write that depends on it, as in Submit.
    explicit TTransaction(sqlite3* ADb) : FDb(ADb) { Exec(ADb, "BEGIN IMMEDIATE"); }
    ~TTransaction() {
        // Errors on rollback are ignored, since this runs in a destructor; each early return and
        // each exception goes through here.
        if (!FDone) sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
        Exec(FDb, "COMMIT");
        FDone = true;
    }

private:
    sqlite3* FDb;
    bool FDone = false;
};

sqlite3* Open(const std::string& APath) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(APath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even on failure, so it is closed here; a null handle
        // means allocation failed.
        const std::string text = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw EJournalError(fmt::format("journal {}: {}", APath, text));
    }
    // Waits up to 10 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// While a document is in doubt only what makes no document may run: a new document's intent
// would take the place of the one still to be settled.
std::string NoDocumentList() {
    std::string list;
    for (const auto& op : Operations())
        if (!op.Document) list += fmt::format("{}'{}'", list.empty() ? "" : ",", op.Name);
    return list;
}

}  // namespace

std::string NowText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the current second, taken from the same instant as the seconds.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Fixed-width fields, so these strings sort in time order as text, which the prune in
    // RecoverAtStart relies on.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

bool IsEnded(const std::string& AState) { return AState == "done" || AState == "failed"; }

json JobJson(const TJob& AJob) {
    auto orNull = [](const std::string& s) { return s.empty() ? json() : json(s); };
    return json{{"id", AJob.Id},
                {"register", AJob.Register},
                {"operation", AJob.Operation},
                {"state", AJob.State},
                {"created", orNull(AJob.Created)},
                {"started", orNull(AJob.Started)},
                {"finished", orNull(AJob.Finished)},
                {"result", IsEnded(AJob.State) ? AJob.Result : json()}};
}

TJournal::TJournal(const std::string& APath) {
    const std::filesystem::path parent = std::filesystem::path(APath).parent_path();
    std::error_code ec;
    // A folder that cannot be created is not reported here; Open then fails with the SQLite error
    // instead.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    FWrite = Open(APath);
    try {
        // WAL mode is stored in the database file, so setting it once on the writer covers the
        // reader. synchronous is set on each connection.
        Exec(FWrite, "PRAGMA journal_mode=WAL");
        Exec(FWrite, "PRAGMA synchronous=FULL");
        // The schema is created before the reader opens, so the reader always finds the table.
        Exec(FWrite, kSchema);
        FRead = Open(APath);
        Exec(FRead, "PRAGMA synchronous=FULL");
    } catch (...) {
        sqlite3_close(FWrite);
        // FRead is still null when the failure came before it was opened, and closing a null
        // handle does nothing.
        sqlite3_close(FRead);
        throw;
    }
}

TJournal::~TJournal() {
    sqlite3_close(FRead);
    sqlite3_close(FWrite);
}

TJournal::TSubmit TJournal::Submit(const TJob& AJob, int AQueueLimit, TJob& AOut) {
    std::lock_guard<std::mutex> g(FWriteLock);
    TTransaction tx(FWrite);
    {
        TStatement s(FWrite, fmt::format("SELECT {} FROM jobs WHERE id = ?", kColumns));
        s.Bind(1, AJob.Id);
        if (s.Step()) {
            // An existing id is returned as it stands, and nothing is written; the transaction
            // rolls back on return.
            AOut = s.Job();
            const bool same = AOut.Register == AJob.Register && AOut.Operation == AJob.Operation &&
                              AOut.Params == AJob.Params;
            return same ? TSubmit::Existing : TSubmit::Conflict;
        }
    }
    {
        // Only queued jobs count toward the limit; running and ended jobs do not.
        TStatement s(FWrite, "SELECT COUNT(*) FROM jobs WHERE register = ? AND state = 'queued'");
        s.Bind(1, AJob.Register);
        if (s.Step() && s.Int(0) >= AQueueLimit) {
            AOut = AJob;
            return TSubmit::QueueFull;
        }
    }
    AOut = AJob;
    AOut.State = "queued";
    AOut.Created = NowText();
    AOut.Started.clear();
    AOut.Finished.clear();
    AOut.Result = json();
    TStatement s(FWrite,
                 "INSERT INTO jobs (id, register, operation, params, state, created) VALUES (?, ?, ?, ?, 'queued', ?)");
    s.Bind(1, AOut.Id).Bind(2, AOut.Register).Bind(3, AOut.Operation).Bind(4, AOut.Params.dump()).Bind(5, AOut.Created);
    s.Step();
    // The new row's seq, taken from the write connection while the write lock is still held.
    AOut.Seq = sqlite3_last_insert_rowid(FWrite);
    tx.Commit();
    return TSubmit::Created;
}

std::optional<TJob> TJournal::Get(const std::string& AId) {
    std::lock_guard<std::mutex> g(FReadLock);
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE id = ?", kColumns));
    s.Bind(1, AId);
    if (!s.Step()) return std::nullopt;
    return s.Job();
}

std::vector<TJob> TJournal::List(const std::string& ARegister, const std::string& AState, int ALimit) {
    std::lock_guard<std::mutex> g(FReadLock);
    // ?1 and ?2 are each used twice; binding an empty string removes that filter.
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE (?1 = '' OR register = ?1) AND (?2 = '' OR state = ?2) "
                                    "ORDER BY seq DESC LIMIT ?3",
                                    kColumns));
    s.Bind(1, ARegister).Bind(2, AState).Bind(3, static_cast<std::int64_t>(ALimit));
    std::vector<TJob> jobs;
    while (s.Step()) jobs.push_back(s.Job());
    return jobs;
}

std::optional<TJob> TJournal::NextQueued(const std::string& ARegister, bool ADocumentsAllowed) {
    std::lock_guard<std::mutex> g(FReadLock);
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE register = ? AND state = 'queued' {} ORDER BY seq LIMIT 1",
                                    kColumns, ADocumentsAllowed ? "" : "AND operation IN (" + NoDocumentList() + ")"));
    s.Bind(1, ARegister);
    if (!s.Step()) return std::nullopt;
    return s.Job();
}

std::vector<TJob> TJournal::InDoubt(const std::string& ARegister) {
    std::lock_guard<std::mutex> g(FReadLock);
    TStatement s(FRead, fmt::format("SELECT {} FROM jobs WHERE register = ? AND state = 'in_doubt' ORDER BY seq", kColumns));
    s.Bind(1, ARegister);
    std::vector<TJob> jobs;
    while (s.Step()) jobs.push_back(s.Job());
    return jobs;
}

void TJournal::MarkRunning(const std::string& AId, const std::string& APreviousId, std::int64_t APreviousMicros) {
    std::lock_guard<std::mutex> g(FWriteLock);
    TTransaction tx(FWrite);
    // The state condition ensures that only a queued job can start. If no row changes, the throw
    // rolls back the whole transaction, the previous job's overhead included.
    TStatement s(FWrite, "UPDATE jobs SET state = 'running', started = ? WHERE id = ? AND state = 'queued'");
    s.Bind(1, NowText()).Bind(2, AId);
    s.Step();
    if (sqlite3_changes(FWrite) != 1) throw EJournalError("journal: job " + AId + " is no longer queued");
    if (!APreviousId.empty()) {
        TStatement p(FWrite, "UPDATE jobs SET overhead_us = overhead_us + ? WHERE id = ?");
        p.Bind(1, APreviousMicros).Bind(2, APreviousId);
        p.Step();
    }
    tx.Commit();
}

void TJournal::Finish(const std::string& AId, const std::string& AState, const json& AResult, std::int64_t ADriverMicros,
                      std::int64_t AOverheadMicros) {
    std::lock_guard<std::mutex> g(FWriteLock);
    TStatement s(FWrite,
                 "UPDATE jobs SET state = ?, finished = ?, result = ?, driver_us = driver_us + ?, "
                 "overhead_us = overhead_us + ? WHERE id = ?");
    // finished is set only for done or failed; for any other state it becomes NULL.
    s.Bind(1, AState).BindNullable(2, IsEnded(AState) ? NowText() : std::string());
    // Text from the register that is not valid UTF-8 must not keep an outcome from being stored.
    s.Bind(3, AResult.dump(-1, ' ', false, json::error_handler_t::replace));
    // Both times are added to what is stored, so overhead that MarkRunning added before is kept.
    s.Bind(4, ADriverMicros).Bind(5, AOverheadMicros).Bind(6, AId);
    // One statement with no TTransaction: SQLite commits it on its own.
    s.Step();
}

int TJournal::RecoverAtStart(int AKeepDays) {
    std::lock_guard<std::mutex> g(FWriteLock);
    TTransaction tx(FWrite);
    // A job left running by a stopped process may or may not have reached the register, so it
    // becomes in_doubt and is not run again.
    TStatement s(FWrite, "UPDATE jobs SET state = 'in_doubt' WHERE state = 'running'");
    s.Step();
    const int changed = sqlite3_changes(FWrite);
    // Whole days of 24 hours: AKeepDays 30 moves the cutoff back 720 hours.
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * AKeepDays;
    const std::time_t t = std::chrono::system_clock::to_time_t(cutoff);
    std::tm tm{};
    gmtime_r(&t, &tm);
    TStatement prune(FWrite, "DELETE FROM jobs WHERE state IN ('done','failed') AND finished < ?");
    // The cutoff has no milliseconds or Z, and the text comparison still works. A stamp that
    // shares the cutoff's seconds is longer, so it sorts after the cutoff and is kept.
    prune.Bind(1, fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec));
    prune.Step();
    tx.Commit();
    return changed;
}

std::map<std::string, int> TJournal::CountByRegister(const std::string& AState) {
    std::lock_guard<std::mutex> g(FReadLock);
    TStatement s(FRead, "SELECT register, COUNT(*) FROM jobs WHERE state = ? GROUP BY register");
    s.Bind(1, AState);
    std::map<std::string, int> counts;
    while (s.Step()) counts[s.Text(0)] = static_cast<int>(s.Int(0 + 1));
    return counts;
}

bool TJournal::Healthy() const { return true; }

}  // namespace frd
