// The service's life against simulated registers, in process: an outcome the journal did not take
// is kept until it does (also across a restart), a register removed from the config and added back,
// a register that stops answering while idle, the fiscal storage's health as the service shows it,
// and automatic shifts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "journal/sqlite/SqliteJournal.h"
#include "FrdKit.h"
#include "Service.h"
#include "Timings.h"
#include "platform/TempDir.h"

namespace frd::test {
namespace {

// The service on a journal of its own, for one set of registers at a time.
class FrdLifecycle : public ::testing::Test {
protected:
    // The shortened intervals are restored from FSaved in TearDown, because Timings() is shared by
    // every test in the process.
    void SetUp() override {
        FSaved = Timings();
        Timings().Probe = std::chrono::milliseconds(50);
        Timings().SettleRetry = std::chrono::milliseconds(50);
        Timings().StoreRetry = std::chrono::milliseconds(20);
        Timings().JournalProbe = std::chrono::milliseconds(20);
        // Equal first and last retry gives a fixed 50 ms retry interval.
        Timings().FirstRetry = Timings().LastRetry = std::chrono::milliseconds(50);
    }
    void TearDown() override {
        StopService();
        Timings() = FSaved;
    }
    std::string JournalPath() const { return Data.Path() + "journal.sqlite3"; }
    // May be called again after StopService. The journal path stays the same, so a restarted
    // service opens the journal the previous one left. No token is configured, and Call sends
    // none.
    void StartService(const json& ARegisters) {
        std::vector<std::string> faults;
        const TConfig config = ParseConfig(
            json{{"listen", "127.0.0.1:0"}, {"journal", JournalPath()}, {"registers", ARegisters}}.dump(), faults);
        ASSERT_TRUE(faults.empty()) << faults.front();
        Service = std::make_unique<TService>(config);
        Port = Service->Bind();
        Server = std::thread([this] { Service->Serve(); });
    }
    // Does nothing when no service runs, so TearDown also works after a test has stopped it
    // itself.
    void StopService() {
        if (!Service) return;
        Service->Stop();
        Server.join();
        Service.reset();
    }
    TReply Call(const std::string& AMethod, const std::string& APath, const std::string& ABody = {}) {
        httplib::Client c("127.0.0.1", Port);
        c.set_read_timeout(90, 0);
        return Send(c, AMethod, APath, {}, ABody);
    }
    // value() yields "" when the body has no state, as in an error reply.
    std::string RegisterState(const std::string& AId) { return Call("GET", "/v1/registers/" + AId).Body.value("state", ""); }

    fr::test::TTempAppData Data;
    TTimings FSaved;
    std::unique_ptr<TService> Service;
    std::thread Server;
    int Port = 0;
};

// Two runs: the journal is unlocked while the service keeps running, or the service is restarted
// while it is still locked. Each run ends by removing the journal and its lock file, so the next
// run starts a new journal.
TEST_F(FrdLifecycle, AnOutcomeTheJournalDidNotTakeIsKeptUntilItDoes) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "frd restarted while it held the outcome" : "the journal came back");
        TSimRegister reg;
        const json registers = {{"kassa", {{"settings", reg.Settings}}}};
        StartService(registers);
        const std::size_t before = reg.Documents();
        // The receipt's close waits at the register until the journal is locked.
        reg.Sim.AddFault(*fr::sim::TSimulator::ParseFault("delay:ff45=60000"));
        ASSERT_EQ(Call("POST", "/v1/registers/kassa/jobs", SaleJob("held-1").dump()).Status, 201);
        ASSERT_EQ(Call("POST", "/v1/registers/kassa/jobs", SaleJob("held-2", 500).dump()).Status, 201);
        // The fault list empties once the delay has been taken, so the receipt is under way at the
        // register before the journal is locked.
        ASSERT_TRUE(Eventually([&] { return reg.Sim.Faults().empty(); }));
        sqlite3* other = nullptr;
        sqlite3_open(JournalPath().c_str(), &other);
        // BEGIN IMMEDIATE takes the write lock on a separate connection, so the service cannot
        // store the outcome once the register answers.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        reg.Sim.EndDelay();
        // Busy with a non-null last_error shows the store was tried and failed while the register
        // was kept from further work.
        ASSERT_TRUE(Eventually([&] {
            const TReply r = Call("GET", "/v1/registers/kassa");
            return r.Body.value("state", "") == "busy" && !r.Body["last_error"].is_null();
        }));
        // The register printed the receipt and runs nothing else while its outcome is not stored.
        EXPECT_EQ(reg.Documents(), before + 1);
        EXPECT_EQ(Call("GET", "/v1/jobs/held-1").Body["state"], "running");
        EXPECT_EQ(Call("GET", "/v1/jobs/held-2").Body["state"], "queued");
        // With restart, the service is stopped while the lock is still held, so it stops without
        // having stored the outcome; the check below still expects done with the printed receipt's
        // number.
        if (restart) StopService();
        sqlite3_close(other);
        if (restart) StartService(registers);
        const TReply held = Call("GET", "/v1/jobs/held-1?wait=60");
        ASSERT_EQ(held.Body["state"], "done") << held.Text;
        // Documents()[before] is the receipt printed for held-1.
        EXPECT_EQ(held.Body["result"]["outputs"]["CheckNumber"], reg.Sim.Documents()[before].Number);
        EXPECT_EQ(Call("GET", "/v1/jobs/held-2?wait=60").Body["state"], "done");
        EXPECT_EQ(reg.Documents(), before + 2);
        StopService();
        for (const char* suffix : {"", ".lock"}) std::filesystem::remove(JournalPath() + suffix);
    }
}

// The journal is written directly, as a killed process would leave it. A service without kassa in
// its config leaves both jobs where recovery puts them; only when kassa is configured again are
// they settled.
TEST_F(FrdLifecycle, JobsOfARemovedRegisterStayAsTheyStandUntilItIsBack) {
    TSimRegister reg;
    {
        // As a killed frd left them: one receipt running (it never got to the register), one queued.
        TSqliteJournal journal(JournalPath());
        TJob job, out;
        job.Register = "kassa";
        job.Operation = "ProcessCheck";
        for (const char* id : {"left-1", "left-2"}) {
            job.Id = id;
            job.Params = SaleJob(id)["params"];
            ASSERT_EQ(journal.Submit(job, 10, out), TJournal::TSubmit::Created);
        }
        // Marked running without anything having been sent to the register.
        journal.MarkRunning("left-1", 1);
    }
    TSimRegister other;
    StartService({{"other", {{"settings", other.Settings}}}});
    ASSERT_TRUE(Eventually([&] { return RegisterState("other") == "idle"; }));
    EXPECT_EQ(Call("GET", "/v1/jobs/left-1").Body["state"], "in_doubt");
    EXPECT_EQ(Call("GET", "/v1/jobs/left-2").Body["state"], "queued");
    StopService();

    const std::size_t before = reg.Documents();
    // Only left-2 adds a document: left-1 ends failed rather than being run again.
    StartService({{"kassa", {{"settings", reg.Settings}}}});
    // Its intent was never written: the register's last document is not this job's.
    const TReply left = Call("GET", "/v1/jobs/left-1?wait=60");
    EXPECT_EQ(left.Body["state"], "failed") << left.Text;
    EXPECT_EQ(Call("GET", "/v1/jobs/left-2?wait=60").Body["state"], "done");
    EXPECT_EQ(reg.Documents(), before + 1);
}

TEST_F(FrdLifecycle, ARegisterThatStopsAnsweringGoesOffline) {
    TSimRegister reg;
    StartService({{"kassa", {{"settings", reg.Settings}}}});
    // The trailing space makes the search match the metric's value, 1 or 0, right after its
    // labels.
    const std::string up = "frd_register_up{register=\"kassa\"} ";
    ASSERT_TRUE(Eventually([&] { return RegisterState("kassa") == "idle"; }));
    EXPECT_NE(Call("GET", "/metrics").Text.find(up + "1"), std::string::npos);
    // With Probe at 50 ms the idle register is probed often, so losing it is noticed while no job
    // runs.
    reg.Sim.Stop();
    ASSERT_TRUE(Eventually([&] { return RegisterState("kassa") == "offline"; }, std::chrono::seconds(5)))
        << Call("GET", "/v1/registers/kassa").Text;
    EXPECT_NE(Call("GET", "/metrics").Text.find(up + "0"), std::string::npos);
}

TEST_F(FrdLifecycle, StorageHealthAtStartAfterShiftJobsAndWhenIdle) {
    TSimRegister reg;
    // Marking all documents as sent makes the first reading show a backlog of 0 and a null
    // backlog_since.
    reg.Sim.MarkDocumentsSent();
    reg.Sim.SetFnWarnings(0x09);
    // An hour between readings means no idle re-read can happen here: the storage is read at start
    // and after shift jobs only.
    Timings().FnHealth = std::chrono::hours(1);
    StartService({{"kassa", {{"settings", reg.Settings}}}});
    auto fn = [&] { return Call("GET", "/v1/registers/kassa").Body["fn"]; };
    // The listing already carries all five fn fields before the first reading, with checked still
    // null.
    EXPECT_EQ(Call("GET", "/v1/registers").Body["registers"][0]["fn"].size(), 5u);
    ASSERT_TRUE(Eventually([&] { return !fn()["checked"].is_null(); })) << Call("GET", "/v1/registers/kassa").Text;
    EXPECT_EQ(fn()["serial"], reg.Sim.FnSerial());
    EXPECT_EQ(fn()["backlog"], 0);
    EXPECT_TRUE(fn()["backlog_since"].is_null());
    EXPECT_EQ(fn()["warnings"], json({"urgent_replacement", "ofd_timeout"}));
    EXPECT_TRUE(fn()["checked"].is_string());

    // A receipt the register made three days ago by its clock, and a shift closed now: read after the close.
    reg.Sim.AdvanceClock(-3 * 86400);
    ASSERT_EQ(Call("POST", "/v1/registers/kassa/jobs?wait=60", SaleJob("old-sale").dump()).Body["state"], "done");
    reg.Sim.AdvanceClock(3 * 86400);
    reg.Sim.SetFnWarnings(0x06);
    const json close = {{"id", "close-1"}, {"operation", "CloseShift"}, {"params", {{"InputParameters", kCashier}}}};
    ASSERT_EQ(Call("POST", "/v1/registers/kassa/jobs?wait=60", close.dump()).Body["state"], "done");
    ASSERT_TRUE(Eventually([&] { return fn()["backlog"] == 2; })) << fn();
    EXPECT_EQ(fn()["warnings"], json({"resources_exhausted", "memory_overflow"}));
    const std::string metrics = Call("GET", "/metrics").Text;
    EXPECT_NE(metrics.find("frd_fn_backlog_documents{register=\"kassa\"} 2\n"), std::string::npos) << metrics;
    for (const auto& [flag, on] : std::vector<std::pair<std::string, int>>{
             {"urgent_replacement", 0}, {"resources_exhausted", 1}, {"memory_overflow", 1}, {"ofd_timeout", 0}})
        EXPECT_NE(metrics.find(fmt::format("frd_fn_warning{{register=\"kassa\",flag=\"{}\"}} {}\n", flag, on)),
                  std::string::npos) << flag;
    // Three days, whatever the machine's time zone does to the register's clock.
    const std::string oldest = "frd_fn_backlog_oldest_seconds{register=\"kassa\"} ";
    const auto at = metrics.find(oldest);
    ASSERT_NE(at, std::string::npos);
    // The 14 h tolerance covers the offset between the register's local clock and the machine's
    // UTC reading.
    EXPECT_NEAR(std::stod(metrics.substr(at + oldest.size())), 3 * 86400, 14 * 3600);
    StopService();

    // While idle it is read again once the interval has passed.
    Timings().FnHealth = std::chrono::milliseconds(50);
    StartService({{"kassa", {{"settings", reg.Settings}}}});
    ASSERT_TRUE(Eventually([&] { return fn()["backlog"] == 2; }));
    reg.Sim.MarkDocumentsSent();
    EXPECT_TRUE(Eventually([&] { return fn()["backlog"] == 0; }, std::chrono::seconds(10))) << fn();
}

// A receipt with automatic shifts: the shift its register needs is made first, as jobs of their own.
TEST_F(FrdLifecycle, AutomaticShiftsBeforeAReceipt) {
    // Made lists the register's document types in order: 2 opens a shift, 5 closes one, 3 is the
    // receipt.
    struct TCase {
        const char* Name;
        std::function<void(TSimRegister&, const std::string&)> Before;
        std::vector<std::string> AutoJobs;
        std::vector<int> Made;  // document types the register made, in order
    };
    const std::vector<TCase> cases = {
        {"a closed shift is opened",
         [this](TSimRegister&, const std::string& AId) {
             const json close = {{"id", "close-" + AId}, {"operation", "CloseShift"}, {"params", {{"InputParameters", kCashier}}}};
             ASSERT_EQ(Call("POST", "/v1/registers/" + AId + "/jobs?wait=60", close.dump()).Body["state"], "done");
         },
         {"auto-open-k0-2"},
         {2, 3}},
        {"a shift past 24 hours is closed and opened again",
         [](TSimRegister& r, const std::string&) { r.Sim.AdvanceClock(25 * 3600); },
         {"auto-close-k1-1", "auto-open-k1-2"},
         {5, 2, 3}},
        {"an open shift is left as it is", [](TSimRegister&, const std::string&) {}, {}, {3}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.Name);
        const std::string id = fmt::format("k{}", i);
        TSimRegister reg;
        // auto_shift is set per register in its config entry.
        StartService({{id, {{"settings", reg.Settings}, {"auto_shift", true}}}});
        c.Before(reg, id);
        const std::size_t before = reg.Documents();
        const TReply sale = Call("POST", "/v1/registers/" + id + "/jobs?wait=60", SaleJob("sale-" + id).dump());
        EXPECT_EQ(sale.Body["state"], "done") << sale.Text;
        std::vector<int> made;
        // This i shadows the case index; it walks only the documents made since before.
        for (std::size_t i = before; i < reg.Documents(); ++i) made.push_back(reg.Sim.Documents()[i].Type);
        EXPECT_EQ(made, c.Made);
        for (const std::string& autoId : c.AutoJobs) {
            const TReply job = Call("GET", "/v1/jobs/" + autoId);
            EXPECT_EQ(job.Body["state"], "done") << job.Text;
            EXPECT_EQ(job.Body["register"], id);
        }
        // Listed like any job, made after the receipt was queued.
        const TReply list = Call("GET", "/v1/jobs?register=" + id);
        std::vector<std::string> listed;
        for (const json& j : list.Body["jobs"])
            if (j["id"].get<std::string>().rfind("auto-", 0) == 0) listed.insert(listed.begin(), j["id"]);
        EXPECT_EQ(listed, c.AutoJobs) << list.Text;
        StopService();
    }
}

TEST_F(FrdLifecycle, AnOpenShiftIsClosedAtTheSetTimeOncePerDay) {
    // The machine's clock, played: 22:00 today, local time.
    static std::atomic<std::int64_t> now;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 22;
    tm.tm_min = tm.tm_sec = 0;
    // -1 lets mktime decide whether daylight saving applies at 22:00 today.
    tm.tm_isdst = -1;
    now = std::mktime(&tm);
    // The replaced clock is undone by TearDown's restore of FSaved.
    Timings().WallNow = [] { return std::chrono::system_clock::from_time_t(now.load()); };
    TSimRegister reg;
    StartService({{"kassa", {{"settings", reg.Settings}, {"close_at", "23:30"}}}});
    ASSERT_TRUE(Eventually([&] { return RegisterState("kassa") == "idle"; }));
    const std::size_t before = reg.Documents();
    auto ended = [&](const std::string& AId) { return Call("GET", "/v1/jobs/" + AId).Body.value("state", "") == "done"; };
    now += 3600;  // 23:00: not yet; a few idle probes pass
    // More than six further commands show several idle probes ran at 23:00 without any close being
    // made.
    const int commands = reg.Sim.Status().Commands;
    ASSERT_TRUE(reg.Sim.WaitUntil([&](const fr::sim::TSimStatus& s) { return s.Commands > commands + 6; },
                                  std::chrono::seconds(10)));
    EXPECT_EQ(Call("GET", "/v1/jobs/auto-close-kassa-1").Status, 404);
    now += 1800;  // 23:30
    ASSERT_TRUE(Eventually([&] { return ended("auto-close-kassa-1"); }))
        << Call("GET", "/v1/jobs?register=kassa").Text;
    ASSERT_EQ(reg.Documents(), before + 1);
    EXPECT_EQ(reg.Sim.Documents().back().Type, 5);
    // The next day's shift is closed the next day.
    reg.Sim.OpenShift();
    now += 86400;
    EXPECT_TRUE(Eventually([&] { return ended("auto-close-kassa-2"); }));
    StopService();
}

}  // namespace
}  // namespace frd::test
