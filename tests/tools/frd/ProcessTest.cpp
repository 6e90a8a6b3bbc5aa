// The frd process: killed in the middle of a receipt, stopped gracefully during a queue, refused
// at start, and its status page in headless Chromium.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "FrdKit.h"
#include "journal/sqlite/SqliteJournal.h"
#include "platform/TempDir.h"

namespace frd::test {
namespace {

// One register served by a child frd with a journal in a temporary folder.
struct TFrdRig {
    // Per-rig app data folder, which holds both the config and the SQLite journal.
    fr::test::TTempAppData Data;
    TSimRegister Reg;
    std::string ConfigFile;
    std::unique_ptr<TFrdProcess> Frd;
    int Port = 0;

    // Port 0 lets frd pick its own listening port; the only register is kassa, served by Reg's
    // settings.
    TFrdRig() {
        ConfigFile = WriteFile(Data.Path() + "frd.json",
                               json{{"listen", "127.0.0.1:0"},
                                    {"journal", Data.Path() + "journal.sqlite3"},
                                    {"registers", {{"kassa", {{"settings", Reg.Settings}}}}}}
                                   .dump());
    }
    // Each Start launches a new child on the same config and journal, so a restart finds the jobs
    // of the one before. Port is then read again from the new child.
    void Start() {
        Frd = std::make_unique<TFrdProcess>(std::vector<std::string>{"--config", ConfigFile});
        Port = Frd->Port();
        ASSERT_GT(Port, 0);
    }
    // A new client on each call reaches the current port after a restart. The 90 s read timeout
    // outlasts a wait=60 request.
    TReply Call(const std::string& AMethod, const std::string& APath, const std::string& ABody = {}) {
        httplib::Client c("127.0.0.1", Port);
        c.set_read_timeout(90, 0);
        return Send(c, AMethod, APath, {}, ABody);
    }
};

TEST(FrdProcess, KilledDuringTheCloseAndRestartedEndsTheJobAsTheFiscalStorageSays) {
    struct TRow {
        const char* Fault;  // on the close of the receipt
        bool Registered;    // the register made the document before frd was killed
    };
    // Each row pairs a fault, written as the simulator parses it, with whether the register is
    // expected to have made the document by the time frd is killed.
    for (const TRow& row : {TRow{"silence:ff45", false}, TRow{"delay:ff45=3000", true}}) {
        SCOPED_TRACE(row.Fault);
        TFrdRig rig;
        rig.Start();
        const std::size_t before = rig.Reg.Documents();
        rig.Reg.Sim.AddFault(*fr::sim::TSimulator::ParseFault(row.Fault));
        ASSERT_EQ(rig.Call("POST", "/v1/registers/kassa/jobs", SaleJob("crash-1").dump()).Status, 201);
        // The close has reached the register (the fault is used up): kill frd while it waits.
        ASSERT_TRUE(Eventually([&] { return rig.Reg.Sim.Faults().empty(); }));
        rig.Frd->Signal(SIGKILL);
        // A child killed by a signal reports 128 plus the signal number.
        EXPECT_EQ(rig.Frd->Wait(), 128 + SIGKILL);
        ASSERT_EQ(rig.Reg.Documents(), before + (row.Registered ? 1 : 0));
        {
            // The journal is read directly while frd is dead: the job was left running. The block
            // closes the journal before frd starts again.
            TSqliteJournal journal(rig.Data.Path() + "journal.sqlite3");
            EXPECT_EQ(journal.Get("crash-1")->State, "running");
        }

        rig.Start();
        const TReply job = rig.Call("GET", "/v1/jobs/crash-1?wait=60");
        ASSERT_EQ(job.Status, 200) << job.Text;
        // Never run again: the register holds at most the one document.
        const TReply after = rig.Call("POST", "/v1/registers/kassa/jobs?wait=60",
                                      json{{"id", "status-1"}, {"operation", "GetCurrentStatus"}}.dump());
        EXPECT_EQ(after.Body["state"], "done");
        EXPECT_EQ(rig.Reg.Documents(), before + (row.Registered ? 1 : 0));
        EXPECT_TRUE(job.Body["state"] == "done" || job.Body["state"] == "failed") << job.Text;
        // The restarted frd settles the job as done when the document exists and as failed when it
        // does not.
        EXPECT_EQ(job.Body["state"], row.Registered ? "done" : "failed") << job.Text;
        if (row.Registered) {
            // The reported check number is that of the register's last document.
            EXPECT_EQ(job.Body["result"]["outputs"]["CheckNumber"], rig.Reg.Sim.Documents().back().Number);
        }
    }
}

TEST(FrdProcess, GracefulStopFinishesTheRunningJobAndKeepsTheQueue) {
    TFrdRig rig;
    rig.Start();
    const std::size_t before = rig.Reg.Documents();
    // The delay applies to the first close only, so g1 is still waiting on the register when
    // SIGTERM arrives.
    rig.Reg.Sim.AddFault(*fr::sim::TSimulator::ParseFault("delay:ff45=1000"));
    for (const char* id : {"g1", "g2", "g3"})
        ASSERT_EQ(rig.Call("POST", "/v1/registers/kassa/jobs", SaleJob(id).dump()).Status, 201);
    ASSERT_TRUE(Eventually([&] { return rig.Reg.Sim.Faults().empty(); }));
    rig.Frd->Signal(SIGTERM);
    // A graceful stop exits 0 after g1 is done, leaving g2 and g3 queued and only one new
    // document.
    EXPECT_EQ(rig.Frd->Wait(), 0);
    {
        TSqliteJournal journal(rig.Data.Path() + "journal.sqlite3");
        EXPECT_EQ(journal.Get("g1")->State, "done");
        EXPECT_EQ(journal.Get("g2")->State, "queued");
        EXPECT_EQ(journal.Get("g3")->State, "queued");
    }
    EXPECT_EQ(rig.Reg.Documents(), before + 1);
    rig.Start();
    for (const char* id : {"g2", "g3"}) EXPECT_EQ(rig.Call("GET", fmt::format("/v1/jobs/{}?wait=60", id)).Body["state"], "done");
    // The restarted frd runs the two queued jobs, for three documents in all.
    EXPECT_EQ(rig.Reg.Documents(), before + 3);
}

TEST(FrdProcess, RefusesToStart) {
    fr::test::TTempAppData data;
    // A demo frd holds a port, so a config asking for that port cannot bind it.
    TFrdProcess taken({"--demo", "--listen", "127.0.0.1:0"});
    const int port = taken.Port();
    ASSERT_GT(port, 0);
    const json reg = {{"k", json::object()}};
    struct TRow {
        json Config;
    };
    for (const json& config : {json{{"listen", "0.0.0.0:0"}, {"registers", reg}},
                               json{{"listen", fmt::format("127.0.0.1:{}", port)},
                                    {"journal", data.Path() + "j.sqlite3"},
                                    {"registers", reg}}}) {
        TFrdProcess frd({"--config", WriteFile(data.Path() + "c.json", config.dump())});
        EXPECT_EQ(frd.Wait(), 2) << config.dump();
    }
    // A second frd on a journal that one serves (its register refuses connections at once).
    const json nowhere = {{"k", {{"settings", {{"PortNumber", 9999}, {"IPAddress", "127.0.0.1"}, {"IPPort", 1}}}}}};
    const std::string shared = WriteFile(data.Path() + "shared.json", json{{"listen", "127.0.0.1:0"},
                                                                           {"journal", data.Path() + "shared.sqlite3"},
                                                                           {"registers", nowhere}}
                                                                          .dump());
    TFrdProcess first({"--config", shared});
    ASSERT_GT(first.Port(), 0);
    // A second frd on the journal the first one serves exits 2.
    TFrdProcess second({"--config", shared});
    EXPECT_EQ(second.Wait(), 2);
    // --check-config prints the error line for a bad registers value and exits 2.
    TFrdProcess check({"--check-config", WriteFile(data.Path() + "c.json", json{{"registers", 5}}.dump())});
    EXPECT_EQ(check.Line(), "registers must be an object with at least one register");
    EXPECT_EQ(check.Wait(), 2);
}

// Clients send receipts to three registers and wait for each; frd is killed again and again while
// the registers print, and every client resends its id until it is answered. In the end every done
// job is exactly one document, a failed one none, and no accepted job is lost.
TEST(FrdProcess, KilledUnderLoadNoJobIsLostOrRunTwice) {
    // Nine clients share at most 2400 ids, spread over three registers.
    constexpr int kRegisters = 3, kJobs = 2400, kClients = 9;
    fr::test::TTempAppData data;
    std::vector<std::unique_ptr<TSimRegister>> regs;
    std::vector<std::size_t> before;
    json registers = json::object();
    for (int r = 0; r < kRegisters; ++r) {
        regs.push_back(std::make_unique<TSimRegister>());
        // Document counts before the run, so only documents made during this test are compared.
        before.push_back(regs.back()->Documents());
        registers[fmt::format("k{}", r)] = {{"settings", regs.back()->Settings}};
    }
    const std::string journalPath = data.Path() + "journal.sqlite3";
    const std::string config = WriteFile(
        data.Path() + "frd.json",
        json{{"listen", "127.0.0.1:0"}, {"journal", journalPath}, {"queue_limit", 1000}, {"registers", registers}}.dump());

    // The lock guards port, answered and unexpected. changed is signalled when an answer arrives
    // or the port changes.
    std::mutex lock;
    std::condition_variable changed;
    // A port of 0 means frd is being killed or restarted.
    int port = 0, answered = 0, unexpected = 0;
    auto frd = std::make_unique<TFrdProcess>(std::vector<std::string>{"--config", config});
    port = frd->Port();
    ASSERT_GT(port, 0);
    // New ids stop after this, so that a slow machine ends too (with fewer jobs).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    // Shared id counter. It also increments when the id limit is already reached, so it can end
    // above kJobs.
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            // The deadline is tested first, so no id is taken once it has passed.
            for (int i; std::chrono::steady_clock::now() < deadline && (i = next++) < kJobs;) {
                // The id decides both the amount, 100 + i, and the register, i mod 3.
                const std::string body = SaleJob(fmt::format("load-{}", i), 100 + i).dump();
                const std::string path = fmt::format("/v1/registers/k{}/jobs?wait=30", i % kRegisters);
                for (;;) {
                    int p = 0;
                    {
                        std::unique_lock<std::mutex> l(lock);
                        // Blocks while frd is down.
                        changed.wait(l, [&] { return port > 0; });
                        p = port;
                    }
                    // A new client for each attempt, aimed at the current port.
                    httplib::Client client("127.0.0.1", p);
                    client.set_read_timeout(60, 0);
                    const auto r = client.Post(path, body, "application/json");
                    std::unique_lock<std::mutex> l(lock);
                    if (r && (r->status == 200 || r->status == 201)) {
                        ++answered;
                        changed.notify_all();
                        break;
                    }
                    // Any reply other than 200 or 201 is counted as unexpected, and that id is not
                    // retried.
                    if (r) {
                        ++unexpected;
                        break;
                    }
                    // frd is down: the same id again once it is back.
                    changed.wait_for(l, std::chrono::milliseconds(100), [&] { return port != p; });
                }
            }
        });
    // Fixed seed, so the gaps between kills repeat from run to run.
    std::mt19937 random(25);
    int kills = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(lock);
            // The next kill comes after 20 to 99 more answers.
            const int at = answered + 20 + static_cast<int>(random() % 80);
            // Thirty seconds without reaching that target ends the kill loop.
            if (!changed.wait_for(l, std::chrono::seconds(30), [&] { return answered >= at || next >= kJobs; })) break;
            if (next >= kJobs || std::chrono::steady_clock::now() > deadline) break;
            // Port 0 is published before the kill, so clients hold off instead of calling the
            // dying process.
            port = 0;
        }
        frd->Signal(SIGKILL);
        ASSERT_EQ(frd->Wait(), 128 + SIGKILL);
        ++kills;
        frd = std::make_unique<TFrdProcess>(std::vector<std::string>{"--config", config});
        const int p = frd->Port();
        ASSERT_GT(p, 0);
        std::lock_guard<std::mutex> g(lock);
        port = p;
        changed.notify_all();
    }
    for (auto& t : clients) t.join();
    // Clamped because next can pass kJobs.
    const int sent = std::min<int>(next, kJobs);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(90, 0);
    // Waits for every sent job to end; the replies are not checked.
    for (int i = 0; i < sent; ++i) Send(client, "GET", fmt::format("/v1/jobs/load-{}?wait=60", i));
    // Stops frd before the journal is read directly.
    frd.reset();

    TSqliteJournal journal(journalPath);
    // The check numbers of each register's done jobs, kept as a multiset so duplicate numbers show
    // up.
    std::map<std::string, std::multiset<std::int64_t>> done;
    std::map<std::string, int> states;
    for (int i = 0; i < sent; ++i) {
        const auto job = journal.Get(fmt::format("load-{}", i));
        ++states[job ? job->State : "missing"];
        if (job && job->State == "done") done[job->Register].insert(job->Result["outputs"]["CheckNumber"].get<std::int64_t>());
        // Failed jobs are also tallied under "F " plus their description, for the printed summary.
        if (job && job->State == "failed") ++states["F " + job->Result.value("description", std::string())];
    }
    for (int r = 0; r < kRegisters; ++r) {
        std::multiset<std::int64_t> made;
        const auto docs = regs[r]->Sim.Documents();
        for (std::size_t d = before[r]; d < docs.size(); ++d) made.insert(docs[d].Number);
        std::string diff;
        for (std::int64_t n : made)
            if (!done[fmt::format("k{}", r)].count(n)) diff += fmt::format(" made-not-done {}", n);
        for (std::int64_t n : done[fmt::format("k{}", r)])
            if (made.count(n) != done[fmt::format("k{}", r)].count(n)) diff += fmt::format(" done-count {}", n);
        // Equal multisets mean each document made belongs to exactly one done job, and each done
        // job to one document. The diff string names the numbers that differ.
        EXPECT_EQ(done[fmt::format("k{}", r)], made) << "register k" << r << diff;
    }
    for (const auto& [k, v] : states) std::printf("state %s: %d\n", k.c_str(), v);
    // Every sent job must have ended done or failed, none left in doubt or missing.
    EXPECT_EQ(states["done"] + states["failed"], sent) << "kills " << kills << ", in doubt " << states["in_doubt"]
                                                       << ", missing " << states["missing"];
    EXPECT_EQ(unexpected, 0);
    // Fewer than three kills would not exercise restarts enough.
    EXPECT_GE(kills, 3);
    std::printf("[ load ] %d jobs, %d done, %d failed, %d kills\n", sent, states["done"], states["failed"], kills);
}

// Headless Chromium, or empty when the machine has none.
std::string Chromium() {
    // The first of the two paths that is executable; empty when neither is.
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

std::string RunChromium(const std::string& ABrowser, const std::string& AProfile, const std::string& AAction,
                        const std::string& AUrl) {
    // Paths are quoted in single quotes. The virtual time budget lets the page's scripts run
    // before the DOM is dumped or the screenshot taken, and stderr is discarded.
    const std::string cmd = fmt::format(
        "'{}' --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update "
        "--disable-sync --no-first-run --disable-dev-shm-usage --user-data-dir='{}' --window-size=412,915 "
        "--virtual-time-budget=8000 {} '{}' 2>/dev/null",
        ABrowser, AProfile, AAction, AUrl);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    // Empty when popen fails.
    return out;
}

TEST(FrdProcess, StatusPageInHeadlessChromium) {
    const std::string browser = Chromium();
    if (browser.empty()) GTEST_SKIP() << "no chromium on this machine";
    fr::test::TTempAppData data;
    TFrdProcess frd({"--demo", "--listen", "127.0.0.1:0"});
    const int port = frd.Port();
    // The token is the first line frd prints, minus its first six characters.
    const std::string token = frd.Line().substr(6);
    ASSERT_GT(port, 0);
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    const TReply job = Send(c, "POST", "/v1/registers/demo/jobs?wait=60", token,
                            json{{"id", "page-shift-1"}, {"operation", "OpenShift"}, {"params", {{"InputParameters", kCashier}}}}.dump());
    ASSERT_EQ(job.Body["state"], "done") << job.Text;
    // The token is carried in the URL fragment.
    const std::string url = fmt::format("http://127.0.0.1:{}/#token={}", port, token);

    // Without the token the page asks for it; with it, it shows the register and the job.
    const std::string asks = RunChromium(browser, data.Path() + "p0", "--dump-dom", fmt::format("http://127.0.0.1:{}/", port));
    EXPECT_NE(asks.find("<form id=\"login\">"), std::string::npos) << asks.substr(0, 2000);
    const std::string dom = RunChromium(browser, data.Path() + "p1", "--dump-dom", url);
    EXPECT_NE(dom.find("class=\"card register\" data-id=\"demo\""), std::string::npos) << dom.substr(0, 4000);
    EXPECT_NE(dom.find("data-id=\"page-shift-1\""), std::string::npos);
    EXPECT_NE(dom.find(">OpenShift<"), std::string::npos);
    EXPECT_NE(dom.find("class=\"card node\" data-name=\"local\" data-registers=\"demo\""), std::string::npos);
    EXPECT_NE(dom.find("смена 1: открыта"), std::string::npos);
    // The storage's health, read after the shift job.
    const json fn = Send(c, "GET", "/v1/registers/demo", token).Body["fn"];
    ASSERT_TRUE(fn.is_object());
    EXPECT_NE(dom.find(fmt::format("ФН {} · не передано в ОФД: {}", fn["serial"].get<std::string>(), fn["backlog"].get<int>())),
              std::string::npos);
    // The shift job's document number appears in a table cell.
    EXPECT_NE(dom.find(fmt::format("<td>{}</td>", job.Body["result"]["outputs"]["DocumentNumber"].get<int>())),
              std::string::npos);

    std::filesystem::create_directories(FRD_OUT_DIR);
    const std::string shot = std::string(FRD_OUT_DIR) + "/frd-status.png";
    // An old screenshot is removed first, so the exists check reflects this run.
    std::filesystem::remove(shot);
    RunChromium(browser, data.Path() + "p2", "--screenshot='" + shot + "'", url);
    EXPECT_TRUE(std::filesystem::exists(shot));
}

}  // namespace
}  // namespace frd::test
