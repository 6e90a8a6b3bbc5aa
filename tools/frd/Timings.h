#pragma once
// Every interval the journal and the workers wait by, in one place: tests shorten them before a
// service is made.

#include <chrono>
#include <functional>

namespace frd {

struct TTimings {
    using ms = std::chrono::milliseconds;
    // How long a journal call waits for SQLite's write lock held by someone else.
    ms JournalBusy{100};
    // How often the journal's prober looks whether it can be written.
    ms JournalProbe{500};
    // How often an outcome the journal did not take is offered again.
    ms StoreRetry{100};
    // How often an unsettled document is asked about again.
    ms SettleRetry{5000};
    // An idle register's status read (so that one that stops answering goes offline).
    ms Probe{10000};
    // An idle register's fiscal-storage health read (also after every shift job).
    ms FnHealth{60000};
    // Reconnecting an offline register: from the first pause, doubling to the last.
    ms FirstRetry{1000}, LastRetry{10000};
    // Callbacks: the pause after a failed delivery, from the first doubling to the last; how long
    // the pauses of one delivery may add up to before it is abandoned; the receiver's connect and
    // read time-outs; how often the outbox is looked at when nothing woke the deliverer.
    ms CallbackFirst{1000}, CallbackLast{600000};
    ms CallbackWindow{24 * 3600 * 1000};
    ms CallbackConnect{3000}, CallbackRead{10000};
    ms CallbackPoll{1000};
    // With several nodes: how often a node looks at the journal for what a lost notice would have
    // told (jobs queued for its registers, the ends of jobs it waits for).
    ms NoticePoll{1000};
    // The wall clock a daily shift close goes by (tests set their own).
    std::function<std::chrono::system_clock::time_point()> WallNow = [] { return std::chrono::system_clock::now(); };
};

inline TTimings& Timings() {
    static TTimings timings;
    return timings;
}

}  // namespace frd
