// Owns a system handle and closes it when the scope ends, also on unwinding.
#pragma once

#include "platform/Win32.h"

class ScopedHandle {
public:
    using CloseFunction = BOOL(WINAPI*)(HANDLE);

    explicit ScopedHandle(HANDLE handle, CloseFunction close = CloseHandle) : handle_(handle), close_(close) {}
    ~ScopedHandle() {
        if (handle_) close_(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
    CloseFunction close_;
};
