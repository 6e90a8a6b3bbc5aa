/*
 * Keeps one process-wide set of link timings, and per thread a write-attempt count and an optional
 * deadline. The scoped classes save these thread values when built and put them back when
 * destroyed, so nested scopes unwind in order.
 */
#include "transport/LinkTimings.h"

#include "transport/LinkFrame.h"

namespace fr {
namespace {

thread_local int tWriteAttempts = link::kAttempts;
thread_local bool tDeadlineScope = false;
thread_local std::chrono::steady_clock::time_point tDeadline = std::chrono::steady_clock::time_point::max();

TLinkTimings& Current() {
    static TLinkTimings timings;
    return timings;
}

}  // namespace

const TLinkTimings& LinkTimings() { return Current(); }

void SetLinkTimings(const TLinkTimings& t) { Current() = t; }

int LinkWriteAttempts() { return tWriteAttempts; }

TScopedSingleWrite::TScopedSingleWrite() : FSaved(tWriteAttempts) { tWriteAttempts = 1; }

TScopedSingleWrite::~TScopedSingleWrite() { tWriteAttempts = FSaved; }

TScopedLinkDeadline::TScopedLinkDeadline() : FSavedActive(tDeadlineScope), FSaved(tDeadline) {
    tDeadlineScope = true;
    tDeadline = std::chrono::steady_clock::time_point::max();
}

TScopedLinkDeadline::~TScopedLinkDeadline() {
    tDeadlineScope = FSavedActive;
    tDeadline = FSaved;
}

void ArmLinkDeadline(std::chrono::steady_clock::time_point ADeadline) {
    // Arming works only inside a scope, and only an earlier bound replaces the armed one: arming 5
    // s and then 3 s from now keeps 3 s.
    if (tDeadlineScope && ADeadline < tDeadline) tDeadline = ADeadline;
}

int ClampToLinkDeadline(int AMs) {
    if (tDeadline == std::chrono::steady_clock::time_point::max()) return AMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : left < AMs ? static_cast<int>(left) : AMs;
}

// A 1 ms request clamps to 0 only once the armed bound has passed.
bool LinkDeadlinePassed() { return ClampToLinkDeadline(1) == 0; }

}  // namespace fr
