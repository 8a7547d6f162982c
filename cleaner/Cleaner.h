// The contract between the run sequence and a threat cleaner.
#pragma once

#include <cstdint>
#include <list>
#include <string>

class ProgressIndicator;

struct CleanerStatus {
    enum : int { Success = 0, RestartNow = 1, NotFound = 2, RestartRequired = 3, Failure = 4 };
};

class IUsermodeCleaner {
public:
    virtual ~IUsermodeCleaner() = default;
    virtual int Detect() = 0;
    virtual int Clean(ProgressIndicator& progress) = 0;
    virtual std::wstring GetThreatName() = 0;
    virtual std::wstring GetAdditionalInfo() { return {}; }

private:
    int32_t reserved_ = 0;
    std::wstring reservedText_;
};

// How a cleaner takes command-line arguments of its own.
class ICustomArgumentParser {
public:
    virtual ~ICustomArgumentParser() = default;
    // True when the cleaner accepts the free arguments.
    virtual bool ParseCustomArguments(const std::list<std::wstring>& names) = 0;
    virtual void PrintCustomUsage() = 0;
};

// A cleaner that can list what it would clean without cleaning it.
class IArtefactLister {
public:
    virtual ~IArtefactLister() = default;
    virtual int ListArtefacts() = 0;
};

// What a clean did and left, as the run's summary fields ("drives=2
// items_restored=5 ...").
class IRunSummary {
public:
    virtual ~IRunSummary() = default;
    virtual std::wstring SummaryFields() const = 0;
};
