#pragma once
// Several frd nodes on one PostgreSQL journal of the test's own, as separate processes on
// "machines" of their own: each node its own data folder and its own loopback address to every
// register (so the machine-wide register lock of one node never holds up another).

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "FrdKit.h"
#include "PgServer.h"
#include "platform/TempDir.h"

namespace frd::test {

constexpr int kLeaseSeconds = 3;

// A register every node reaches at an address of its own (as if by another route).
struct TClusterRegister {
    fr::sim::TSimulator Sim;
    std::uint16_t Port = 0;
    std::size_t Before = 0;
    explicit TClusterRegister(int AIndex) {
        Sim.SetFnSerial(fmt::format("7788{:04}{:08}", ::getpid() % 10000, AIndex));
        Sim.SetFiscal(true);
        Sim.OpenShift();
        Port = Sim.StartTcp(0, {"127.0.0.2", "127.0.0.3"});
        Before = Sim.Documents().size();
    }
};

class TCluster {
public:
    // ALeaseSeconds: the nodes' lease time; AExtra: more config keys for every node.
    TCluster(int ANodes, int ARegisters, int ALeaseSeconds = kLeaseSeconds, const json& AExtra = json::object()) {
        for (int r = 0; r < ARegisters; ++r) Regs.push_back(std::make_unique<TClusterRegister>(r));
        for (int n = 0; n < ANodes; ++n) {
            FData.push_back(std::make_unique<fr::test::TTempDir>());
            json registers = json::object();
            for (int r = 0; r < ARegisters; ++r)
                registers[fmt::format("k{}", r)] = {
                    {"settings",
                     {{"PortNumber", fr::kTcpPortNumber}, {"IPAddress", fmt::format("127.0.0.{}", n + 1)}, {"IPPort", Regs[r]->Port}}}};
            json config{{"listen", "127.0.0.1:0"},
                        {"journal", Pg.Uri()},
                        {"node", fmt::format("n{}", n)},
                        {"lease_seconds", ALeaseSeconds},
                        {"queue_limit", 1000},
                        {"registers", registers}};
            config.update(AExtra);
            FConfigs.push_back(WriteFile(FData.back()->Path() + "frd.json", config.dump()));
            Nodes.emplace_back();
            Ports.push_back(0);
        }
    }
    void Start(int ANode) {
        Nodes[ANode] = std::make_unique<TFrdProcess>(std::vector<std::string>{"--config", FConfigs[ANode]},
                                                     std::vector<std::string>{"FR_APPDATA_DIR=" + FData[ANode]->Path()});
        const int port = Nodes[ANode]->Port();
        ASSERT_GT(port, 0);
        std::lock_guard<std::mutex> g(Lock);
        Ports[ANode] = port;
    }
    int PortOf(int ANode) {
        std::lock_guard<std::mutex> g(Lock);
        return Ports[ANode];
    }
    TReply Call(int ANode, const std::string& AMethod, const std::string& APath, const std::string& ABody = {}) {
        const int port = PortOf(ANode);
        if (port <= 0) return {};
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(2, 0);
        c.set_read_timeout(40, 0);
        return Send(c, AMethod, APath, {}, ABody);
    }
    // The registers ANode holds, as any node that answers tells.
    std::set<std::string> HeldBy(const std::string& ANode, int AAsk) {
        std::set<std::string> held;
        const TReply r = Call(AAsk, "GET", "/v1/nodes");
        if (r.Status != 200) return held;
        for (const auto& n : r.Body["nodes"])
            if (n["name"] == ANode)
                for (const auto& reg : n["registers"]) held.insert(reg.get<std::string>());
        return held;
    }

    // In this order: the nodes stop first (their data folders and the database still there).
    TPgServer Pg;

private:
    std::vector<std::unique_ptr<fr::test::TTempDir>> FData;
    std::vector<std::string> FConfigs;

public:
    std::vector<std::unique_ptr<TClusterRegister>> Regs;
    std::vector<std::unique_ptr<TFrdProcess>> Nodes;
    std::mutex Lock;
    std::vector<int> Ports;
};

}  // namespace frd::test
