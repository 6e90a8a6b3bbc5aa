// Several frd nodes on one PostgreSQL journal, as separate processes on machines of their own (each
// its own data folder, each reaching the registers by its own loopback address): a node killed
// during a close, another stopped for several lease times and then continued, the database
// stopped and started. What the simulated fiscal storages hold decides: each done job's document
// exactly once with the number it was told, no document of a failed job, none of no job, none
// mixing two jobs, no job lost.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "ClusterKit.h"
#include "journal/Journal.h"
#include "platform/TempDir.h"

namespace frd::test {
namespace {

using Clock = std::chrono::steady_clock;

// The sum of job I's one position, in kopecks: unique, so a document tells its job.
int SumOf(int AJob) { return 100 + AJob; }

TEST(FrdCluster, NodesKilledAndStoppedLoseNoJobAndRunNoneTwice) {
    constexpr int kNodes = 3, kRegisters = 6, kJobs = 300, kClients = 12;
    TCluster cluster(kNodes, kRegisters);
    for (int n = 0; n < kNodes; ++n) cluster.Start(n);

    std::mutex lock;
    std::condition_variable changed;
    int answered = 0;
    std::map<int, json> ends;
    std::atomic<int> next{0}, resends{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            std::mt19937 random(100 + c);
            for (int i; (i = next++) < kJobs;) {
                const std::string id = fmt::format("c-{}", i), reg = fmt::format("k{}", i % kRegisters);
                const std::string body = SaleJob(id, SumOf(i)).dump();
                json end;
                // Until the job's end is told, to random nodes; any error: the same again elsewhere.
                for (int attempt = 0; attempt < 2000 && end.is_null(); ++attempt) {
                    const int node = static_cast<int>(random() % kNodes);
                    const TReply r = attempt == 0 || random() % 2
                                         ? cluster.Call(node, "POST", fmt::format("/v1/registers/{}/jobs?wait=20", reg), body)
                                         : cluster.Call(node, "GET", fmt::format("/v1/jobs/{}?wait=20", id));
                    if ((r.Status == 200 || r.Status == 201) && IsEnded(r.Body.value("state", ""))) end = r.Body;
                    else if (r.Status != 200 && r.Status != 201) ++resends;
                    if (r.Status == 0 || r.Status >= 500) {
                        std::unique_lock<std::mutex> l(lock);
                        changed.wait_for(l, std::chrono::milliseconds(50));
                    }
                }
                std::lock_guard<std::mutex> g(lock);
                ends[i] = end;
                ++answered;
                changed.notify_all();
            }
        });
    auto waitAnswered = [&](int AAt) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(120), [&] { return answered >= AAt; });
    };
    // A register held by ANode, with its close delayed so that the node is caught in it.
    auto catchInClose = [&](int ANode, int AAsk) -> std::string {
        std::set<std::string> held;
        EXPECT_TRUE(Eventually([&] { return !(held = cluster.HeldBy(fmt::format("n{}", ANode), AAsk)).empty(); }));
        if (held.empty()) return {};
        const std::string reg = *held.begin();
        auto& sim = cluster.Regs[std::stoi(reg.substr(1))]->Sim;
        sim.AddFault(*fr::sim::TSimulator::ParseFault("delay:ff45=1500"));
        EXPECT_TRUE(Eventually([&] { return sim.Faults().empty(); }, std::chrono::seconds(60)));
        return reg;
    };

    // 1. Node 0 killed in the middle of a close.
    ASSERT_TRUE(waitAnswered(40));
    const std::string killedReg = catchInClose(0, 1);
    const std::set<std::string> orphaned = cluster.HeldBy("n0", 1);
    cluster.Nodes[0]->Signal(SIGKILL);
    const auto killedAt = Clock::now();
    const std::string killedWall = NowText();
    EXPECT_EQ(cluster.Nodes[0]->Wait(), 128 + SIGKILL);
    {
        std::lock_guard<std::mutex> g(cluster.Lock);
        cluster.Ports[0] = 0;
    }
    // The failover time: from the kill to the first job started and done on one of its registers
    // (the clients tell when they hear of it; the job's own times, from after the kill, say which).
    std::optional<double> failover;
    {
        std::unique_lock<std::mutex> l(lock);
        changed.wait_for(l, std::chrono::seconds(60), [&] {
            for (const auto& [i, end] : ends)
                if (orphaned.count(end.value("register", "")) && end.value("state", "") == "done" &&
                    end.value("started", "") > killedWall) {
                    failover = std::chrono::duration<double>(Clock::now() - killedAt).count();
                    return true;
                }
            return false;
        });
    }
    ASSERT_TRUE(failover) << "no job done on the killed node's registers";
    std::printf("[ cluster ] failover %.1f s (lease %d s), the close on %s cut\n", *failover, kLeaseSeconds,
                killedReg.c_str());
    EXPECT_LE(*failover, kLeaseSeconds + 15.0);

    // 2. Node 1 stopped in a close for several lease times, then continued.
    ASSERT_TRUE(waitAnswered(answered + 30));
    const std::string stoppedReg = catchInClose(1, 2);
    cluster.Nodes[1]->Signal(SIGSTOP);
    const auto stoppedAt = Clock::now();
    // Continued once node 2 serves the register it was caught on, and at least 3 lease times on.
    EXPECT_TRUE(Eventually([&] { return cluster.HeldBy("n2", 2).count(stoppedReg) > 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(Eventually([&] { return Clock::now() - stoppedAt > std::chrono::seconds(3 * kLeaseSeconds); }));
    cluster.Nodes[1]->Signal(SIGCONT);
    std::printf("[ cluster ] n1 stopped %.1f s in the close on %s\n",
                std::chrono::duration<double>(Clock::now() - stoppedAt).count(), stoppedReg.c_str());

    // 3. Node 0 back: it gets its share again.
    cluster.Start(0);
    EXPECT_TRUE(Eventually([&] { return !cluster.HeldBy("n0", 0).empty(); }, std::chrono::seconds(60)));

    for (auto& t : clients) t.join();

    int done = 0, failed = 0;
    std::map<int, int> jobOfSum;
    for (int i = 0; i < kJobs; ++i) {
        const json& end = ends[i];
        ASSERT_FALSE(end.is_null()) << "job " << i << " lost";
        jobOfSum[SumOf(i)] = i;
        if (end["state"] == "done") {
            ++done;
        } else {
            ++failed;
            std::printf("[ cluster ] job %d failed: %s\n", i, end["result"].value("description", "").c_str());
        }
    }
    // Every document is one job's, whole, on that job's register, with the number the job was told.
    std::set<int> documented;
    for (int r = 0; r < kRegisters; ++r) {
        const auto docs = cluster.Regs[r]->Sim.Documents();
        for (std::size_t d = cluster.Regs[r]->Before; d < docs.size(); ++d) {
            const auto& doc = docs[d];
            if (doc.Type != 3) continue;
            ASSERT_EQ(doc.Positions.size(), 1u) << "k" << r << " document " << doc.Number << " mixes jobs";
            const int sum = static_cast<int>(doc.Positions[0].Sum);
            ASSERT_TRUE(jobOfSum.count(sum)) << "k" << r << " document " << doc.Number << " is no job's";
            const int job = jobOfSum[sum];
            EXPECT_EQ(job % kRegisters, r) << "job " << job << " on another register";
            EXPECT_TRUE(documented.insert(job).second) << "job " << job << " made twice";
            EXPECT_EQ(ends[job]["state"], "done") << "job " << job << " has document " << doc.Number << ": "
                                                  << ends[job].dump();
            EXPECT_EQ(ends[job]["result"]["outputs"]["CheckNumber"], doc.Number) << "job " << job;
        }
    }
    for (int i = 0; i < kJobs; ++i)
        if (ends[i]["state"] == "done") {
            EXPECT_TRUE(documented.count(i)) << "job " << i << " done without a document";
        }
    std::printf("[ cluster ] %d jobs: %d done, %d failed; %d resends; stopped on %s\n", kJobs, done, failed,
                resends.load(), stoppedReg.c_str());
    // Nearly all go through: a job fails only when its node lost the register in its middle.
    EXPECT_GE(done, kJobs - 10);
}

TEST(FrdCluster, DatabaseStoppedAndStartedAgain) {
    TCluster cluster(2, 2);
    cluster.Start(0);
    cluster.Start(1);
    ASSERT_EQ(cluster.Call(0, "POST", "/v1/registers/k0/jobs?wait=30", SaleJob("before", SumOf(1)).dump()).Body["state"],
              "done");
    // Jobs at work on k0 when the database goes: each still ends once, whatever commit was cut.
    constexpr int kBusy = 12;
    cluster.Regs[0]->Sim.AddFault(*fr::sim::TSimulator::ParseFault("delay:ff45=200"));
    for (int i = 0; i < kBusy; ++i)
        ASSERT_EQ(cluster.Call(0, "POST", "/v1/registers/k0/jobs", SaleJob(fmt::format("busy-{}", i), SumOf(10 + i)).dump())
                      .Status,
                  201);
    ASSERT_TRUE(Eventually([&] { return cluster.Regs[0]->Sim.Faults().empty(); }));
    cluster.Pg.Stop();
    // Serves nothing while cut off: not even what it read before.
    for (const char* path : {"/v1/jobs/before", "/v1/registers", "/v1/nodes"}) {
        SCOPED_TRACE(path);
        TReply r;
        EXPECT_TRUE(Eventually([&] { return (r = cluster.Call(1, "GET", path)).Status == 503; }));
        EXPECT_EQ(r.Body["error"]["code"], "journal_unavailable") << r.Text;
    }
    EXPECT_EQ(cluster.Call(0, "POST", "/v1/registers/k1/jobs", SaleJob("during", SumOf(2)).dump()).Status, 503);
    const std::size_t made = cluster.Regs[1]->Sim.Documents().size();
    cluster.Pg.Start();
    TReply after;
    EXPECT_TRUE(Eventually([&] {
        return (after = cluster.Call(1, "POST", "/v1/registers/k1/jobs?wait=30", SaleJob("after", SumOf(3)).dump()))
                   .Body.value("state", "") == "done";
    }, std::chrono::seconds(60)));
    EXPECT_EQ(cluster.Call(0, "GET", "/v1/jobs/before").Body["state"], "done");
    EXPECT_EQ(cluster.Call(0, "GET", "/v1/jobs/during").Status, 404);
    EXPECT_EQ(cluster.Regs[1]->Sim.Documents().size(), made + 1);
    std::vector<TReply> busy;
    for (int i = 0; i < kBusy; ++i) {
        busy.push_back(cluster.Call(i % 2, "GET", fmt::format("/v1/jobs/busy-{}?wait=30", i)));
        ASSERT_TRUE(IsEnded(busy.back().Body.value("state", ""))) << busy.back().Text;
    }
    std::map<int, int> documents;  // sum -> count
    for (const auto& d : cluster.Regs[0]->Sim.Documents())
        if (d.Type == 3 && d.Positions.size() == 1) ++documents[static_cast<int>(d.Positions[0].Sum)];
    for (int i = 0; i < kBusy; ++i)
        EXPECT_EQ(documents[SumOf(10 + i)], busy[i].Body["state"] == "done" ? 1 : 0) << busy[i].Text;
}

// A pool whose registers are served by two nodes: jobs posted to one node go to both registers,
// and each job's callback is posted once, whichever node ends it.
TEST(FrdCluster, PoolsAndCallbacksAcrossNodes) {
    httplib::Server receiver;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> posts;
    receiver.Post("/cb", [&](const httplib::Request& AReq, httplib::Response& ARes) {
        std::lock_guard<std::mutex> g(lock);
        ++posts[AReq.get_header_value("X-Frd-Job")];
        changed.notify_all();
        ARes.status = 204;
    });
    const int port = receiver.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { receiver.listen_after_bind(); });
    const std::string url = fmt::format("http://127.0.0.1:{}/cb", port);
    {
        TCluster cluster(2, 2, kLeaseSeconds,
                         json{{"pools", {{"p", {"k0", "k1"}}}},
                              {"callback_prefixes", {fmt::format("http://127.0.0.1:{}/", port)}},
                              {"callback_secret", "cluster-callback-secret"}});
        cluster.Start(0);
        cluster.Start(1);
        // Spread: one register each, and node 0 sees node 1's up.
        ASSERT_TRUE(Eventually([&] {
            const TReply regs = cluster.Call(0, "GET", "/v1/registers");
            if (cluster.HeldBy("n0", 0).size() != 1 || cluster.HeldBy("n1", 0).size() != 1) return false;
            for (const auto& r : regs.Body["registers"])
                if (r["state"] != "idle") return false;
            return true;
        }, std::chrono::seconds(60)));
        // Either node tells who serves each register, in its metrics too.
        const std::string metrics = cluster.Call(1, "GET", "/metrics").Text;
        for (int n = 0; n < 2; ++n)
            for (const std::string& reg : cluster.HeldBy(fmt::format("n{}", n), 1))
                EXPECT_NE(metrics.find(fmt::format("frd_lease_owner{{register=\"{}\",node=\"n{}\"}} 1", reg, n)),
                          std::string::npos)
                    << metrics;
        constexpr int kJobs = 12;
        std::vector<std::thread> clients;
        std::map<std::string, int> onRegister;
        for (int i = 0; i < kJobs; ++i)
            clients.emplace_back([&, i] {
                json job = SaleJob(fmt::format("p-{}", i), SumOf(i));
                job["callback"] = url;
                const TReply r = cluster.Call(0, "POST", "/v1/pools/p/jobs?wait=30", job.dump());
                std::lock_guard<std::mutex> g(lock);
                EXPECT_EQ(r.Body.value("state", ""), "done") << r.Text;
                ++onRegister[r.Body.value("register", "")];
            });
        for (auto& t : clients) t.join();
        EXPECT_GT(onRegister["k0"], 0) << cluster.Call(0, "GET", "/v1/registers").Text;
        EXPECT_GT(onRegister["k1"], 0) << cluster.Call(0, "GET", "/v1/registers").Text;
        std::unique_lock<std::mutex> l(lock);
        EXPECT_TRUE(changed.wait_for(l, std::chrono::seconds(60), [&] { return posts.size() == kJobs; }));
        l.unlock();
        // Every delivery recorded as such, and none posted twice.
        for (int i = 0; i < kJobs; ++i) {
            const std::string id = fmt::format("p-{}", i);
            EXPECT_TRUE(Eventually([&] {
                return cluster.Call(1, "GET", "/v1/jobs/" + id).Body["callback"].value("state", "") == "delivered";
            }));
            std::lock_guard<std::mutex> g(lock);
            EXPECT_EQ(posts[id], 1) << id;
        }
    }
    receiver.stop();
    serving.join();
}

}  // namespace
}  // namespace frd::test
