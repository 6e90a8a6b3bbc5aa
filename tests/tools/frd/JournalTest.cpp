// The journal on its own: submits, the order jobs are taken in, what a restart finds, faults of
// the journal's file (locked, full, deleted, replaced, in use), its modes, and ids kept across
// clock changes and from an older schema.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "FrdKit.h"
#include "journal/sqlite/SqliteJournal.h"
#include "platform/TempDir.h"

namespace frd::test {
namespace {

TJob Job(const std::string& AId, const std::string& ARegister, const std::string& AOperation, json AParams = json::object()) {
    TJob j;
    j.Id = AId;
    j.Register = ARegister;
    j.Operation = AOperation;
    j.Params = std::move(AParams);
    return j;
}

TEST(FrdJournal, SubmitsRunsAndRecovers) {
    fr::test::TTempDir dir;
    const std::string path = dir.Path() + "sub/journal.sqlite3";
    {
        TSqliteJournal j(path);
        using S = TJournal::TSubmit;
        struct TRow {
            TJob Job;
            S Expected;
        };
        const std::vector<TRow> rows{
            {Job("a", "k", "ProcessCheck", {{"CheckPackage", "x"}}), S::Created},
            {Job("a", "k", "ProcessCheck", {{"CheckPackage", "x"}}), S::Existing},
            {Job("a", "k", "ProcessCheck", {{"CheckPackage", "y"}}), S::Conflict},
            {Job("a", "k2", "ProcessCheck", {{"CheckPackage", "x"}}), S::Conflict},
            {Job("b", "k", "GetDataKKT"), S::Created},
            {Job("c", "k", "PrintTextDocument"), S::Created},
            {Job("d", "k", "GetCurrentStatus"), S::QueueFull},
            {Job("d", "k2", "GetCurrentStatus"), S::Created},
        };
        for (const TRow& row : rows) {
            TJob out;
            EXPECT_EQ(j.Submit(row.Job, 3, out), row.Expected) << row.Job.Id << " " << row.Job.Register;
            EXPECT_EQ(out.Id, row.Job.Id);
        }
        EXPECT_EQ(j.NextQueued("k", true)->Id, "a");
        j.MarkRunning("a", 1);
        EXPECT_THROW(j.MarkRunning("a", 1), EJournalError);
        EXPECT_EQ(j.Get("a")->State, "running");
        EXPECT_EQ(j.CountByRegister("queued"), (std::map<std::string, int>{{"k", 2}, {"k2", 1}}));
    }
    // Killed while "a" ran: a restart finds it in doubt, and only jobs that make no document may
    // run before it is settled.
    TSqliteJournal j(path);
    EXPECT_EQ(j.RecoverAtStart(30), 1);
    EXPECT_EQ(j.Get("a")->State, "in_doubt");
    EXPECT_TRUE(JobJson(*j.Get("a"))["result"].is_null());
    EXPECT_EQ(j.InDoubt("k").size(), 1u);
    EXPECT_EQ(j.NextQueued("k", false)->Id, "b");
    j.MarkRunning("b", 1);
    j.Finish("b", 1, "done", {{"success", true}}, 5, 7);
    EXPECT_FALSE(j.NextQueued("k", false).has_value());
    EXPECT_EQ(j.NextQueued("k", true)->Id, "c");
    const TJob b = *j.Get("b");
    EXPECT_EQ(JobJson(b)["result"], (json{{"success", true}}));
    EXPECT_EQ(b.DriverMicros, 5);
    EXPECT_EQ(b.OverheadMicros, 7);
    EXPECT_FALSE(JobJson(b)["finished"].is_null());
    const auto newest = j.List("", "", 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].Id, "d");
    EXPECT_EQ(j.List("k", "done", 50).size(), 1u);
}

// A connection of its own, as another process would hold one.
struct TOther {
    sqlite3* Db = nullptr;
    explicit TOther(const std::string& APath) { sqlite3_open(APath.c_str(), &Db); }
    ~TOther() { sqlite3_close(Db); }
    int Exec(const std::string& ASql) { return sqlite3_exec(Db, ASql.c_str(), nullptr, nullptr, nullptr); }
};

int Mode(const std::string& APath) {
    struct stat st {};
    return ::stat(APath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(FrdJournal, FaultsOfTheFileFailAtOnceAndShowInHealth) {
    struct TRow {
        const char* Name;
        // Does it to the journal's path while it is open; returns what undoes it (or nothing).
        std::function<std::function<void()>(const std::string&)> Fault;
    };
    std::unique_ptr<TOther> holder;
    const std::vector<TRow> rows{
        {"locked by another connection",
         [&](const std::string& APath) -> std::function<void()> {
             holder = std::make_unique<TOther>(APath);
             EXPECT_EQ(holder->Exec("BEGIN IMMEDIATE"), SQLITE_OK);
             return [&] { holder.reset(); };
         }},
        // The files may grow a few pages more: as a full disk does to the WAL's appends.
        {"full",
         FillTheDisk},
        {"deleted",
         [](const std::string& APath) -> std::function<void()> {
             ::unlink(APath.c_str());
             return {};
         }},
        {"replaced",
         [](const std::string& APath) -> std::function<void()> {
             WriteFile(APath + ".new", "");
             ::rename((APath + ".new").c_str(), APath.c_str());
             return {};
         }},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        fr::test::TTempDir dir;
        const std::string path = dir.Path() + "journal.sqlite3";
        TSqliteJournal j(path);
        TJob out;
        ASSERT_EQ(j.Submit(Job("before", "k", "GetDataKKT"), 100, out), TJournal::TSubmit::Created);
        EXPECT_TRUE(j.Healthy());
        const auto undo = row.Fault(path);
        // Seen before any call fails.
        if (std::string(row.Name) != "full") {
            EXPECT_TRUE(Eventually([&] { return !j.Healthy(); }));
        }
        const auto t0 = std::chrono::steady_clock::now();
        // A full journal takes jobs until its last page.
        bool failed = false;
        for (int i = 0; i < 400 && !failed; ++i) {
            try {
                j.Submit(Job(fmt::format("j{}", i), "k", "PrintTextDocument", {{"DocumentPackage", std::string(2000, 'x')}}),
                         1000, out);
            } catch (const EJournalUnavailable&) {
                failed = true;
            }
        }
        EXPECT_TRUE(failed);
        // No wait for the lock's holder (it was ten seconds).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_THROW(j.Finish("before", 1, "done", json::object(), 0, 0), EJournalUnavailable);
        EXPECT_FALSE(j.Healthy());
        // What was committed stays readable.
        EXPECT_EQ(j.Get("before")->State, "queued");
        if (!undo) continue;
        undo();
        EXPECT_TRUE(Eventually([&] { return j.Healthy(); }));
        j.MarkRunning("before", 1);
        EXPECT_EQ(j.Get("before")->State, "running");
    }
}

TEST(FrdJournal, OneProcessPerJournalAndItsFilesAreTheOwnersAlone) {
    fr::test::TTempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string path = dir.Path() + "journal.sqlite3";
    {
        // A journal made by an earlier version with the default mode.
        TOther old(path);
        old.Exec("CREATE TABLE t (x)");
    }
    ::chmod(path.c_str(), 0644);
    auto j = std::make_unique<TSqliteJournal>(path);
    TJob out;
    j->Submit(Job("a", "k", "GetDataKKT"), 10, out);
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) EXPECT_EQ(Mode(path + suffix), 0600) << suffix;
    EXPECT_EQ(Mode(dir.Path()), 0700);
    EXPECT_THROW(TSqliteJournal second(path), EJournalInUse);
    j.reset();
    EXPECT_NO_THROW(TSqliteJournal again(path));
    // Deleted between two runs: not made anew with every id forgotten.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    EXPECT_THROW(TSqliteJournal gone(path), EJournalError);
    std::filesystem::remove(path + ".lock");
    EXPECT_NO_THROW(TSqliteJournal fresh(path));
}

TEST(FrdJournal, IdsOutliveClockChangesAndAnOlderSchema) {
    fr::test::TTempDir dir;
    const std::string path = dir.Path() + "journal.sqlite3";
    {
        // Version 1's schema with two ended jobs: one made under a clock years behind, one years ahead.
        TOther v1(path);
        ASSERT_EQ(v1.Exec("PRAGMA journal_mode=WAL; CREATE TABLE jobs (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "id TEXT NOT NULL UNIQUE, register TEXT NOT NULL, operation TEXT NOT NULL, params TEXT NOT NULL, "
                          "state TEXT NOT NULL CHECK (state IN ('queued','running','done','failed','in_doubt')), "
                          "created TEXT NOT NULL, started TEXT, finished TEXT, result TEXT, "
                          "driver_us INTEGER NOT NULL DEFAULT 0, overhead_us INTEGER NOT NULL DEFAULT 0); "
                          "PRAGMA user_version = 1;"),
                  SQLITE_OK);
        const std::string params = json{{"CheckPackage", "x"}}.dump();
        for (const char* row : {"('past', '2020-01-01T00:00:00.000Z')", "('ahead', '2090-01-01T00:00:00.000Z')"}) {
            const std::string sql = fmt::format(
                "INSERT INTO jobs (id, register, operation, params, state, created, finished, result) "
                "SELECT column1, 'k', 'ProcessCheck', '{}', 'done', column2, column2, '{{\"success\":true}}' FROM (VALUES {})",
                params, row);
            ASSERT_EQ(v1.Exec(sql), SQLITE_OK) << sqlite3_errmsg(v1.Db);
        }
    }
    struct TRow {
        const char* Id;
        json Params;
        TJournal::TSubmit Expected;
    };
    const std::vector<TRow> rows{
        {"past", {{"CheckPackage", "x"}}, TJournal::TSubmit::Existing},
        {"past", {{"CheckPackage", "y"}}, TJournal::TSubmit::Conflict},
        {"ahead", {{"CheckPackage", "x"}}, TJournal::TSubmit::Existing},
        {"ahead", {{"CheckPackage", "y"}}, TJournal::TSubmit::Conflict},
    };
    // Restarts under the right clock: the job made under the clock behind is past its retention
    // and loses its params, never its id.
    for (int restart = 0; restart < 2; ++restart) {
        TSqliteJournal j(path);
        j.RecoverAtStart(7);
        EXPECT_TRUE(j.Get("past")->Params.is_null());
        EXPECT_EQ(j.Get("ahead")->Params, (json{{"CheckPackage", "x"}}));
        for (const TRow& row : rows) {
            TJob out;
            EXPECT_EQ(j.Submit(Job(row.Id, "k", "ProcessCheck", row.Params), 10, out), row.Expected) << row.Id << row.Params;
            EXPECT_EQ(out.State, "done");
            EXPECT_EQ(JobJson(out)["result"], (json{{"success", true}}));
        }
    }
}

}  // namespace
}  // namespace frd::test
