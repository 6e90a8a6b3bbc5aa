/*
 * Runs the service and the command line's other modes. Stop signals are blocked in every thread
 * and taken by one thread with sigwait, which calls Stop so that Serve returns. The demo mode
 * serves one simulated fiscal register from a temporary folder through the same RunService.
 */
#include "Run.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "Service.h"
#include "core/Simulator.h"
#include "platform/System.h"

namespace frd {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    // A thread's mask is inherited by the threads it creates later, so threads made after this
    // call also leave SIGINT and SIGTERM pending for sigwait instead of letting them end the
    // process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunService(TConfig AConfig, std::ostream& AErr, const std::function<void(const TConfig&)>& AReady) {
    // Repeated here so that the block is also in place when a test calls RunService directly; it
    // must precede the thread started below.
    BlockStopSignals();
    const sigset_t set = StopSignals();
    std::unique_ptr<TService> service;
    try {
        service = std::make_unique<TService>(std::move(AConfig));
        service->Bind();
    } catch (const EServiceError& e) {
        AErr << "frd: " << e.what() << std::endl;
        return 2;
    } catch (const EJournalInUse& e) {
        AErr << "frd: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        AErr << "frd: " << e.what() << std::endl;
        return 1;
    }
    if (AReady) AReady(service->Config());
    std::thread signals([&] {
        int sig = 0;
        sigwait(&set, &sig);
        service->Stop();
    });
    service->Serve();
    // Serve ended without a signal: wake the signal thread with one of ours.
    if (signals.joinable()) {
        // SIGTERM is blocked in that thread, so it stays pending and sigwait returns instead of
        // the process ending.
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
    }
    // Destroyed only after the signal thread has been joined, because that thread uses the
    // pointer.
    service.reset();
    return 0;
}

std::string UrlOf(const TConfig& AConfig) {
    const std::string host = AConfig.Host.find(':') != std::string::npos ? "[" + AConfig.Host + "]" : AConfig.Host;
    return fmt::format("url http://{}:{}/", host, AConfig.Port);
}

int CheckConfigFile(const std::string& AFile, std::ostream& AOut) {
    std::vector<std::string> faults;
    LoadConfig(AFile, faults);
    for (const auto& f : faults) AOut << f << '\n';
    return faults.empty() ? 0 : 2;
}

int RunDemo(const std::string& AListen, std::ostream& AOut, std::ostream& AErr) {
    BlockStopSignals();
    TConfig config;
    if (!AListen.empty() && !ParseListen(AListen, config.Host, config.Port)) {
        AErr << "frd: --listen must be ADDR:PORT" << std::endl;
        return 2;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "frd-demo-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so dir holds the created path
    // afterwards.
    if (!::mkdtemp(dir.data())) {
        AErr << "frd: cannot make a temporary folder" << std::endl;
        return 1;
    }
    // The driver's files (logs, open questions) stay in the demo's folder too.
    fr::SetEnvironmentValue("FR_APPDATA_DIR", dir + "/");
    std::random_device rd;
    // Four random_device values, each printed as eight or more hex digits, are concatenated into
    // the token.
    for (int i = 0; i < 4; ++i) config.Token += fmt::format("{:08x}", rd());
    config.Journal = dir + "/journal.sqlite3";
    int rc = 0;
    {
        fr::sim::TSimulator sim;
        sim.SetFiscal(true);
        const std::uint16_t port = sim.StartTcp(0);
        config.Registers["demo"].Settings = {
            {"PortNumber", 9999}, {"IPAddress", "127.0.0.1"}, {"IPPort", static_cast<int>(port)}};
        rc = RunService(config, AErr, [&](const TConfig& c) {
            AOut << UrlOf(c) << "\ntoken " << c.Token << std::endl;
        });
        // Stopped only after RunService has returned, so the simulated register is still there
        // while the service lets running jobs finish.
        sim.Stop();
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing, and the service's exit code is
    // returned either way.
    std::filesystem::remove_all(dir, ec);
    return rc;
}

}  // namespace frd
