#pragma once
// A PostgreSQL server of the test's own: made in a fresh folder, reached only through a Unix
// socket there (no TCP at all), stopped and removed with the object.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "platform/TempDir.h"

namespace frd::test {

class TPgServer {
public:
    TPgServer() {
        FBin = FindBin();
        FData = FDir.Path() + "data";
        std::random_device random;
        FPort = 20000 + static_cast<int>(random() % 40000);
        // initdb refuses root: the server then runs as nobody, who owns the folder.
        if (::geteuid() == 0) {
            FAs = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- ";
            Shell(fmt::format("chown nobody:nogroup {}", FDir.Path()));
        }
        Shell(fmt::format("{}{}/initdb -D {} -U frd --auth=trust -N -E UTF8 --locale=C", FAs, FBin, FData));
        Start();
        try {
            Shell(fmt::format("{}/createdb -h {} -p {} -U frd frd", FBin, Socket(), FPort));
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~TPgServer() {
        try {
            Stop();
        } catch (const std::exception&) {
        }
    }
    TPgServer(const TPgServer&) = delete;
    TPgServer& operator=(const TPgServer&) = delete;

    // The database frd, or another one made on first use.
    std::string Uri(const std::string& ADatabase = "frd") const {
        return fmt::format("postgresql://frd@/{}?host={}&port={}", ADatabase, Socket(), FPort);
    }
    std::string NewDatabase() {
        const std::string name = fmt::format("frd{}", ++FDatabases);
        Shell(fmt::format("{}/createdb -h {} -p {} -U frd {}", FBin, Socket(), FPort, name));
        return Uri(name);
    }
    // Both return once the server is down or takes connections (pg_ctl's own wait).
    void Start() {
        Shell(fmt::format("{}{}/pg_ctl -D {} -w -t 60 -l {}log -o \"-c listen_addresses='' -k {} -p {} -c fsync=off "
                          "-c full_page_writes=off -c synchronous_commit=off\" start",
                          FAs, FBin, FData, FDir.Path(), Socket(), FPort));
        FRunning = true;
    }
    void Stop() {
        if (!FRunning) return;
        FRunning = false;
        Shell(fmt::format("{}{}/pg_ctl -D {} -w -t 60 -m fast stop", FAs, FBin, FData));
    }

private:
    static std::string FindBin() {
        std::string best;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql")) {
            const std::string bin = e.path().string() + "/bin";
            if (std::filesystem::exists(bin + "/pg_ctl") && bin > best) best = bin;
        }
        if (best.empty()) throw std::runtime_error("no PostgreSQL server in /usr/lib/postgresql");
        return best;
    }
    std::string Socket() const { return FDir.Path().substr(0, FDir.Path().size() - 1); }
    void Shell(const std::string& ACommand) const {
        const std::string line = fmt::format("{} >>{}ctl.log 2>&1", ACommand, FDir.Path());
        if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + ACommand);
    }

    fr::test::TTempDir FDir;
    std::string FBin, FData, FAs;
    int FPort = 0;
    int FDatabases = 0;
    bool FRunning = false;
};

}  // namespace frd::test
