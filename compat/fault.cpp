// The fault table: one entry per named call with its use counter and the
// faults a test asked for.
#include "compat/fault.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "compat/win32.h"

namespace wincompat {
namespace {

struct Fault {
    unsigned nth;
    uint32_t error;
    FaultMode mode;
};

struct CallEntry {
    unsigned uses = 0;
    std::vector<Fault> faults;
};

struct FaultTable {
    std::map<std::string, CallEntry> calls;
    unsigned total = 0;
    unsigned killAt = 0;
};

FaultTable& Table() {
    static FaultTable* table = new FaultTable();  // outlives static destructors
    return *table;
}

// WINCOMPAT_CALL_REPORT=<file>: the uses of every call, one "name count" a
// line, written when the process exits normally, so a whole-program test
// knows which uses of which call it can fail.
void WriteCallReport() {
    const char* file = std::getenv("WINCOMPAT_CALL_REPORT");
    if (!file || !*file) return;
    FILE* out = std::fopen(file, "w");
    if (!out) return;
    for (const auto& call : Table().calls) std::fprintf(out, "%s %u\n", call.first.c_str(), call.second.uses);
    std::fclose(out);
}

}  // namespace

void InjectFault(const std::string& call, unsigned nth, uint32_t error, FaultMode mode) {
    auto& entry = Table().calls[call];
    entry.faults.push_back({entry.uses + nth, error, mode});
}

void ClearFaults() {
    Table().calls.clear();
    Table().total = 0;
}

unsigned CallCount(const std::string& call) {
    auto it = Table().calls.find(call);
    return it == Table().calls.end() ? 0 : it->second.uses;
}

unsigned TotalCallCount() { return Table().total; }

void LoadFaultsFromEnvironment() {
    static bool reportRegistered = false;
    if (!reportRegistered && std::getenv("WINCOMPAT_CALL_REPORT")) {
        reportRegistered = true;
        std::atexit(WriteCallReport);
    }
    if (const char* kill = std::getenv("WINCOMPAT_KILL_AT")) Table().killAt = unsigned(std::strtoul(kill, nullptr, 10));
    const char* spec = std::getenv("WINCOMPAT_FAULTS");
    if (!spec) return;
    std::stringstream all(spec);
    std::string item;
    while (std::getline(all, item, ';')) {
        std::stringstream parts(item);
        std::string name, nth, error, mode;
        std::getline(parts, name, ':');
        std::getline(parts, nth, ':');
        std::getline(parts, error, ':');
        std::getline(parts, mode, ':');
        if (name.empty() || nth.empty()) continue;
        InjectFault(name, unsigned(std::strtoul(nth.c_str(), nullptr, 10)),
                    error.empty() ? ERROR_GEN_FAILURE : uint32_t(std::strtoul(error.c_str(), nullptr, 0)),
                    mode == "persistent" ? FaultMode::Persistent : FaultMode::Once);
    }
}

bool FaultPoint(const char* call) {
    auto& table = Table();
    ++table.total;
    if (table.killAt != 0 && table.total >= table.killAt) kill(getpid(), SIGKILL);
    auto& entry = table.calls[call];
    unsigned use = ++entry.uses;
    for (const auto& f : entry.faults) {
        if (use == f.nth || (f.mode == FaultMode::Persistent && use > f.nth)) {
            SetLastError(f.error);
            return true;
        }
    }
    return false;
}

}  // namespace wincompat
