// The journal's job semantics on both engines, and what only the shared one has: leases taken over
// with a greater epoch, fencing of a former owner, notices between nodes, deliveries claimed by
// one node at a time, a database that goes away and comes back, and its schema.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "PgServer.h"
#include "journal/postgres/PostgresJournal.h"
#include "journal/sqlite/SqliteJournal.h"

namespace frd::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using S = TJournal::TSubmit;
using TCalls = std::vector<std::pair<std::string, std::function<void()>>>;

// Builds a job from only the fields these tests vary. The defaults are GetDataKKT, an empty params
// object, and an empty pool and callback URL; most rows below leave those as they are.
TJob Job(const std::string& AId, const std::string& ARegister, const std::string& AOperation = "GetDataKKT",
         json AParams = json::object(), const std::string& APool = {}, const std::string& ACallback = {}) {
    TJob j;
    j.Id = AId, j.Register = ARegister, j.Operation = AOperation, j.Params = std::move(AParams);
    j.Pool = APool, j.CallbackUrl = ACallback;
    return j;
}

// Wall-clock milliseconds since the epoch, on the same scale as the due times passed to
// DueCallbacks and RecordCallback below.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls ACheck until it holds, for 15 s at most.
template <class F>
bool Eventually(F&& ACheck) {
    // Steady clock, so a change of the wall clock neither shortens nor stretches the 15 s.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // ACheck runs before each deadline test, so a check that holds at once returns true without
    // sleeping; past the deadline, one last failed check returns false.
    for (; !ACheck(); std::this_thread::sleep_for(20ms))
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

// The first value of AQuery on a connection of its own (AConn: an open one instead).
std::string Sql(const std::string& AUri, const std::string& AQuery, PGconn* AConn = nullptr) {
    // With AConn the query runs inside whatever transaction that connection has open, as the BEGIN
    // ... FOR UPDATE sequence below needs, and the connection is left open for the caller.
    PGconn* db = AConn ? AConn : PQconnectdb(AUri.c_str());
    PGresult* r = PQexec(db, AQuery.c_str());
    // A result with no rows gives an empty string; so does an error result, since PQntuples
    // reports no rows for it.
    const std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    if (!AConn) PQfinish(db);
    return value;
}

// One server for the suites; each journal on a database of its own.
TPgServer& Server() {
    // A function-local static: the server is made on the first call, shared by every later test,
    // and stopped by its destructor at program exit.
    static TPgServer server;
    return server;
}

// Runs each TEST_P once per engine; the parameter is "sqlite" or "postgres", as listed in
// INSTANTIATE_TEST_SUITE_P below.
class FrdJournalEngines : public ::testing::TestWithParam<std::string> {
protected:
    // Each fixture has its own temporary folder for SQLite, and each PostgreSQL open makes a fresh
    // database as node "a". Two Open calls in one postgres test therefore give two unrelated
    // journals, not two views of one.
    std::unique_ptr<TJournal> Open() {
        if (GetParam() == "sqlite") return std::make_unique<TSqliteJournal>(FDir.Path() + "journal.sqlite3");
        return std::make_unique<TPostgresJournal>(Server().NewDatabase(), "a", 10s);
    }
    fr::test::TTempDir FDir;
};

// Rows are submitted in order against a limit of 3 queued jobs per register. Trace: a, p and c
// fill k, so d on k is QueueFull while d on k2 is Created. Hence the count k:3, k2:1 below.
TEST_P(FrdJournalEngines, SubmitsAreIdempotentAndBounded) {
    auto j = Open();
    const std::string cb = "http://127.0.0.1:1/cb";
    const std::vector<std::pair<TJob, S>> rows{
        {Job("a", "k", "ProcessCheck", {{"n", "x"}}), S::Created},
        {Job("a", "k", "ProcessCheck", {{"n", "x"}}), S::Existing},
        {Job("a", "k", "ProcessCheck", {{"n", "y"}}), S::Conflict},
        {Job("a", "k2", "ProcessCheck", {{"n", "x"}}), S::Conflict},
        {Job("a", "k", "ProcessCheck", {{"n", "x"}}, "", cb), S::Conflict},
        {Job("p", "k", "GetDataKKT", {}, "pool1"), S::Created},
        {Job("p", "k2", "GetDataKKT", {}, "pool1"), S::Existing},  // the same job on any register of the pool
        {Job("p", "k2", "GetDataKKT", {}, "pool2"), S::Conflict},
        {Job("c", "k", "PrintTextDocument", {}, "", cb), S::Created},
        {Job("d", "k", "GetCurrentStatus"), S::QueueFull},
        {Job("d", "k2", "GetCurrentStatus"), S::Created},
    };
    for (const auto& [job, expected] : rows) {
        TJob out;
        // Whatever the verdict, including Conflict and QueueFull, out comes back with the
        // submitted id.
        EXPECT_EQ(j->Submit(job, 3, out), expected) << job.Id << " " << job.Register;
        EXPECT_EQ(out.Id, job.Id);
    }
    // A job submitted with a callback URL starts its delivery record as pending with zero
    // attempts.
    EXPECT_EQ(j->Get("c")->Callback, (json{{"url", cb}, {"state", "pending"}, {"attempts", 0}}));
    EXPECT_FALSE(j->Get("zz"));
    EXPECT_EQ(j->CountByRegister("queued"), (std::map<std::string, int>{{"k", 3}, {"k2", 1}}));
    // p is the only pool job queued on k; at(0) throws on an empty list and fails the test.
    EXPECT_EQ(j->QueuedPoolJobs("k").at(0).Pool, "pool1");
    // The first move takes p from k to k2; the second finds p no longer on k and returns false.
    EXPECT_TRUE(j->MoveQueued("p", "k", "k2"));
    EXPECT_FALSE(j->MoveQueued("p", "k", "k2"));
    EXPECT_EQ(j->QueuedPoolJobs("k2").at(0).Id, "p");
}

TEST_P(FrdJournalEngines, JobsRunInOrderEndAndFireTheirCallbacks) {
    auto j = Open();
    // A held epoch of 0 asks for a new lease; a positive epoch means the lease was granted.
    const std::int64_t epoch = j->Lease("k", 0);
    ASSERT_GT(epoch, 0);
    TJob out;
    for (const TJob& job : {Job("doc", "k", "ProcessCheck", {{"n", 1}}, "", "http://127.0.0.1:1/a"),
                            Job("status", "k", "GetCurrentStatus"), Job("third", "k"), Job("other", "k2")})
        ASSERT_EQ(j->Submit(job, 10, out), S::Created);
    // With a document in doubt only what makes none may run.
    EXPECT_EQ(j->NextQueued("k", true)->Id, "doc");
    // NextQueued only looks: doc is still queued here, and this call passes over it to status.
    EXPECT_EQ(j->NextQueued("k", false)->Id, "status");
    // A register with nothing queued yields no job.
    EXPECT_FALSE(j->NextQueued("k3", true));
    // An hour ahead, so any due time set when a job ends counts as due.
    const std::int64_t later = NowMs() + 3600000;

    j->MarkRunning("doc", epoch);
    // A job already running cannot be marked running again.
    EXPECT_THROW(j->MarkRunning("doc", epoch), EJournalError);
    EXPECT_TRUE(j->DueCallbacks(later, 10).empty());  // not before the job ends
    // Ends doc with 100 µs in the driver and 10 overhead, and starts the next queued job on k in
    // the same call. That job is status, the next in submission order.
    const auto next = j->FinishAndStartNext("doc", epoch, "done", {{"ok", true}}, 100, 10, "k", "", 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Id + next->State, "statusrunning");
    // Starting third with status and 7 named: the table expects status's overhead to be 8, which
    // is the 1 given to its Finish plus this 7.
    j->MarkRunning("third", epoch, "status", 7);
    j->Finish("status", epoch, "failed", {{"error", "x"}}, 5, 1);
    // An in-doubt end with a null result and no timings.
    j->Finish("third", epoch, "in_doubt", json(), 0, 0);

    struct TRow {
        std::string Id, State;
        json Result;
        std::int64_t Driver, Overhead;
    };
    for (const TRow& row : std::vector<TRow>{{"doc", "done", {{"ok", true}}, 100, 10},
                                             {"status", "failed", {{"error", "x"}}, 5, 8},
                                             {"third", "in_doubt", json(), 0, 0},
                                             {"other", "queued", json(), 0, 0}}) {
        const TJob job = *j->Get(row.Id);
        EXPECT_EQ(job.State, row.State) << row.Id;
        EXPECT_EQ(job.Result, row.Result) << row.Id;
        EXPECT_EQ(job.DriverMicros, row.Driver) << row.Id;
        EXPECT_EQ(job.OverheadMicros, row.Overhead) << row.Id;
        // Finished is filled exactly when IsEnded holds for the state; Started is empty only for a
        // job that never left the queue.
        EXPECT_EQ(job.Finished.empty(), !IsEnded(row.State)) << row.Id;
        EXPECT_EQ(job.Started.empty(), row.State == "queued") << row.Id;
    }
    EXPECT_EQ(j->InDoubt("k").at(0).Id, "third");
    // List takes register, state and limit, and an empty string matches any value. Trace: k holds
    // doc, status and third, so the list has 3 entries; only other is queued; a limit of 2 caps
    // the list.
    EXPECT_EQ(j->List("k", "", 10).size(), 3u);
    EXPECT_EQ(j->List("k", "", 10).at(0).Id, "third");  // newest first
    EXPECT_EQ(j->List("", "queued", 10).size(), 1u);
    EXPECT_EQ(j->List("", "", 2).size(), 2u);
    // Only doc counts: status ended failed and third in doubt.
    EXPECT_EQ(j->CountByRegister("done"), (std::map<std::string, int>{{"k", 1}}));
    // Nothing is running at this point, so recovery has no job to settle.
    EXPECT_EQ(j->RecoverAtStart(30), 0);
    EXPECT_EQ(j->Get("doc")->Params, (json{{"n", 1}}));  // within the retention time

    // The delivery fell due with the job's end; a failed attempt puts it off.
    EXPECT_EQ(j->CallbacksPending(), 1);
    // The caller fills Attempts and WaitedMs before recording, and the journal keeps what it is
    // given. Trace: 1 + 1000 reads back as 1001.
    auto due = j->DueCallbacks(later, 10);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].JobId + " " + due[0].Url, "doc http://127.0.0.1:1/a");
    due[0].Attempts = 1, due[0].WaitedMs = 1000;
    // A pending outcome with a new due time of later+5000 takes the delivery out of the batch due
    // at later.
    j->RecordCallback(due[0], "pending", later + 5000, "refused");
    EXPECT_EQ(*j->NextCallbackDue(), later + 5000);
    EXPECT_TRUE(j->DueCallbacks(later, 10).empty());
    due = j->DueCallbacks(later + 5000, 10);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Attempts + due[0].WaitedMs, 1001);
    // Delivered with no next due time leaves no delivery pending.
    j->RecordCallback(due[0], "delivered", 0, "");
    EXPECT_EQ(j->CallbacksPending(), 0);
    EXPECT_EQ(j->Get("doc")->Callback.value("state", ""), "delivered");
}

// Test names end in the engine's name, for example /sqlite and /postgres.
INSTANTIATE_TEST_SUITE_P(Both, FrdJournalEngines, ::testing::Values("sqlite", "postgres"),
                         [](const auto& AInfo) { return AInfo.param; });

// ---- the shared journal only ----

TEST(FrdPgJournal, LeasesTakenOverFenceTheFormerOwner) {
    const std::string uri = Server().NewDatabase();
    // Two nodes on one database with a 2 s lease time, so b can take k once a stops renewing.
    TPostgresJournal a(uri, "a", 2s), b(uri, "b", 2s);
    // On a fresh database the first epoch granted is 1.
    const std::int64_t first = a.Lease("k", 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(b.Lease("k", 0), 0);
    // b passing a's epoch is still refused, because the lease belongs to node a.
    EXPECT_EQ(b.Lease("k", first), 0);  // an epoch alone is not the lease
    // The holder renews with its own epoch and gets the same epoch back.
    EXPECT_EQ(a.Lease("k", first), first);
    TJob out;
    for (const char* id : {"run", "wait"}) ASSERT_EQ(a.Submit(Job(id, "k"), 10, out), S::Created);
    a.MarkRunning("wait", first);  // a mark whose answer was lost: back to the queue
    // Requeue returns the running job to the queue; the second call finds it already queued and
    // returns false.
    EXPECT_TRUE(a.Requeue("wait", first));
    EXPECT_FALSE(a.Requeue("wait", first));
    a.MarkRunning("run", first);
    // The intent is stored on the running job; after the takeover below it is still there.
    a.RecordIntent("run", first, "intent 1");

    std::int64_t second = 0;
    // a no longer renews, so b polls until the 2 s lease lapses, well inside Eventually's 15 s.
    ASSERT_TRUE(Eventually([&] { return (second = b.Lease("k", 0)) != 0; }));
    EXPECT_GT(second, first);
    const TJob taken = *b.Get("run");  // in doubt in the very commit that took the lease
    EXPECT_EQ(taken.State + " " + taken.Intent + " " + std::to_string(taken.Epoch), "in_doubt intent 1 1");
    // Renewing with the old epoch now fails for a.
    EXPECT_EQ(a.Lease("k", first), 0);

    // Every change a attempts with its old epoch must throw EStaleEpoch. The last entry shows that
    // b's epoch does not help node a either.
    const TCalls stale{
        {"MarkRunning", [&] { a.MarkRunning("wait", first); }},
        {"Finish", [&] { a.Finish("run", first, "done", json::object(), 1, 1); }},
        {"FinishAndStartNext", [&] { a.FinishAndStartNext("run", first, "done", json::object(), 1, 1, "k"); }},
        {"RecordIntent", [&] { a.RecordIntent("run", first, "intent 2"); }},
        {"Requeue", [&] { a.Requeue("run", first); }},
        {"the new epoch, another node's", [&] { a.MarkRunning("wait", second); }},
    };
    for (const auto& [name, call] : stale) EXPECT_THROW(call(), EStaleEpoch) << name;
    // None of the refused calls changed anything: run keeps intent 1 and stays in doubt, and wait
    // stays queued.
    EXPECT_EQ(a.Get("run")->Intent + a.Get("run")->State + a.Get("wait")->State, "intent 1in_doubtqueued");
    // Zero driver time shows that the refused Finish, given 1 µs, wrote nothing.
    EXPECT_EQ(a.Get("run")->DriverMicros, 0);
    b.Finish("run", second, "done", json::object(), 0, 0);  // the new owner settles it
    EXPECT_EQ(b.Get("run")->State, "done");

    // a reads the shared table and sees b's lease, marked live.
    const auto leases = a.Leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_TRUE(leases[0].Node == "b" && leases[0].Epoch == second && leases[0].Live);
    a.Heartbeat();
    b.Heartbeat();
    const auto nodes = a.Nodes();
    // Both nodes show up after a heartbeat. The test expects a first, with no registers, and b
    // second, holding k.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_TRUE(nodes[0].Up && nodes[1].Up && nodes[0].Registers.empty());
    EXPECT_EQ(nodes[1].Registers, std::vector<std::string>{"k"});
    b.ReleaseLease("k", second);  // given up: free at once
    // A released lease is free without waiting out the lease time, and the next grant is one epoch
    // higher.
    EXPECT_EQ(a.Lease("k", 0), second + 1);
    a.PutRegisterStatus("k", {{"online", true}});
    // A status written by one node is read back by the other.
    EXPECT_EQ(b.RegisterStatuses(), (std::map<std::string, json>{{"k", {{"online", true}}}}));
}

// A takeover committed while a change waits for the lease row: the change sees the new epoch.
TEST(FrdPgJournal, AChangeWaitingBehindATakeoverIsRefused) {
    const std::string uri = Server().NewDatabase();
    TPostgresJournal a(uri, "a", 10s);
    const std::int64_t epoch = a.Lease("k", 0);
    TJob out;
    ASSERT_EQ(a.Submit(Job("x", "k"), 10, out), S::Created);
    a.MarkRunning("x", epoch);
    PGconn* other = PQconnectdb(uri.c_str());
    // A second connection opens a transaction and locks k's lease row, so a's Finish below has to
    // wait for it.
    Sql(uri, "BEGIN", other);
    Sql(uri, "SELECT epoch FROM leases WHERE register = 'k' FOR UPDATE", other);
    // Atomic because it is written on the finishing thread and read here after join.
    std::atomic<bool> refused{false};
    std::thread finishing([&] {
        try {
            a.Finish("x", epoch, "done", json::object(), 1, 1);
        } catch (const EStaleEpoch&) {
            refused = true;
        }
    });
    // Waits until exactly one backend named frd is blocked on a lock, which the test takes to be
    // a's Finish.
    EXPECT_TRUE(Eventually([&] {
        return Sql(uri, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND application_name = 'frd'",
                   other) == "1";
    }));
    // The takeover bumps the epoch within the locking transaction; COMMIT then releases the row,
    // and the waiting Finish finds an epoch newer than its own.
    Sql(uri, "UPDATE leases SET node = 'b', epoch = epoch + 1 WHERE register = 'k'", other);
    Sql(uri, "COMMIT", other);
    finishing.join();
    PQfinish(other);
    EXPECT_TRUE(refused);
    // The refused Finish left the job running.
    EXPECT_EQ(a.Get("x")->State, "running");
}

TEST(FrdPgJournal, NoticesReachTheOtherNode) {
    const std::string uri = Server().NewDatabase();
    TPostgresJournal a(uri, "a", 10s), b(uri, "b", 10s);
    std::mutex lock;
    std::set<std::pair<std::string, std::string>> seen;
    // The handler may be called from a thread of b's, so seen is guarded by the mutex.
    b.SetNoticeHandler([&](const std::string& AChannel, const std::string& APayload) {
        std::lock_guard<std::mutex> g(lock);
        seen.emplace(AChannel, APayload);
    });
    auto saw = [&](const std::string& AChannel, const std::string& APayload) {
        return Eventually([&] {
            std::lock_guard<std::mutex> g(lock);
            return seen.count({AChannel, APayload}) > 0;
        });
    };
    TJob out;
    // b's own notice tells that it listens; what follows is a's.
    ASSERT_TRUE(Eventually([&] {
        // Each round submits a fresh id on register mine until b sees its own queued notice, which
        // proves b is listening before a sends anything. The limit of 1000 leaves room for
        // repeated rounds.
        b.Submit(Job(fmt::format("own{}", NowMs()), "mine"), 1000, out);
        std::lock_guard<std::mutex> g(lock);
        return seen.count({"queued", "mine"}) > 0;
    }));
    const std::int64_t epoch = a.Lease("k", 0);
    ASSERT_EQ(a.Submit(Job("x", "k", "GetDataKKT", {}, "pool"), 10, out), S::Created);
    // A queued notice carries the register as payload.
    EXPECT_TRUE(saw("queued", "k"));
    ASSERT_TRUE(a.MoveQueued("x", "k", "k2"));
    // A move sends a queued notice for the target register.
    EXPECT_TRUE(saw("queued", "k2"));
    // Moved back to k, where a holds the lease, so a can run the job.
    ASSERT_TRUE(a.MoveQueued("x", "k2", "k"));
    a.MarkRunning("x", epoch);
    a.Finish("x", epoch, "done", json::object(), 0, 0);
    // An ended notice carries the job id as payload.
    EXPECT_TRUE(saw("ended", "x"));
}

TEST(FrdPgJournal, TwoNodesNeverHandOutTheSameDelivery) {
    const std::string uri = Server().NewDatabase();
    TPostgresJournal a(uri, "a", 10s), b(uri, "b", 10s);
    const std::int64_t epoch = a.Lease("k", 0);
    constexpr std::size_t kJobs = 40;
    TJob out;
    // Each job ends done with a callback URL, so all 40 deliveries are due.
    for (std::size_t i = 0; i < kJobs; ++i) {
        const std::string id = fmt::format("j{}", i);
        ASSERT_EQ(a.Submit(Job(id, "k", "GetDataKKT", {}, "", "http://127.0.0.1:1/"), 100, out), S::Created);
        a.MarkRunning(id, epoch);
        a.Finish(id, epoch, "done", json::object(), 0, 0);
    }
    std::vector<std::string> got[2];
    // Claims batches of at most 3 deliveries due within the next second until a batch comes back
    // empty; nothing is recorded, so claimed deliveries stay claimed.
    auto drain = [](TJournal& AJournal, std::vector<std::string>& AGot) {
        for (auto due = AJournal.DueCallbacks(NowMs() + 1000, 3); !due.empty(); due = AJournal.DueCallbacks(NowMs() + 1000, 3))
            for (const auto& d : due) AGot.push_back(d.JobId);
    };
    // Both nodes drain at the same time.
    std::thread other([&] { drain(b, got[1]); });
    drain(a, got[0]);
    other.join();
    std::set<std::string> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // The union has all 40 ids, so no delivery was skipped; the total of 40 means no delivery was
    // handed to both nodes or twice.
    EXPECT_EQ(all.size(), kJobs);
    EXPECT_EQ(got[0].size() + got[1].size(), kJobs);
    // Claimed for a minute: handed out again only after that.
    EXPECT_TRUE(a.DueCallbacks(NowMs() + 1000, 100).empty());
    EXPECT_EQ(b.DueCallbacks(NowMs() + 61000, 100).size(), kJobs);
}

// A server of its own, so stopping it leaves the shared one running for the other tests.
TEST(FrdPgJournal, ADatabaseGoneFailsCallsAtOnceAndComesBack) {
    TPgServer server;
    TPostgresJournal j(server.Uri(), "a", 4s);
    const std::int64_t epoch = j.Lease("k", 0);
    TJob out;
    ASSERT_EQ(j.Submit(Job("before", "k"), 10, out), S::Created);
    // From here every call below must fail with EJournalUnavailable, and do so in under 5 s.
    server.Stop();
    const TCalls calls{
        {"Get", [&] { j.Get("before"); }},
        {"Submit", [&] { j.Submit(Job("during", "k"), 10, out); }},
        {"Lease", [&] { j.Lease("k", epoch); }},
        {"MarkRunning", [&] { j.MarkRunning("before", epoch); }},
        {"DueCallbacks", [&] { j.DueCallbacks(NowMs(), 10); }},
    };
    for (const auto& [name, call] : calls) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(call(), EJournalUnavailable) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << name;
    }
    EXPECT_FALSE(j.Healthy());
    server.Start();
    EXPECT_TRUE(Eventually([&] { return j.Healthy(); }));
    // After the restart the old epoch is still accepted.
    EXPECT_EQ(j.Lease("k", epoch), epoch);
    // The job from before the outage is intact, and the one submitted during it was never stored.
    EXPECT_EQ(j.Get("before")->State, "queued");
    EXPECT_FALSE(j.Get("during"));
    j.MarkRunning("before", epoch);
    EXPECT_EQ(j.Submit(Job("after", "k"), 10, out), S::Created);
}

TEST(FrdPgJournal, TheSchemaIsMadeOnceAndANewerOneRefused) {
    const std::string uri = Server().NewDatabase();
    TJob out;
    {
        // Nodes starting together: one makes the schema, the other waits for it and finds it made.
        std::unique_ptr<TPostgresJournal> other;
        // b opens on another thread while a opens here, so both start against a database that has
        // no schema yet.
        std::thread starting([&] { other = std::make_unique<TPostgresJournal>(uri, "b", 10s); });
        TPostgresJournal first(uri, "a", 10s);
        starting.join();
        ASSERT_TRUE(other);
        ASSERT_EQ(first.Submit(Job("kept", "k"), 10, out), S::Created);
        // b reads a job that a wrote, so both opened the same schema.
        EXPECT_EQ(other->Get("kept")->State, "queued");
    }
    EXPECT_EQ(Sql(uri, "SELECT version FROM frd_schema"), "1");
    // A third open finds the schema already made and keeps the job.
    EXPECT_EQ(TPostgresJournal(uri, "c", 10s).Get("kept")->State, "queued");  // opened again: nothing redone
    Sql(uri, "UPDATE frd_schema SET version = 99");
    try {
        // With the stored version raised to 99 the constructor must throw EJournalError mentioning
        // a newer frd; reaching the next line fails the test.
        TPostgresJournal newer(uri, "c", 10s);
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const EJournalError& e) {
        EXPECT_NE(std::string(e.what()).find("newer frd"), std::string::npos) << e.what();
    }
    // The refused open left the schema table with its one row.
    EXPECT_EQ(Sql(uri, "SELECT count(*) FROM frd_schema"), "1");
}

}  // namespace
}  // namespace frd::test
