/*
 * Loads and checks the service's JSON config, collecting every fault as one line in AFaults
 * instead of stopping at the first. LoadConfig reads the file and hands its text to ParseConfig,
 * which checks each top-level key in turn and fills a TConfig. ParseConfig sends register settings
 * to CheckSetting, which tests each against one shared probe driver, and sends pools to ParsePools
 * once the registers are known. A token may come inline or through ReadToken, and both files
 * holding it are refused when group or others have any permission bit.
 */
#include "Config.h"

#include "journal/Journal.h"

#include <arpa/inet.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "driver/Driver.h"
#include "framework/BaseDriver.h"
#include "platform/System.h"

namespace frd {
namespace {

using json = nlohmann::json;

// True only when AText has 1 to AMax characters and AOk accepts each one; an empty string is
// always rejected.
bool AllOf(const std::string& AText, std::size_t AMax, bool (*AOk)(char)) {
    if (AText.empty() || AText.size() > AMax) return false;
    for (char c : AText)
        if (!AOk(c)) return false;
    return true;
}

bool Alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Maps a JSON primitive to the driver's variant type. Integers that fit in 32 bits stay integers;
// larger ones become doubles, so 5000000000 is passed as 5e9. Anything else, null included, gives
// an empty variant.
fr::TVariant SettingVariant(const json& AValue) {
    if (AValue.is_boolean()) return fr::TVariant(AValue.get<bool>());
    if (AValue.is_number_integer()) {
        const auto v = AValue.get<std::int64_t>();
        if (v >= INT32_MIN && v <= INT32_MAX) return fr::TVariant(static_cast<std::int32_t>(v));
        return fr::TVariant(static_cast<double>(v));
    }
    if (AValue.is_number()) return fr::TVariant(AValue.get<double>());
    if (AValue.is_string()) return fr::TVariant(AValue.get<std::string>());
    return fr::TVariant();
}

// Returns the token from the file's first line, or an empty string with a fault added. The mode
// check runs before the read, so a readable file with mode 0644 is refused and reported as "mode
// 644".
std::string ReadToken(const std::string& AFile, std::vector<std::string>& AFaults) {
    struct stat st {};
    if (::stat(AFile.c_str(), &st) != 0) {
        AFaults.push_back(fmt::format("token_file {}: cannot be read", AFile));
        return {};
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        AFaults.push_back(fmt::format("token_file {}: others may read it (mode {:o}); chmod 600 it", AFile,
                                      st.st_mode & 0777));
        return {};
    }
    std::ifstream in(AFile);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) AFaults.push_back(fmt::format("token_file {}: the first line is empty", AFile));
    return line;
}

}  // namespace

bool IsValidRegisterId(const std::string& AId) {
    // Up to 32 characters; the same rule checks pool ids and the node name.
    return AllOf(AId, 32, [](char c) { return Alnum(c) || c == '_' || c == '-'; });
}

bool IsValidJobId(const std::string& AId) {
    // "." and ".." would make a Location that clients normalise into another path.
    return AId != "." && AId != ".." &&
           AllOf(AId, 64, [](char c) { return Alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

bool IsLoopback(const std::string& AHost) {
    // A literal address only: a name like 127.example.com may resolve anywhere.
    in_addr v4{};
    if (::inet_pton(AF_INET, AHost.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return AHost == "localhost" || AHost == "::1";
}

bool ParseListen(const std::string& AText, std::string& AHost, int& APort) {
    // The host is either a bracketed IPv6 literal or a plain name or IPv4 address. The port has 1
    // to 5 digits, so "99999" passes the regex but fails the range check below. Port 0 is
    // accepted.
    static const std::regex kForm(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):([0-9]{1,5})$)");
    std::smatch m;
    if (!std::regex_match(AText, m, kForm)) return false;
    AHost = m[1].str();
    // Removes the brackets: "[::1]:8780" gives host "::1" and port 8780.
    if (AHost.front() == '[') AHost = AHost.substr(1, AHost.size() - 2);
    APort = std::stoi(m[2].str());
    return APort <= 65535;
}

std::string CheckSetting(const std::string& AName, const json& AValue, std::string* AId) {
    // One driver, made once, only to ask: its settings list is what SetParameter and the property
    // interface take (a property's second name too).
    static const auto driver = fr::TBaseDriver::Create<fr::TDriver>();
    // The probe driver is shared by every caller, so each check runs under this lock from start to
    // end.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    // "ConnectPwd" is looked up as "ConnectPassword"; any other name goes to the driver unchanged,
    // so a property's second name is resolved by the driver itself.
    const int num = driver->GetPropNum(std::string_view(AName == "ConnectPwd" ? "ConnectPassword" : AName));
    if (num < 0) return fmt::format("no such setting \"{}\"", AName);
    const std::string id = driver->GetProperty(num).ID;
    // The current value is saved so it can be put back once the probe value has been accepted.
    const fr::TVariant saved = driver->GetProperty(num).Value;
    // Arrays, objects and null are refused before the driver sees them. The last argument false is
    // passed to every SetSettingValue call here.
    if (!AValue.is_primitive() || AValue.is_null() || !driver->SetSettingValue(id, SettingVariant(AValue), false))
        return fmt::format("setting \"{}\" does not take {}", AName, AValue.dump());
    // Puts the saved value back so the next check starts from the driver's values as they were.
    driver->SetSettingValue(id, saved, false);
    if (AId) *AId = id;
    return {};
}

// The SQLite default used when the config gives no "journal".
std::string DefaultJournalPath() { return fr::CommonAppDataDir() + fr::kModuleBaseName + "/frd/journal.sqlite3"; }

namespace {

// "pools": {"shop": ["kassa1", "kassa2"]}: ids as for registers, each member a configured register,
// none twice.
void ParsePools(const json& APools, TConfig& AConfig, std::vector<std::string>& AFaults) {
    // A non-object stops pool parsing entirely; a bad pool id or member list only skips that pool.
    if (!APools.is_object()) {
        AFaults.push_back("pools must be an object of pool ids to lists of register ids");
        return;
    }
    for (const auto& [id, members] : APools.items()) {
        if (!IsValidRegisterId(id)) {
            AFaults.push_back(fmt::format("pool id \"{}\": 1 to 32 of A-Z a-z 0-9 _ -", id));
            continue;
        }
        if (!members.is_array() || members.empty()) {
            AFaults.push_back(fmt::format("pool {}: must be a list of at least one register id", id));
            continue;
        }
        std::vector<std::string> pool;
        for (const auto& m : members) {
            // Non-string members are shown as their JSON text in the fault, e.g. 3 or null.
            const std::string name = m.is_string() ? m.get<std::string>() : m.dump();
            // Registers whose id failed its check never reach AConfig.Registers, so a pool naming
            // one gets its own fault as well.
            if (!m.is_string() || !AConfig.Registers.count(name))
                AFaults.push_back(fmt::format("pool {}: no register \"{}\"", id, name));
            else if (std::find(pool.begin(), pool.end(), name) != pool.end())
                AFaults.push_back(fmt::format("pool {}: register \"{}\" given twice", id, name));
            else
                pool.push_back(name);
        }
        // A pool whose members were all bad is still stored, with an empty list; the faults
        // already make the config unusable.
        AConfig.Pools[id] = std::move(pool);
    }
}

}  // namespace

TConfig ParseConfig(const std::string& AText, std::vector<std::string>& AFaults) {
    TConfig c;
    // Parses without exceptions: malformed text yields a discarded value, which is reported as one
    // fault.
    const json j = json::parse(AText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        AFaults.push_back("the config is not a JSON object");
        return c;
    }
    static const char* kKnown[] = {"listen", "token", "token_file", "journal", "allowed_origins", "queue_limit",
                                   "registers", "pools", "callback_prefixes", "callback_secret", "node",
                                   "lease_seconds"};
    // Unknown keys are reported, but parsing carries on so the remaining faults are found too.
    for (const auto& [key, value] : j.items()) {
        bool known = false;
        for (const char* k : kKnown) known = known || key == k;
        if (!known) AFaults.push_back(fmt::format("unknown key \"{}\"", key));
    }
    // Listen comes before the token check because the loopback test reads c.Host. Without "listen"
    // the host stays at its default of 127.0.0.1.
    if (j.contains("listen")) {
        if (!j["listen"].is_string() || !ParseListen(j["listen"].get<std::string>(), c.Host, c.Port))
            AFaults.push_back("listen must be \"ADDR:PORT\"");
    }
    // Both keys are reported as a fault, and then "token" is used.
    if (j.contains("token") && j.contains("token_file")) AFaults.push_back("give token or token_file, not both");
    if (j.contains("token")) {
        if (!j["token"].is_string() || j["token"].get<std::string>().empty()) AFaults.push_back("token must be a non-empty string");
        else c.Token = j["token"].get<std::string>();
    } else if (j.contains("token_file")) {
        if (!j["token_file"].is_string()) AFaults.push_back("token_file must be a string");
        else c.Token = ReadToken(j["token_file"].get<std::string>(), AFaults);
    }
    // This also fires when the token file was refused, since ReadToken left Token empty; that file
    // then yields two faults.
    if (c.Token.empty() && !IsLoopback(c.Host))
        AFaults.push_back(fmt::format("listen {} is not a loopback address: a token is required", c.Host));
    // The default is set first, so the PostgreSQL test below always has a journal location to look
    // at.
    c.Journal = DefaultJournalPath();
    if (j.contains("journal")) {
        if (!j["journal"].is_string() || j["journal"].get<std::string>().empty()) AFaults.push_back("journal must be a path");
        else c.Journal = j["journal"].get<std::string>();
    }
    if (j.contains("node")) {
        if (!j["node"].is_string() || !IsValidRegisterId(j["node"].get<std::string>()))
            AFaults.push_back("node must be 1 to 64 of A-Z a-z 0-9 . _ : -");
        else c.Node = j["node"].get<std::string>();
    }
    if (j.contains("lease_seconds")) {
        if (!j["lease_seconds"].is_number_integer() || j["lease_seconds"].get<std::int64_t>() < 2 ||
            j["lease_seconds"].get<std::int64_t>() > 600)
            AFaults.push_back("lease_seconds must be an integer from 2 to 600");
        else c.LeaseSeconds = j["lease_seconds"].get<int>();
    }
    // IsPostgresLocation decides which journal checks apply: node is required with one, and node
    // or lease_seconds without one is a fault.
    if (IsPostgresLocation(c.Journal)) {
        if (c.Node.empty()) AFaults.push_back("node is required with a PostgreSQL journal (a name unique per node)");
        // The password comes from the usual libpq sources (PGPASSWORD, ~/.pgpass), never the config.
        if (const auto at = c.Journal.find('@'); at != std::string::npos &&
                                                 c.Journal.substr(0, at).find(':', c.Journal.find("://") + 3) != std::string::npos)
            AFaults.push_back("journal: the URI holds a password; put it in ~/.pgpass or PGPASSWORD instead");
    } else if (j.contains("node") || j.contains("lease_seconds")) {
        AFaults.push_back("node and lease_seconds go with a PostgreSQL journal only");
    }
    if (j.contains("allowed_origins")) {
        const json& o = j["allowed_origins"];
        bool ok = o.is_array();
        // Strings that come before a non-string entry are still added; the fault makes the config
        // unusable anyway.
        if (ok)
            for (const auto& e : o) {
                if (!e.is_string()) ok = false;
                else c.AllowedOrigins.push_back(e.get<std::string>());
            }
        if (!ok) AFaults.push_back("allowed_origins must be an array of strings");
    }
    if (j.contains("queue_limit")) {
        if (!j["queue_limit"].is_number_integer() || j["queue_limit"].get<std::int64_t>() < 1 ||
            j["queue_limit"].get<std::int64_t>() > 100000)
            AFaults.push_back("queue_limit must be an integer from 1 to 100000");
        else c.QueueLimit = j["queue_limit"].get<int>();
    }
    if (j.contains("callback_prefixes")) {
        const json& p = j["callback_prefixes"];
        bool ok = p.is_array();
        if (ok)
            for (const auto& e : p) {
                // A prefix that ends inside the host ("http://shop") would also take "http://shop.evil".
                const std::string v = e.is_string() ? e.get<std::string>() : std::string();
                const auto scheme = v.find("://");
                const bool http = v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0;
                if (!http || scheme == std::string::npos || v.find('/', scheme + 3) == std::string::npos) ok = false;
                else c.CallbackPrefixes.push_back(v);
            }
        if (!ok) AFaults.push_back("callback_prefixes must be an array of http:// or https:// URLs, each with a path (\"/\" at least)");
    }
    if (j.contains("callback_secret")) {
        if (!j["callback_secret"].is_string() || j["callback_secret"].get<std::string>().size() < 16)
            AFaults.push_back("callback_secret must be a string of at least 16 characters");
        else c.CallbackSecret = j["callback_secret"].get<std::string>();
    }
    // Runs after both keys are read, so the order of keys in the file does not matter.
    if (!c.CallbackPrefixes.empty() && c.CallbackSecret.empty())
        AFaults.push_back("callback_prefixes need a callback_secret to sign the callbacks with");
    // Without registers the rest is skipped, pools included, because pool members could not be
    // checked.
    if (!j.contains("registers") || !j["registers"].is_object() || j["registers"].empty()) {
        AFaults.push_back("registers must be an object with at least one register");
        return c;
    }
    for (const auto& [id, reg] : j["registers"].items()) {
        if (!IsValidRegisterId(id)) {
            AFaults.push_back(fmt::format("register id \"{}\": 1 to 32 of A-Z a-z 0-9 _ -", id));
            continue;
        }
        TRegisterConfig r;
        // Bad fields within a register add faults but keep the register. A register that is not an
        // object is skipped whole.
        if (!reg.is_object() || (reg.contains("settings") && !reg["settings"].is_object())) {
            AFaults.push_back(fmt::format("register {}: must be {{\"settings\": {{...}}}}", id));
            continue;
        }
        for (const auto& [key, value] : reg.items())
            if (key != "settings" && key != "auto_shift" && key != "close_at")
                AFaults.push_back(fmt::format("register {}: unknown field \"{}\"", id, key));
        if (reg.contains("auto_shift")) {
            if (reg["auto_shift"].is_boolean()) r.AutoShift = reg["auto_shift"].get<bool>();
            else AFaults.push_back(fmt::format("register {}: auto_shift must be true or false", id));
        }
        if (reg.contains("close_at")) {
            const json& at = reg["close_at"];
            int h = -1, m = -1;
            char tail = 0;
            // The length must be exactly 5, and the scan must fill exactly two fields, with no
            // trailing %c; "08:30" gives 8*60+30 = 510.
            if (at.is_string() && at.get<std::string>().size() == 5 &&
                std::sscanf(at.get<std::string>().c_str(), "%2d:%2d%c", &h, &m, &tail) == 2 && h >= 0 && h < 24 &&
                m >= 0 && m < 60)
                r.CloseAt = h * 60 + m;
            else
                AFaults.push_back(fmt::format("register {}: close_at must be \"HH:MM\" (00:00 to 23:59)", id));
        }
        if (reg.contains("settings"))
            for (const auto& [name, value] : reg["settings"].items()) {
                std::string settingId;
                const std::string fault = CheckSetting(name, value, &settingId);
                if (!fault.empty()) AFaults.push_back(fmt::format("register {}: {}", id, fault));
                // Stored even when the check failed, with settingId left empty; the fault already
                // marks the config unusable.
                r.Settings.emplace_back(settingId, value);
            }
        c.Registers[id] = std::move(r);
    }
    // Pools are parsed last because ParsePools checks each member against c.Registers.
    if (j.contains("pools")) ParsePools(j["pools"], c, AFaults);
    return c;
}

TConfig LoadConfig(const std::string& AFileName, std::vector<std::string>& AFaults) {
    // Read as binary so the text reaches the parser byte for byte.
    std::ifstream in(AFileName, std::ios::binary);
    if (!in) {
        AFaults.push_back(fmt::format("{}: cannot be read", AFileName));
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    TConfig c = ParseConfig(text.str(), AFaults);
    // A token written into the config is as secret as a token file.
    struct stat st {};
    // Parsed again only to see whether an inline token is present. Invalid JSON is already
    // reported by ParseConfig, and skips this check.
    const json j = json::parse(text.str(), nullptr, false);
    // Group or others having any permission bit set is refused, as for a token file.
    if (j.is_object() && j.contains("token") && ::stat(AFileName.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
        AFaults.push_back(fmt::format("{}: holds the token and others may read it (mode {:o}); chmod 600 it", AFileName,
                                      st.st_mode & 0777));
    return c;
}

}  // namespace frd
