#include "workers/Leases.h"

#include <algorithm>

namespace frd {

TLeases::TLeases(TJournal& AJournal, std::vector<std::string> ARegisters)
    : FJournal(AJournal),
      FRegisters(std::move(ARegisters)),
      FShared(AJournal.Shared()),
      FLease(AJournal.LeaseTime()),
      // Room for the steady clocks of two machines running at slightly different rates and for a
      // command between the gate's look and the frame leaving.
      FMargin(std::max<std::chrono::milliseconds>(FLease / 5, std::chrono::milliseconds(500))) {}

TLeases::~TLeases() { Stop(); }

void TLeases::Start(std::function<void(const std::string&)> AChanged,
                    std::function<nlohmann::json(const std::string&)> AStatusOf) {
    FChanged = std::move(AChanged);
    FStatusOf = std::move(AStatusOf);
    if (!FShared) return;
    // The first round before any worker looks: a node restarted at once finds its registers
    // taken or free without waiting a round.
    Round();
    FThread = std::thread([this] { Run(); });
}

void TLeases::Stop() {
    {
        std::lock_guard<std::mutex> g(FLock);
        FStopping = true;
        FWake.notify_all();
    }
    if (FThread.joinable()) FThread.join();
    std::map<std::string, THeld> held;
    {
        std::lock_guard<std::mutex> g(FLock);
        held.swap(FHeld);
    }
    for (const auto& [reg, h] : held) {
        if (h.Epoch == 0) continue;
        try {
            FJournal.ReleaseLease(reg, h.Epoch);
        } catch (const EJournalError&) {
            // It expires by itself.
        }
    }
}

std::int64_t TLeases::Epoch(const std::string& ARegister) const {
    if (!FShared) return 1;
    std::lock_guard<std::mutex> g(FLock);
    const auto it = FHeld.find(ARegister);
    if (it == FHeld.end() || Clock::now() >= it->second.ValidUntil) return 0;
    return it->second.Epoch;
}

bool TLeases::MayTalk(const std::string& ARegister, std::int64_t AEpoch) const {
    return AEpoch != 0 && Epoch(ARegister) == AEpoch;
}

void TLeases::Lost(const std::string& ARegister, std::int64_t AEpoch) {
    if (!FShared) return;
    std::lock_guard<std::mutex> g(FLock);
    if (auto it = FHeld.find(ARegister); it != FHeld.end() && it->second.Epoch == AEpoch) FHeld.erase(it);
    FWake.notify_all();
}

bool TLeases::ShouldGiveBack(const std::string& ARegister) const {
    if (!FShared) return false;
    std::lock_guard<std::mutex> g(FLock);
    const auto it = FHeld.find(ARegister);
    return it != FHeld.end() && it->second.GiveBack;
}

void TLeases::Idle(const std::string& ARegister) {
    std::int64_t epoch = 0;
    {
        std::lock_guard<std::mutex> g(FLock);
        const auto it = FHeld.find(ARegister);
        if (it == FHeld.end() || !it->second.GiveBack) return;
        epoch = it->second.Epoch;
        FHeld.erase(it);
    }
    try {
        FJournal.ReleaseLease(ARegister, epoch);
    } catch (const EJournalError&) {
        // It expires by itself; not taken again meanwhile (this node holds its share).
    }
}

void TLeases::StatusChanged() {
    if (!FShared) return;
    std::lock_guard<std::mutex> g(FLock);
    FStatusChanged = true;
    FWake.notify_all();
}

void TLeases::Run() {
    auto next = Clock::now() + FLease / 3;
    for (;;) {
        bool statusOnly = false;
        {
            std::unique_lock<std::mutex> l(FLock);
            FWake.wait_until(l, next, [&] { return FStopping || FStatusChanged; });
            if (FStopping) return;
            statusOnly = FStatusChanged && Clock::now() < next;
        }
        if (statusOnly) {
            // A burst of changes (a job's busy and idle) goes in one put.
            std::unique_lock<std::mutex> l(FLock);
            FWake.wait_for(l, std::chrono::milliseconds(100), [&] { return FStopping; });
            FStatusChanged = false;
            l.unlock();
            ShareStatuses();
            continue;
        }
        Round();
        next = Clock::now() + FLease / 3;
    }
}

void TLeases::Round() {
    std::size_t up = 1;
    try {
        FJournal.Heartbeat();
        const std::vector<TNodeInfo> nodes = FJournal.Nodes();
        // A node beats every third of a lease: one that missed two beats is not counted on to take
        // its share, so that the registers of a node that died are spread as their leases expire.
        const std::int64_t beats = 2 * FLease.count() / 3;
        up = std::max<std::size_t>(1, std::count_if(nodes.begin(), nodes.end(), [&](const TNodeInfo& n) {
                                       return n.Up && n.SeenMsAgo < beats;
                                   }));
    } catch (const EJournalError&) {
        return;  // the leases lapse by the clock; the next round tries again
    }
    const std::size_t share = (FRegisters.size() + up - 1) / up;
    auto heldCount = [&] {
        std::size_t n = 0;
        for (const auto& [reg, h] : FHeld) n += h.Epoch != 0 && Clock::now() < h.ValidUntil;
        return n;
    };
    for (const std::string& reg : FRegisters) {
        std::int64_t held = 0;
        {
            std::lock_guard<std::mutex> g(FLock);
            if (FStopping) return;
            const auto it = FHeld.find(reg);
            held = it == FHeld.end() ? 0 : it->second.Epoch;
            if (held == 0 && heldCount() >= share) continue;
        }
        const Clock::time_point sent = Clock::now();
        std::int64_t epoch = 0;
        try {
            epoch = FJournal.Lease(reg, held);
        } catch (const EJournalError&) {
            continue;  // kept until it lapses by the clock
        }
        bool changed = false;
        {
            std::lock_guard<std::mutex> g(FLock);
            THeld& h = FHeld[reg];
            changed = h.Epoch != epoch;
            if (epoch == 0) {
                FHeld.erase(reg);
            } else {
                if (changed) h = THeld{};
                h.Epoch = epoch;
                h.ValidUntil = sent + FLease - FMargin;
            }
        }
        if (changed && FChanged) FChanged(reg);
    }
    std::vector<std::pair<std::string, std::string>> statuses;
    std::string giveBack;
    {
        std::lock_guard<std::mutex> g(FLock);
        std::size_t n = heldCount();
        for (auto& [reg, h] : FHeld) {
            if (h.GiveBack) --n;
            else if (n > share && giveBack.empty()) giveBack = reg, h.GiveBack = true, --n;
        }
    }
    if (!giveBack.empty() && FChanged) FChanged(giveBack);
    ShareStatuses();
}

void TLeases::ShareStatuses() {
    {
        std::lock_guard<std::mutex> g(FLock);
        FStatusChanged = false;
    }
    for (const std::string& reg : FRegisters) {
        if (!FStatusOf || Epoch(reg) == 0) continue;
        nlohmann::json shared = FStatusOf(reg);
        // Whose view it is: once the register has another owner, this one is no longer shown.
        shared["node"] = FJournal.Node();
        const std::string status = shared.dump();
        {
            std::lock_guard<std::mutex> g(FLock);
            const auto it = FHeld.find(reg);
            if (it == FHeld.end() || it->second.SharedStatus == status) continue;
        }
        try {
            FJournal.PutRegisterStatus(reg, shared);
            std::lock_guard<std::mutex> g(FLock);
            if (auto it = FHeld.find(reg); it != FHeld.end()) it->second.SharedStatus = status;
        } catch (const EJournalError&) {
        }
    }
}

}  // namespace frd
