#pragma once
// The journal of several nodes: PostgreSQL through libpq. Each register is served by the node that
// holds its lease; every job change a worker makes is checked against the register's epoch in the
// same transaction, under a lock on its lease row, so a node that lost a register cannot change its jobs.

#include <chrono>
#include <memory>
#include <string>

#include "journal/Journal.h"

namespace frd {

class TPostgresJournal final : public TJournal {
public:
    // Connects (AUri: a libpq connection URI), creates or brings the schema up to date. Throws
    // EJournalError when the database cannot be reached or its schema is newer than this frd's.
    TPostgresJournal(const std::string& AUri, const std::string& ANode, std::chrono::milliseconds ALease);
    ~TPostgresJournal() override;
    TPostgresJournal(const TPostgresJournal&) = delete;
    TPostgresJournal& operator=(const TPostgresJournal&) = delete;

    TSubmit Submit(const TJob& AJob, int AQueueLimit, TJob& AOut) override;
    std::optional<TJob> Get(const std::string& AId) override;
    std::vector<TJob> List(const std::string& ARegister, const std::string& AState, int ALimit) override;
    std::optional<TJob> NextQueued(const std::string& ARegister, bool ADocumentsAllowed) override;
    std::vector<TJob> InDoubt(const std::string& ARegister) override;
    void MarkRunning(const std::string& AId, std::int64_t AEpoch, const std::string& APreviousId = {},
                     std::int64_t APreviousMicros = 0) override;
    void Finish(const std::string& AId, std::int64_t AEpoch, const std::string& AState, const nlohmann::json& AResult,
                std::int64_t ADriverMicros, std::int64_t AOverheadMicros) override;
    std::optional<TJob> FinishAndStartNext(const std::string& AId, std::int64_t AEpoch, const std::string& AState,
                                           const nlohmann::json& AResult, std::int64_t ADriverMicros,
                                           std::int64_t AOverheadMicros, const std::string& ARegister,
                                           const std::string& APreviousId = {},
                                           std::int64_t APreviousMicros = 0) override;
    bool Requeue(const std::string& AId, std::int64_t AEpoch) override;
    void RecordIntent(const std::string& AId, std::int64_t AEpoch, const std::string& AIntent) override;
    int RecoverAtStart(int AKeepDays) override;
    bool Healthy() const override;
    bool FileIsOurs() const override { return true; }
    std::vector<TJob> QueuedPoolJobs(const std::string& ARegister) override;
    bool MoveQueued(const std::string& AId, const std::string& AFrom, const std::string& ATo) override;
    std::map<std::string, int> CountByRegister(const std::string& AState) override;
    std::vector<TCallbackDue> DueCallbacks(std::int64_t ANowMs, int ALimit) override;
    std::optional<std::int64_t> NextCallbackDue() override;
    void RecordCallback(const TCallbackDue& ADelivery, const std::string& AState, std::int64_t ADueMs,
                        const std::string& AError) override;
    int CallbacksPending() override;

    bool Shared() const override { return true; }
    const std::string& Node() const override { return FNode; }
    std::chrono::milliseconds LeaseTime() const override { return FLease; }
    std::int64_t Lease(const std::string& ARegister, std::int64_t AEpoch) override;
    void ReleaseLease(const std::string& ARegister, std::int64_t AEpoch) override;
    std::vector<TLeaseInfo> Leases() override;
    void Heartbeat() override;
    std::vector<TNodeInfo> Nodes() override;
    void PutRegisterStatus(const std::string& ARegister, const nlohmann::json& AStatus) override;
    std::map<std::string, nlohmann::json> RegisterStatuses() override;
    void SetNoticeHandler(TNoticeHandler AHandler) override;

private:
    struct TImpl;
    const std::string FNode;
    const std::chrono::milliseconds FLease;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace frd
