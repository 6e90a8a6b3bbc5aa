#pragma once
// The HTTP/JSON service: the API of the contract over the journal and the register workers.

#include <atomic>
#include <functional>
#include <optional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "callbacks/Deliverer.h"
#include "journal/Journal.h"
#include "workers/Leases.h"
#include "workers/Worker.h"
#include "Server.h"
#include "Waiters.h"

namespace frd {

class EServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TService : public IJobSink {
public:
    // Opens the journal (running jobs become in_doubt) and makes the workers; nothing runs yet.
    // Throws EJournalError.
    explicit TService(TConfig AConfig, http::TLimits ALimits = {});
    ~TService() override;

    // Binds the listening socket; returns the port (the one given, or the one picked for 0).
    // Throws EServiceError when it cannot (a port in use).
    int Bind();
    // Starts the workers and serves until Stop; then lets every register finish the job it is
    // running and returns.
    void Serve();
    // From any thread (a signal's): stop accepting, answer the waiting requests.
    void Stop();

    const TConfig& Config() const { return FConfig; }

    // IJobSink
    void JobEnded(const TJob& AJob, double ARunSeconds) override;
    std::int64_t TakeSubmitMicros(const std::string& AId) override;
    // The register's queued pool jobs move to other online registers of their pools.
    void RegisterOffline(const std::string& ARegister) override;

private:
    // On the server's thread, from the request's head: refusals and /healthz.
    bool Screen(const http::TRequest& ARequest, http::TResponse& AResponse);
    void Handle(const http::TExchangePtr& AExchange);
    void Route(const http::TExchangePtr& AExchange);
    void AddCors(const http::TRequest& ARequest, http::TResponse& AResponse) const;
    // What the other nodes say of the registers (several nodes only): their shared statuses and
    // who holds each live lease; read once per request.
    struct TSharedView {
        std::map<std::string, nlohmann::json> Statuses;
        std::map<std::string, std::string> Owners;
    };
    TSharedView SharedView();
    // A register's status: this node's own while it holds the lease, else what its owner shared
    // (offline while nobody holds it).
    TRegisterStatus StatusOf(const TRegisterWorker& AWorker, const TSharedView& AView) const;
    nlohmann::json RegisterJson(const TRegisterWorker& AWorker, const std::map<std::string, int>& AQueued,
                                const TSharedView& AView);
    nlohmann::json NodesJson();
    // The journal told of another node's change.
    void Notice(const std::string& AChannel, const std::string& APayload);
    // Several nodes: ends of jobs waited for here that a lost notice did not tell.
    void PollEnds();
    void PostJob(const http::TExchangePtr& AExchange, const std::string& ARegister, const std::string& APool = {});
    void PostPoolJob(const http::TExchangePtr& AExchange, const std::string& APool);
    // The online member with the shortest queue (queued and running), an open shift winning a tie,
    // then the earlier one; empty when none is online.
    std::string PickRegister(const std::vector<std::string>& AMembers, const std::string& AExcept = {});
    // The JSON form of a document turned into the add-in's params; false when answered 400.
    bool ConvertJsonForm(const http::TExchangePtr& AExchange, TJob& AJob);
    void GetRegister(const http::TExchangePtr& AExchange, const std::string& ARegister);
    // Answers with the job once it has ended or ASeconds passed; ARender shapes the answer.
    void AnswerWhenEnded(const http::TExchangePtr& AExchange, const std::string& AId, double ASeconds,
                         std::function<http::TResponse(const std::optional<TJob>&)> ARender);
    void Reply(const http::TExchangePtr& AExchange, http::TResponse AResponse);
    std::string Metrics();
    // Empty when AUrl is a callback the config takes, else why not.
    std::string CheckCallback(const nlohmann::json& AUrl) const;

    TConfig FConfig;
    std::unique_ptr<TJournal> FJournalOwner;
    TJournal& FJournal;
    std::unique_ptr<TLeases> FLeases;
    std::map<std::string, std::unique_ptr<TRegisterWorker>> FWorkers;
    http::TWaiters FWaiters;
    std::unique_ptr<http::TServer> FServer;
    std::unique_ptr<TDeliverer> FDeliverer;  // with a callback secret only

    std::mutex FStopLock;
    std::condition_variable FStopped;
    std::atomic<bool> FStopping{false};
    std::thread FEndPoller;  // several nodes only

    std::mutex FSubmitLock;
    std::map<std::string, std::int64_t> FSubmitMicros;

    // Metrics since start.
    struct THistogram {
        std::vector<std::uint64_t> Buckets;
        double Sum = 0;
        std::uint64_t Count = 0;
    };
    std::mutex FMetricsLock;
    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> FJobsTotal;
    std::map<std::pair<std::string, std::string>, THistogram> FJobSeconds;
};

// The status page.
const std::string& StatusPageHtml();

}  // namespace frd
