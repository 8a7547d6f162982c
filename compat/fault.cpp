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
#include "compat/internal.h"

#include <cwctype>

namespace wincompat {
namespace {

struct FaultRule {
    unsigned nth;
    uint32_t error;
    FaultMode mode;
};

struct CallEntry {
    unsigned uses = 0;
    std::vector<FaultRule> faults;
};

struct FaultTable {
    std::map<std::string, CallEntry> calls;
    unsigned total = 0;
    unsigned killAt = 0;
    // WINCOMPAT_KILL_AFTER=call:n: the process dies at the first call after
    // use n of `call` (which itself runs to its end).
    std::string killAfterCall;
    unsigned killAfterUse = 0;
    bool killNext = false;
    // WINCOMPAT_PULL_AFTER=call:n:X: drive X is pulled out (its folder moved
    // aside) at the first call after use n of `call`, as a stick pulled
    // while it is being cleaned.
    std::string pullAfterCall;
    unsigned pullAfterUse = 0;
    wchar_t pullLetter = 0;
    bool pullNext = false;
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
    for (const auto& call : Table().calls)
        if (call.second.uses) std::fprintf(out, "%s %u\n", call.first.c_str(), call.second.uses);
    std::fclose(out);
}

}  // namespace

void InjectFault(const std::string& call, unsigned nth, uint32_t error, FaultMode mode) {
    auto& entry = Table().calls[call];
    entry.faults.push_back({entry.uses + nth, error, mode});
}

// Entries stay where they are (the call-site cache points at them); only
// their counts and faults go, and a pull not yet made.
void ClearFaults() {
    for (auto& call : Table().calls) call.second = CallEntry();
    Table().total = 0;
    Table().pullLetter = 0;
    Table().pullNext = false;
}

unsigned CallCount(const std::string& call) {
    auto it = Table().calls.find(call);
    return it == Table().calls.end() ? 0 : it->second.uses;
}

unsigned TotalCallCount() { return Table().total; }

void LoadFaultsFromEnvironment() {
#ifdef WINCOMPAT_NO_FAULTS
    return;
#endif
    static bool reportRegistered = false;
    if (!reportRegistered && std::getenv("WINCOMPAT_CALL_REPORT")) {
        reportRegistered = true;
        std::atexit(WriteCallReport);
    }
    if (const char* kill = std::getenv("WINCOMPAT_KILL_AT")) Table().killAt = unsigned(std::strtoul(kill, nullptr, 10));
    if (const char* after = std::getenv("WINCOMPAT_KILL_AFTER")) {
        const std::string text = after;
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            Table().killAfterCall = text.substr(0, colon);
            Table().killAfterUse = unsigned(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
        }
    }
    if (const char* pull = std::getenv("WINCOMPAT_PULL_AFTER")) {
        std::stringstream parts(pull);
        std::string call, use, letter;
        std::getline(parts, call, ':');
        std::getline(parts, use, ':');
        std::getline(parts, letter, ':');
        if (!call.empty() && letter.size() == 1) {
            Table().pullAfterCall = call;
            Table().pullAfterUse = unsigned(std::strtoul(use.c_str(), nullptr, 10));
            Table().pullLetter = wchar_t(letter[0]);
        }
    }
    const char* rules = std::getenv("WINCOMPAT_FAULTS");
    if (!rules) return;
    std::stringstream all(rules);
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

#ifndef WINCOMPAT_NO_FAULTS
namespace {

// Every Win32 call of the layer passes here, a directory search once per
// entry: the entry of a call name is found by the name's address first, and
// by its text only the first time (or when the address now holds another
// name).
CallEntry& EntryOf(const char* call) {
    struct Slot {
        const char* address = nullptr;
        const std::string* name = nullptr;
        CallEntry* entry = nullptr;
    };
    static Slot slots[256];
    Slot& slot = slots[(reinterpret_cast<uintptr_t>(call) >> 3) & 255];
    if (slot.address == call && std::strcmp(slot.name->c_str(), call) == 0) return *slot.entry;
    auto& item = *Table().calls.try_emplace(call).first;
    slot = Slot{call, &item.first, &item.second};
    return item.second;
}

}  // namespace

bool FaultPoint(const char* call) {
    auto& table = Table();
    ++table.total;
    if (table.killAt != 0 && table.total >= table.killAt) kill(getpid(), SIGKILL);
    if (table.killNext) kill(getpid(), SIGKILL);
    auto& entry = EntryOf(call);
    unsigned use = ++entry.uses;
    if (table.killAfterUse != 0 && use == table.killAfterUse && table.killAfterCall == call) table.killNext = true;
    if (table.pullNext) {
        table.pullNext = false;
        PullDrive(wchar_t(std::towupper(table.pullLetter)));
        table.pullLetter = 0;
    }
    if (table.pullLetter && use == table.pullAfterUse && table.pullAfterCall == call) table.pullNext = true;
    for (const auto& f : entry.faults) {
        if (use == f.nth || (f.mode == FaultMode::Persistent && use > f.nth)) {
            SetLastError(f.error);
            return true;
        }
    }
    return false;
}

#endif

}  // namespace wincompat
