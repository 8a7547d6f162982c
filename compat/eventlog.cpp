// The event log: RegisterEventSourceW, ReportEventW, DeregisterEventSource.
//
// Differences from Windows:
// - There is no event log service. Each event is appended, one line of UTF-8
//   JSON, to the file named by WINCOMPAT_EVENTLOG, where a test reads it:
//   {"source": "...", "type": 4, "category": 0, "id": 1, "strings": ["..."]}
//   Without that variable an event goes nowhere and the call succeeds: a
//   Linux host has no log a technician would look in for it.
// - Only the local machine (a null or empty server name) is known.
// - Sources need no registration (see RegOpenKeyExW in registry.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compat/internal.h"

using namespace wincompat;

namespace {

struct EventSource : KernelObject {
    const char* Kind() const override { return "event source"; }
    std::string name;
};

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
            out += escaped;
        } else {
            out += char(ch);
        }
    }
    return out + "\"";
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
    if (FaultPoint("RegisterEventSourceW")) return nullptr;
    if (!source || !*source) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (server && *server) {
        Fail(ERROR_BAD_NETPATH);
        return nullptr;
    }
    auto object = std::make_unique<EventSource>();
    object->name = ToUtf8(source);
    return AddObject(std::move(object));
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID, WORD stringCount, DWORD,
                  LPCWSTR* strings, LPVOID) {
    WINCOMPAT_FAULT("ReportEventW", FALSE);
    EventSource* source = LookupAs<EventSource>(eventLog);
    if (!source) return Fail(ERROR_INVALID_HANDLE);
    if (stringCount && !strings) return Fail(ERROR_INVALID_PARAMETER);
    const char* file = std::getenv("WINCOMPAT_EVENTLOG");
    if (!file || !*file) return TRUE;
    std::string line = "{\"source\": " + JsonString(source->name) + ", \"type\": " + std::to_string(type) +
                       ", \"category\": " + std::to_string(category) + ", \"id\": " + std::to_string(eventId) +
                       ", \"strings\": [";
    for (WORD i = 0; i < stringCount; ++i) line += (i ? ", " : "") + JsonString(strings[i] ? ToUtf8(strings[i]) : "");
    line += "]}\n";
    // One write of the whole line, so the events of parallel runs never interleave.
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return FailErrno();
    const ssize_t written = write(fd, line.data(), line.size());
    const int writeErrno = errno;
    close(fd);
    if (written < 0) {
        errno = writeErrno;
        return FailErrno();
    }
    return size_t(written) == line.size() ? TRUE : Fail(ERROR_WRITE_FAULT);
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    WINCOMPAT_FAULT("DeregisterEventSource", FALSE);
    if (!LookupAs<EventSource>(eventLog)) return Fail(ERROR_INVALID_HANDLE);
    RemoveObject(eventLog);
    return TRUE;
}
