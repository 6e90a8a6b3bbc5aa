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
    // How often an unhealthy journal is tried again by Healthy().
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
    // The wall clock a daily shift close goes by (tests set their own).
    std::function<std::chrono::system_clock::time_point()> WallNow = [] { return std::chrono::system_clock::now(); };
};

inline TTimings& Timings() {
    static TTimings timings;
    return timings;
}

}  // namespace frd
