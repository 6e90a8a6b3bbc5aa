// frd as a cluster: nodes (separate frd processes, each with its own data folder) on one
// PostgreSQL journal, six simulated registers.
//
// 1. Throughput with one, two and three nodes on the same six registers: a fresh cluster each
//    time; once the nodes have spread the registers (every one held), C clients send J receipts
//    (unique sums, an id per job) to random nodes with ?wait=30 and resend the same id to another
//    node on any error until the job's end is told. Prints jobs/s (first send to last end),
//    done/failed and the registers per node.
// 2. Failover, three times, a fresh cluster each: three nodes under steady load; the node holding
//    the most registers is killed (SIGKILL) while one of its closes is delayed 1.5 s by the
//    register. The failover time runs from the kill to the moment a client learns of the first job
//    started after the kill (its own "started" time says so) and done on one of that node's
//    registers; printed against the lease time and the target (lease + 15 s), with the worst.
// After every run the simulated fiscal storages decide: each document one job's, with one position,
// on that job's register, with the number the job was told; no done job without its document; no
// job lost. Exit status 1 when any of that fails, 2 on an unknown argument.
//
// The journal's PostgreSQL is a server of the benchmark's own with fsync, full_page_writes and
// synchronous_commit off: the figures leave out the disk's flushes.
//
// Usage: bench_frd_cluster [--jobs J] [--clients C] [--lease S] (defaults 600, 24, 10).
// Build: cmake --build build --target bench_frd_cluster frd; run build/bench/bench_frd_cluster.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ClusterKit.h"
#include "journal/Journal.h"

namespace {

using frd::test::json;
using frd::test::TCluster;
using frd::test::TReply;
using Clock = std::chrono::steady_clock;

constexpr int kRegisters = 6;

struct TOptions {
    int Jobs = 600;
    int Clients = 24;
    int Lease = 10;
};

// The sum of job I's one position, in kopecks: unique, so a document tells its job.
int SumOf(int AJob) { return 100 + AJob; }

// "2026-01-02T03:04:05.678Z" as seconds since the epoch.
double Seconds(const std::string& AText) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(AText.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(::timegm(&tm)) + ms / 1000.0;
}

// Registers per node, as the first node that answers tells; empty when none does.
std::map<std::string, std::set<std::string>> Spread(TCluster& ACluster, int ANodes) {
    std::map<std::string, std::set<std::string>> spread;
    for (int n = 0; n < ANodes; ++n) {
        const TReply r = ACluster.Call(n, "GET", "/v1/nodes");
        if (r.Status != 200 || !r.Body.is_object()) continue;
        for (const auto& node : r.Body["nodes"]) {
            auto& held = spread[node.value("name", "?")];
            for (const auto& reg : node["registers"]) held.insert(reg.get<std::string>());
        }
        return spread;
    }
    return spread;
}

std::string SpreadText(const std::map<std::string, std::set<std::string>>& ASpread) {
    std::string text;
    for (const auto& [node, held] : ASpread) text += fmt::format("{}{} {}", text.empty() ? "" : ", ", node, held.size());
    return text.empty() ? "none told" : text;
}

// Until every register is held and no node holds more than its share; bounded. False when not
// every register is held by then.
bool WaitSpread(TCluster& ACluster, int ANodes, int ALease, std::map<std::string, std::set<std::string>>& ASpread) {
    const std::size_t share = (kRegisters + ANodes - 1) / ANodes;
    const auto deadline = Clock::now() + std::chrono::seconds(6 * ALease + 30);
    for (;;) {
        ASpread = Spread(ACluster, ANodes);
        std::size_t held = 0, most = 0;
        for (const auto& [node, regs] : ASpread) {
            held += regs.size();
            most = std::max(most, regs.size());
        }
        if (held == kRegisters && most <= share) return true;
        if (Clock::now() > deadline) return held == kRegisters;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool StartNodes(TCluster& ACluster, int ANodes) {
    for (int n = 0; n < ANodes; ++n) {
        ACluster.Start(n);
        if (ACluster.PortOf(n) <= 0) {
            std::printf("node n%d did not start\n", n);
            return false;
        }
    }
    return true;
}

// Clients sending jobs to random nodes until the limit or Stop; each job until its end is told.
class TLoad {
public:
    TLoad(TCluster& ACluster, int ANodes, int AClients, int ALimit) : FCluster(ACluster), FNodes(ANodes) {
        Start = Clock::now();
        for (int c = 0; c < AClients; ++c) FThreads.emplace_back([this, c, ALimit] { Client(c, ALimit); });
    }
    ~TLoad() {
        Stop = true;
        Join();
    }
    // Once every client is through (Stop set: with the job each has in hand).
    void Join() {
        for (auto& t : FThreads)
            if (t.joinable()) t.join();
    }
    // Until at least AAt jobs are answered; bounded.
    bool WaitAnswered(int AAt) {
        std::unique_lock<std::mutex> l(Lock);
        return Changed.wait_for(l, std::chrono::seconds(120), [&] { return Answered >= AAt; });
    }

    std::atomic<bool> Stop{false};
    std::atomic<int> Next{0}, Resends{0};
    Clock::time_point Start;
    std::mutex Lock;
    std::condition_variable Changed;
    int Answered = 0;
    Clock::time_point LastEnd{};
    std::map<int, json> Ends;

private:
    void Client(int AClient, int ALimit) {
        std::mt19937 random(100 + AClient);
        for (int i; !Stop && (i = Next++) < ALimit;) {
            const std::string body = frd::test::SaleJob(fmt::format("j-{}", i), SumOf(i)).dump();
            const std::string path = fmt::format("/v1/registers/k{}/jobs?wait=30", i % kRegisters);
            json end;
            int node = -1;
            // Bounded in time: a job still untold by then counts as lost.
            const auto deadline = Clock::now() + std::chrono::seconds(300);
            for (bool error = false; end.is_null() && Clock::now() < deadline;) {
                // A random node that is up, after an error another one than the last.
                std::vector<int> up;
                for (int n = 0; n < FNodes; ++n)
                    if (FCluster.PortOf(n) > 0 && !(error && n == node && FNodes > 1)) up.push_back(n);
                if (up.empty()) up.push_back(0);
                node = up[random() % up.size()];
                const TReply r = FCluster.Call(node, "POST", path, body);
                error = r.Status != 200 && r.Status != 201;
                if (!error && frd::IsEnded(r.Body.value("state", ""))) end = r.Body;
                if (error) ++Resends;
                if (r.Status == 0 || r.Status >= 500) {
                    std::unique_lock<std::mutex> l(Lock);
                    Changed.wait_for(l, std::chrono::milliseconds(50));
                }
            }
            std::lock_guard<std::mutex> g(Lock);
            Ends[i] = end;
            ++Answered;
            if (!end.is_null()) LastEnd = Clock::now();
            Changed.notify_all();
        }
    }

    TCluster& FCluster;
    const int FNodes;
    std::vector<std::thread> FThreads;
};

struct TTally {
    int Done = 0, Failed = 0, Lost = 0, Broken = 0;
    std::vector<std::string> Notes;  // the first broken invariants and failed jobs
    void Print() const {
        for (const auto& n : Notes) std::printf("  %s\n", n.c_str());
    }
};

// What the fiscal storages hold against what the clients were told, for jobs 0..AJobs-1.
TTally Check(TCluster& ACluster, std::map<int, json>& AEnds, int AJobs) {
    TTally t;
    auto broken = [&](const std::string& AWhat) {
        if (++t.Broken <= 10) t.Notes.push_back("INVARIANT BROKEN: " + AWhat);
    };
    std::map<int, int> jobOfSum;
    for (int i = 0; i < AJobs; ++i) {
        jobOfSum[SumOf(i)] = i;
        const json& end = AEnds[i];
        if (end.is_null()) {
            ++t.Lost;
            broken(fmt::format("job {} lost", i));
        } else if (end["state"] == "done") {
            ++t.Done;
        } else {
            ++t.Failed;
            if (t.Failed <= 5)
                t.Notes.push_back(fmt::format("job {} failed: {}", i,
                                              end["result"].is_object() ? end["result"].value("description", "") : ""));
        }
    }
    std::set<int> documented;
    for (int r = 0; r < kRegisters; ++r) {
        const auto docs = ACluster.Regs[r]->Sim.Documents();
        for (std::size_t d = ACluster.Regs[r]->Before; d < docs.size(); ++d) {
            const auto& doc = docs[d];
            if (doc.Type != 3) continue;
            if (doc.Positions.size() != 1) {
                broken(fmt::format("k{} document {} mixes jobs", r, doc.Number));
                continue;
            }
            const int sum = static_cast<int>(doc.Positions[0].Sum);
            if (!jobOfSum.count(sum)) {
                broken(fmt::format("k{} document {} is no job's", r, doc.Number));
                continue;
            }
            const int job = jobOfSum[sum];
            if (job % kRegisters != r) broken(fmt::format("job {} on k{}", job, r));
            if (!documented.insert(job).second) broken(fmt::format("job {} made twice", job));
            const json& end = AEnds[job];
            if (end.is_null()) continue;  // counted as lost
            if (end["state"] != "done")
                broken(fmt::format("job {} has document {} but is {}", job, doc.Number, end["state"].dump()));
            else if (end["result"]["outputs"]["CheckNumber"] != doc.Number)
                broken(fmt::format("job {} told number {}, document {}", job, end["result"]["outputs"]["CheckNumber"].dump(),
                                   doc.Number));
        }
    }
    for (int i = 0; i < AJobs; ++i)
        if (!AEnds[i].is_null() && AEnds[i]["state"] == "done" && !documented.count(i))
            broken(fmt::format("job {} done without a document", i));
    return t;
}

// One throughput run; false when an invariant fails.
bool Throughput(int ANodes, const TOptions& AOpt) {
    TCluster cluster(ANodes, kRegisters, AOpt.Lease);
    if (!StartNodes(cluster, ANodes)) return false;
    std::map<std::string, std::set<std::string>> spread;
    const auto s0 = Clock::now();
    const bool held = WaitSpread(cluster, ANodes, AOpt.Lease, spread);
    const double spreadIn = std::chrono::duration<double>(Clock::now() - s0).count();
    TLoad load(cluster, ANodes, AOpt.Clients, AOpt.Jobs);
    load.Join();
    const double seconds = std::chrono::duration<double>(load.LastEnd - load.Start).count();
    const auto after = Spread(cluster, ANodes);
    const TTally t = Check(cluster, load.Ends, AOpt.Jobs);
    std::printf("%d node%s: %.1f jobs/s (%d jobs in %.1f s, %d clients): %d done, %d failed, %d lost; %d resends\n", ANodes,
                ANodes > 1 ? "s" : " ", seconds > 0 ? AOpt.Jobs / seconds : 0.0, AOpt.Jobs, seconds, AOpt.Clients, t.Done,
                t.Failed, t.Lost, load.Resends.load());
    std::printf("  registers per node: %s at the start (%s in %.1f s), %s at the end\n", SpreadText(spread).c_str(),
                held ? "spread" : "NOT ALL HELD", spreadIn, SpreadText(after).c_str());
    t.Print();
    std::fflush(stdout);
    return t.Broken == 0 && t.Lost == 0;
}

// One failover run: the failover time in seconds, nullopt when none was seen; AOk false when an
// invariant fails.
std::optional<double> Failover(int ARun, const TOptions& AOpt, bool& AOk) {
    constexpr int kNodes = 3;
    AOk = false;
    TCluster cluster(kNodes, kRegisters, AOpt.Lease);
    if (!StartNodes(cluster, kNodes)) return std::nullopt;
    std::map<std::string, std::set<std::string>> spread;
    WaitSpread(cluster, kNodes, AOpt.Lease, spread);
    TLoad load(cluster, kNodes, AOpt.Clients, 1000000);
    if (!load.WaitAnswered(40)) {
        std::printf("failover %d: no load\n", ARun);
        return std::nullopt;
    }
    // The node with the most registers, caught in a close delayed by the register.
    spread = Spread(cluster, kNodes);
    int victim = 0;
    for (int n = 1; n < kNodes; ++n)
        if (spread[fmt::format("n{}", n)].size() > spread[fmt::format("n{}", victim)].size()) victim = n;
    const std::string name = fmt::format("n{}", victim);
    const int ask = (victim + 1) % kNodes;
    const std::set<std::string> before = cluster.HeldBy(name, ask);
    if (before.empty()) {
        std::printf("failover %d: %s holds no register\n", ARun, name.c_str());
        return std::nullopt;
    }
    const std::string cut = *before.begin();
    auto& sim = cluster.Regs[std::stoi(cut.substr(1))]->Sim;
    sim.AddFault(*fr::sim::TSimulator::ParseFault("delay:ff45=1500"));
    const auto caughtBy = Clock::now() + std::chrono::seconds(60);
    while (!sim.Faults().empty() && Clock::now() < caughtBy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool caught = sim.Faults().empty();
    const std::set<std::string> orphaned = cluster.HeldBy(name, ask);
    cluster.Nodes[victim]->Signal(SIGKILL);
    const auto killedAt = Clock::now();
    const std::string killedWall = frd::NowText();
    cluster.Nodes[victim]->Wait();
    {
        std::lock_guard<std::mutex> g(cluster.Lock);
        cluster.Ports[victim] = 0;
    }
    std::optional<double> failover, started;
    {
        std::unique_lock<std::mutex> l(load.Lock);
        load.Changed.wait_for(l, std::chrono::seconds(3 * AOpt.Lease + 60), [&] {
            for (const auto& [i, end] : load.Ends)
                if (end.is_object() && orphaned.count(end.value("register", "")) && end.value("state", "") == "done" &&
                    end["started"].is_string() && end["started"].get<std::string>() > killedWall) {
                    failover = std::chrono::duration<double>(Clock::now() - killedAt).count();
                    started = Seconds(end["started"].get<std::string>()) - Seconds(killedWall);
                    return true;
                }
            return false;
        });
    }
    const auto after = Spread(cluster, kNodes);
    load.Stop = true;
    load.Join();
    const int issued = std::min(load.Next.load(), 1000000);
    const TTally t = Check(cluster, load.Ends, issued);
    AOk = t.Broken == 0 && t.Lost == 0;
    if (failover)
        std::printf("failover %d: %.1f s (the first job on its registers started %.1f s after the kill); lease %d s, "
                    "target %d s%s\n",
                    ARun, *failover, *started, AOpt.Lease, AOpt.Lease + 15, *failover <= AOpt.Lease + 15 ? "" : ": OVER");
    else
        std::printf("failover %d: NO job done on the killed node's registers\n", ARun);
    std::printf("  killed %s holding %zu (%s) in a close on %s%s; registers per node then: %s\n", name.c_str(),
                orphaned.size(), SpreadText(spread).c_str(), cut.c_str(), caught ? "" : " (close not caught)",
                SpreadText(after).c_str());
    std::printf("  %d jobs: %d done, %d failed, %d lost; %d resends\n", issued, t.Done, t.Failed, t.Lost,
                load.Resends.load());
    t.Print();
    std::fflush(stdout);
    return failover;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc || (arg != "--jobs" && arg != "--clients" && arg != "--lease")) {
            std::fprintf(stderr, "usage: bench_frd_cluster [--jobs J] [--clients C] [--lease S]\n");
            return 2;
        }
        const int value = std::atoi(argv[++i]);
        if (value <= 0) {
            std::fprintf(stderr, "%s: a positive number\n", arg.c_str());
            return 2;
        }
        if (arg == "--jobs") opt.Jobs = value;
        if (arg == "--clients") opt.Clients = value;
        if (arg == "--lease") opt.Lease = value;
    }
    // Writing to a node killed mid-answer must not end the benchmark.
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("frd cluster: %d registers, lease %d s, %d clients, %d jobs per run; PostgreSQL with fsync off "
                "(no disk flushes in these figures)\n",
                kRegisters, opt.Lease, opt.Clients, opt.Jobs);
    std::fflush(stdout);
    bool ok = true;
    try {
        for (int n = 1; n <= 3; ++n) ok = Throughput(n, opt) && ok;
        std::optional<double> worst;
        bool all = true;
        for (int run = 1; run <= 3; ++run) {
            bool runOk = false;
            const auto f = Failover(run, opt, runOk);
            ok = ok && runOk;
            if (!f) all = false;
            else if (!worst || *f > *worst) worst = *f;
        }
        if (worst)
            std::printf("failover worst %.1f s%s; lease %d s, target %d s: %s\n", *worst, all ? "" : " (a run saw none)",
                        opt.Lease, opt.Lease + 15, all && *worst <= opt.Lease + 15 ? "met" : "MISSED");
        else
            std::printf("failover: none seen\n");
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", ok ? "invariants hold: every document one job's, no done job without one, none lost"
                           : "INVARIANT BROKEN");
    return ok ? 0 : 1;
}
