// The journal's job semantics on both engines, and what only the shared one has: leases taken over
// with a greater epoch, fencing of a former owner, notices between nodes, deliveries claimed by
// one node at a time, a database that goes away and comes back, and its schema.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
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

TJob Job(const std::string& AId, const std::string& ARegister, const std::string& AOperation, json AParams = json::object(),
         const std::string& APool = {}, const std::string& ACallback = {}) {
    TJob j;
    j.Id = AId;
    j.Register = ARegister;
    j.Operation = AOperation;
    j.Params = std::move(AParams);
    j.Pool = APool;
    j.CallbackUrl = ACallback;
    return j;
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls ACheck until it holds or ALimit has passed.
template <class F>
bool Eventually(F&& ACheck, std::chrono::milliseconds ALimit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + ALimit;
    while (!ACheck()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One server for the suites; each journal on a database of its own.
TPgServer& Server() {
    static TPgServer server;
    return server;
}

class FrdJournalEngines : public ::testing::TestWithParam<std::string> {
protected:
    std::unique_ptr<TJournal> Open() {
        if (GetParam() == "sqlite") return std::make_unique<TSqliteJournal>(FDir.Path() + "journal.sqlite3");
        return std::make_unique<TPostgresJournal>(Server().NewDatabase(), "a", 10s);
    }
    fr::test::TTempDir FDir;
};

TEST_P(FrdJournalEngines, SubmitsAreIdempotentAndBounded) {
    auto j = Open();
    struct TRow {
        TJob Job;
        S Expected;
    };
    const std::vector<TRow> rows{
        {Job("a", "k", "ProcessCheck", {{"CheckPackage", "x"}}), S::Created},
        {Job("a", "k", "ProcessCheck", {{"CheckPackage", "x"}}), S::Existing},
        {Job("a", "k", "ProcessCheck", {{"CheckPackage", "y"}}), S::Conflict},
        {Job("a", "k2", "ProcessCheck", {{"CheckPackage", "x"}}), S::Conflict},
        {Job("a", "k", "ProcessCheck", {{"CheckPackage", "x"}}, "", "http://127.0.0.1:1/cb"), S::Conflict},
        {Job("p", "k", "GetDataKKT", {}, "pool1"), S::Created},
        // A pool's job is the same job on any register of the pool.
        {Job("p", "k2", "GetDataKKT", {}, "pool1"), S::Existing},
        {Job("p", "k2", "GetDataKKT", {}, "pool2"), S::Conflict},
        {Job("c", "k", "PrintTextDocument", {}, "", "http://127.0.0.1:1/cb"), S::Created},
        {Job("d", "k", "GetCurrentStatus"), S::QueueFull},
        {Job("d", "k2", "GetCurrentStatus"), S::Created},
    };
    for (const TRow& row : rows) {
        TJob out;
        EXPECT_EQ(j->Submit(row.Job, 3, out), row.Expected) << row.Job.Id << " " << row.Job.Register;
        EXPECT_EQ(out.Id, row.Job.Id);
    }
    const TJob c = *j->Get("c");
    EXPECT_EQ(c.State, "queued");
    EXPECT_EQ(c.Callback, (json{{"url", "http://127.0.0.1:1/cb"}, {"state", "pending"}, {"attempts", 0}}));
    EXPECT_EQ(j->Get("p")->Pool, "pool1");
    EXPECT_FALSE(j->Get("zz"));
    EXPECT_EQ(j->CountByRegister("queued"), (std::map<std::string, int>{{"k", 3}, {"k2", 1}}));
    EXPECT_EQ(j->QueuedPoolJobs("k").size(), 1u);
    EXPECT_TRUE(j->MoveQueued("p", "k", "k2"));
    EXPECT_FALSE(j->MoveQueued("p", "k", "k2"));
    EXPECT_EQ(j->QueuedPoolJobs("k2").at(0).Id, "p");
}

TEST_P(FrdJournalEngines, JobsRunInOrderAndEnd) {
    auto j = Open();
    const std::int64_t epoch = j->Lease("k", 0);
    ASSERT_GT(epoch, 0);
    TJob out;
    for (const TJob& job : {Job("doc", "k", "ProcessCheck", {{"n", 1}}), Job("status", "k", "GetCurrentStatus"),
                            Job("third", "k", "GetDataKKT"), Job("other", "k2", "GetDataKKT")})
        ASSERT_EQ(j->Submit(job, 10, out), S::Created);
    // With a document in doubt only what makes none may run.
    EXPECT_EQ(j->NextQueued("k", true)->Id, "doc");
    EXPECT_EQ(j->NextQueued("k", false)->Id, "status");
    EXPECT_FALSE(j->NextQueued("k3", true));

    j->MarkRunning("doc", epoch);
    EXPECT_THROW(j->MarkRunning("doc", epoch), EJournalError);
    const json result{{"ok", true}};
    const auto next = j->FinishAndStartNext("doc", epoch, "done", result, 100, 10, "k", "", 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Id, "status");
    EXPECT_EQ(next->State, "running");
    j->MarkRunning("third", epoch, "status", 7);
    j->Finish("status", epoch, "failed", json{{"error", "x"}}, 5, 1);
    j->Finish("third", epoch, "in_doubt", json(), 0, 0);

    struct TRow {
        std::string Id, State;
        json Result;
        std::int64_t Driver, Overhead;
        bool Finished;
    };
    for (const TRow& row : std::vector<TRow>{{"doc", "done", result, 100, 10, true},
                                             {"status", "failed", {{"error", "x"}}, 5, 8, true},
                                             {"third", "in_doubt", json(), 0, 0, false},
                                             {"other", "queued", json(), 0, 0, false}}) {
        const TJob job = *j->Get(row.Id);
        EXPECT_EQ(job.State, row.State) << row.Id;
        EXPECT_EQ(job.Result, row.Result) << row.Id;
        EXPECT_EQ(job.DriverMicros, row.Driver) << row.Id;
        EXPECT_EQ(job.OverheadMicros, row.Overhead) << row.Id;
        EXPECT_EQ(!job.Finished.empty(), row.Finished) << row.Id;
        EXPECT_EQ(job.Started.empty(), row.State == "queued") << row.Id;
    }
    EXPECT_EQ(j->InDoubt("k").at(0).Id, "third");
    const auto listed = j->List("k", "", 10);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].Id, "third");  // newest first
    EXPECT_EQ(j->List("", "queued", 10).size(), 1u);
    EXPECT_EQ(j->List("", "", 2).size(), 2u);
    EXPECT_EQ(j->CountByRegister("done"), (std::map<std::string, int>{{"k", 1}}));
    EXPECT_EQ(j->RecoverAtStart(30), 0);
    EXPECT_EQ(j->Get("doc")->Params, (json{{"n", 1}}));  // within the retention time
}

TEST_P(FrdJournalEngines, CallbacksFallDueWhenTheJobEnds) {
    auto j = Open();
    const std::int64_t epoch = j->Lease("k", 0);
    TJob out;
    ASSERT_EQ(j->Submit(Job("a", "k", "GetDataKKT", {}, "", "http://127.0.0.1:1/a"), 10, out), S::Created);
    ASSERT_EQ(j->Submit(Job("b", "k", "GetDataKKT"), 10, out), S::Created);
    const std::int64_t later = NowMs() + 3600000;
    EXPECT_TRUE(j->DueCallbacks(later, 10).empty());
    EXPECT_FALSE(j->NextCallbackDue());
    EXPECT_EQ(j->CallbacksPending(), 0);
    j->MarkRunning("a", epoch);
    j->FinishAndStartNext("a", epoch, "done", json::object(), 0, 0, "k");
    j->Finish("b", epoch, "done", json::object(), 0, 0);
    EXPECT_EQ(j->CallbacksPending(), 1);
    ASSERT_TRUE(j->NextCallbackDue());
    auto due = j->DueCallbacks(later, 10);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].JobId, "a");
    EXPECT_EQ(due[0].Url, "http://127.0.0.1:1/a");
    due[0].Attempts = 1;
    due[0].WaitedMs = 1000;
    j->RecordCallback(due[0], "pending", later + 5000, "refused");
    EXPECT_EQ(*j->NextCallbackDue(), later + 5000);
    EXPECT_TRUE(j->DueCallbacks(later, 10).empty());
    due = j->DueCallbacks(later + 5000, 10);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Attempts, 1);
    EXPECT_EQ(due[0].WaitedMs, 1000);
    j->RecordCallback(due[0], "delivered", 0, "");
    EXPECT_EQ(j->CallbacksPending(), 0);
    EXPECT_EQ(j->Get("a")->Callback.value("state", ""), "delivered");
}

INSTANTIATE_TEST_SUITE_P(Both, FrdJournalEngines, ::testing::Values("sqlite", "postgres"),
                         [](const auto& AInfo) { return AInfo.param; });

// ---- the shared journal only ----

TEST(FrdPgJournal, LeasesTakenOverFenceTheFormerOwner) {
    const std::string uri = Server().NewDatabase();
    TPostgresJournal a(uri, "a", 2s), b(uri, "b", 2s);
    const std::int64_t first = a.Lease("k", 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(b.Lease("k", 0), 0);
    EXPECT_EQ(b.Lease("k", first), 0);  // an epoch alone is not the lease
    EXPECT_EQ(a.Lease("k", first), first);
    TJob out;
    for (const char* id : {"run", "wait"}) ASSERT_EQ(a.Submit(Job(id, "k", "ProcessCheck", {{"n", id}}), 10, out), S::Created);
    a.MarkRunning("run", first);
    a.RecordIntent("run", first, "intent 1");

    std::int64_t second = 0;
    ASSERT_TRUE(Eventually([&] { return (second = b.Lease("k", 0)) != 0; }));
    EXPECT_GT(second, first);
    EXPECT_EQ(b.Get("run")->State, "in_doubt");  // in the very commit that took the lease
    EXPECT_EQ(b.Get("run")->Intent, "intent 1");
    EXPECT_EQ(b.Get("run")->Epoch, first);
    EXPECT_EQ(a.Lease("k", first), 0);

    const std::vector<std::pair<std::string, std::function<void()>>> stale{
        {"MarkRunning", [&] { a.MarkRunning("wait", first); }},
        {"Finish", [&] { a.Finish("run", first, "done", json::object(), 1, 1); }},
        {"FinishAndStartNext", [&] { a.FinishAndStartNext("run", first, "done", json::object(), 1, 1, "k"); }},
        {"RecordIntent", [&] { a.RecordIntent("run", first, "intent 2"); }},
        {"on the new epoch by another node", [&] { a.MarkRunning("wait", second); }},
    };
    for (const auto& [name, call] : stale) EXPECT_THROW(call(), EStaleEpoch) << name;
    const TJob run = *a.Get("run"), wait = *a.Get("wait");
    EXPECT_EQ(run.State, "in_doubt");
    EXPECT_EQ(run.Intent, "intent 1");
    EXPECT_EQ(run.DriverMicros, 0);
    EXPECT_EQ(wait.State, "queued");

    // The new owner settles it.
    b.Finish("run", second, "done", json::object(), 0, 0);
    EXPECT_EQ(b.Get("run")->State, "done");

    const auto leases = a.Leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].Node, "b");
    EXPECT_EQ(leases[0].Epoch, second);
    EXPECT_TRUE(leases[0].Live);
    a.Heartbeat();
    b.Heartbeat();
    const auto nodes = a.Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_TRUE(nodes[0].Up && nodes[1].Up);
    EXPECT_TRUE(nodes[0].Registers.empty());
    EXPECT_EQ(nodes[1].Registers, std::vector<std::string>{"k"});

    // Given up, it is free at once.
    b.ReleaseLease("k", second);
    EXPECT_EQ(a.Lease("k", 0), second + 1);
    a.PutRegisterStatus("k", {{"online", true}});
    EXPECT_EQ(b.RegisterStatuses(), (std::map<std::string, json>{{"k", {{"online", true}}}}));
}

// A takeover committed while a change waits for the lease row: the change sees the new epoch.
TEST(FrdPgJournal, AChangeWaitingBehindATakeoverIsRefused) {
    const std::string uri = Server().NewDatabase();
    TPostgresJournal a(uri, "a", 10s);
    const std::int64_t epoch = a.Lease("k", 0);
    TJob out;
    ASSERT_EQ(a.Submit(Job("x", "k", "GetDataKKT"), 10, out), S::Created);
    a.MarkRunning("x", epoch);
    PGconn* other = PQconnectdb(uri.c_str());
    auto sql = [&](const char* AQuery) {
        PGresult* r = PQexec(other, AQuery);
        const std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return value;
    };
    sql("BEGIN");
    sql("SELECT epoch FROM leases WHERE register = 'k' FOR UPDATE");
    std::atomic<int> refused{-1};
    std::thread finishing([&] {
        try {
            a.Finish("x", epoch, "done", json::object(), 1, 1);
            refused = 0;
        } catch (const EStaleEpoch&) {
            refused = 1;
        }
    });
    EXPECT_TRUE(Eventually([&] {
        return sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND application_name = 'frd'") == "1";
    }));
    sql("UPDATE leases SET node = 'b', epoch = epoch + 1 WHERE register = 'k'");
    sql("COMMIT");
    finishing.join();
    PQfinish(other);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(a.Get("x")->State, "running");
}

TEST(FrdPgJournal, NoticesReachTheOtherNode) {
    const std::string uri = Server().NewDatabase();
    TPostgresJournal a(uri, "a", 10s), b(uri, "b", 10s);
    std::mutex lock;
    std::condition_variable arrived;
    std::set<std::pair<std::string, std::string>> seen;
    b.SetNoticeHandler([&](const std::string& AChannel, const std::string& APayload) {
        std::lock_guard<std::mutex> g(lock);
        seen.emplace(AChannel, APayload);
        arrived.notify_all();
    });
    auto wait = [&](const std::pair<std::string, std::string>& ANotice) {
        std::unique_lock<std::mutex> l(lock);
        return arrived.wait_for(l, 15s, [&] { return seen.count(ANotice) > 0; });
    };
    TJob out;
    // b's own notice tells that it listens; what follows is a's.
    ASSERT_TRUE(Eventually([&] {
        b.Submit(Job(fmt::format("own{}", NowMs()), "mine", "GetDataKKT"), 1000, out);
        std::lock_guard<std::mutex> g(lock);
        return seen.count({"queued", "mine"}) > 0;
    }));
    const std::int64_t epoch = a.Lease("k", 0);
    ASSERT_EQ(a.Submit(Job("x", "k", "GetDataKKT", {}, "pool"), 10, out), S::Created);
    EXPECT_TRUE(wait({"queued", "k"}));
    ASSERT_TRUE(a.MoveQueued("x", "k", "k2"));
    EXPECT_TRUE(wait({"queued", "k2"}));
    ASSERT_TRUE(a.MoveQueued("x", "k2", "k"));
    a.MarkRunning("x", epoch);
    a.Finish("x", epoch, "done", json::object(), 0, 0);
    EXPECT_TRUE(wait({"ended", "x"}));
}

TEST(FrdPgJournal, TwoNodesNeverHandOutTheSameDelivery) {
    const std::string uri = Server().NewDatabase();
    TPostgresJournal a(uri, "a", 10s), b(uri, "b", 10s);
    const std::int64_t epoch = a.Lease("k", 0);
    constexpr int kJobs = 40;
    TJob out;
    for (int i = 0; i < kJobs; ++i) {
        const std::string id = fmt::format("j{}", i);
        ASSERT_EQ(a.Submit(Job(id, "k", "GetDataKKT", {}, "", "http://127.0.0.1:1/"), 100, out), S::Created);
        a.MarkRunning(id, epoch);
        a.Finish(id, epoch, "done", json::object(), 0, 0);
    }
    std::vector<std::string> got[2];
    auto drain = [&](TJournal& AJournal, std::vector<std::string>& AGot) {
        for (;;) {
            const auto due = AJournal.DueCallbacks(NowMs() + 1000, 3);
            if (due.empty()) return;
            for (const auto& d : due) AGot.push_back(d.JobId);
        }
    };
    std::thread other([&] { drain(b, got[1]); });
    drain(a, got[0]);
    other.join();
    std::set<std::string> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(got[0].size() + got[1].size(), static_cast<std::size_t>(kJobs));
    // Claimed for a minute: handed out again only after that.
    EXPECT_TRUE(a.DueCallbacks(NowMs() + 1000, 100).empty());
    EXPECT_EQ(b.DueCallbacks(NowMs() + 61000, 100).size(), static_cast<std::size_t>(kJobs));
}

TEST(FrdPgJournal, ADatabaseGoneFailsCallsAtOnceAndComesBack) {
    TPgServer server;
    TPostgresJournal j(server.Uri(), "a", 4s);
    const std::int64_t epoch = j.Lease("k", 0);
    TJob out;
    ASSERT_EQ(j.Submit(Job("before", "k", "GetDataKKT"), 10, out), S::Created);
    server.Stop();
    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"Get", [&] { j.Get("before"); }},
        {"Submit", [&] { j.Submit(Job("during", "k", "GetDataKKT"), 10, out); }},
        {"Lease", [&] { j.Lease("k", epoch); }},
        {"MarkRunning", [&] { j.MarkRunning("before", epoch); }},
        {"List", [&] { j.List("", "", 10); }},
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
    EXPECT_EQ(j.Lease("k", epoch), epoch);
    EXPECT_EQ(j.Get("before")->State, "queued");
    EXPECT_FALSE(j.Get("during"));
    j.MarkRunning("before", epoch);
    EXPECT_EQ(j.Submit(Job("after", "k", "GetDataKKT"), 10, out), S::Created);
}

TEST(FrdPgJournal, TheSchemaIsMadeOnceAndANewerOneRefused) {
    const std::string uri = Server().NewDatabase();
    auto sql = [&](const std::string& AQuery) {
        PGconn* db = PQconnectdb(uri.c_str());
        PGresult* r = PQexec(db, AQuery.c_str());
        const std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        PQfinish(db);
        return value;
    };
    TJob out;
    {
        // Nodes starting together: one makes the schema, the other waits for it and finds it made.
        std::unique_ptr<TPostgresJournal> other;
        std::thread starting([&] { other = std::make_unique<TPostgresJournal>(uri, "b", 10s); });
        TPostgresJournal first(uri, "a", 10s);
        starting.join();
        ASSERT_TRUE(other);
        ASSERT_EQ(first.Submit(Job("kept", "k", "GetDataKKT"), 10, out), S::Created);
        EXPECT_EQ(other->Get("kept")->State, "queued");
    }
    EXPECT_EQ(sql("SELECT version FROM frd_schema"), "1");
    struct TRow {
        std::string Version;
        bool Opens;
    };
    for (const TRow& row : std::vector<TRow>{{"1", true}, {"1", true}, {"99", false}}) {
        sql("UPDATE frd_schema SET version = " + row.Version);
        if (row.Opens) {
            TPostgresJournal again(uri, "b", 10s);
            EXPECT_EQ(again.Get("kept")->State, "queued");
        } else {
            try {
                TPostgresJournal newer(uri, "b", 10s);
                ADD_FAILURE() << "a newer schema was opened";
            } catch (const EJournalError& e) {
                EXPECT_NE(std::string(e.what()).find("newer frd"), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_EQ(sql("SELECT count(*) FROM frd_schema"), "1");
}

}  // namespace
}  // namespace frd::test
