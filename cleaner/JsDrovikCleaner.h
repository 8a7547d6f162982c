// The cleaner of the JS/Drovik worm: reference checksums of the script host,
// one check per artefact, and the drivers that run them in order.
#pragma once

#include <set>
#include <vector>
#include <string>

#include "cleaner/Cleaner.h"
#include "platform/DirWalker.h"

class JsDrovikCleaner : public IUsermodeCleaner, public ICustomArgumentParser, public IArtefactLister {
public:
    JsDrovikCleaner();
    ~JsDrovikCleaner() override = default;

    // IUsermodeCleaner
    int Detect() override;
    int Clean(ProgressIndicator& progress) override;
    std::wstring GetThreatName() override { return L"JS/Drovik"; }

    // ICustomArgumentParser: every free argument is accepted and ignored.
    bool ParseCustomArguments(const std::list<std::wstring>&) override { return true; }
    void PrintCustomUsage() override {}

    // Fake Explorer startup entry.
    static bool ProcessStartupEntries(bool detectOnly);  // reads no member

    // Script host copies.
    bool ComputeScriptHostChecksums();
    static bool ComputeFileChecksum(const std::wstring& path, std::wstring& checksum);
    bool IsScriptHostCopy(const DirWalkerEntry& entry);

    // User-profile malicious directories.
    bool FindScriptHostCopy(const std::wstring& directory, uint32_t& depth, uint32_t maxDepth);
    bool RemoveMaliciousDirectories();

    // Drives.
    bool SweepVolumes(bool detectOnly);
    bool ProcessDrive(const std::wstring& root, bool detectOnly);
    bool WalkDrive(const std::wstring& directory, std::wstring& scriptPath, bool* found);

    // List-only run: names everything a clean would act on, changes nothing;
    // returns how many items it listed.
    int ListArtefacts() override;

    std::wstring checksum1;  // WINDIR\SysWOW64\wscript.exe
    std::wstring checksum2;  // WINDIR\system32\wscript.exe
    std::set<std::wstring> maliciousDirectories;  // each with its trailing backslash

private:
    void ListItem(const std::wstring& text);
    void ListDrive(const std::wstring& root);
    void ListWalk(const std::wstring& directory, std::wstring& scriptPath);

    bool listOnly_ = false;  // the sweep lists drives instead of cleaning them
    int listed_ = 0;
};

// The three places of the fake startup entry, in the order they are examined.
std::vector<std::wstring> StartupEntryCandidates();
// For a worm shortcut, the hidden item it stands in for and where it goes
// back to; false when the name has no extension.
bool ShortcutItemPaths(const std::wstring& lnkPath, std::wstring& hiddenPath, std::wstring& targetPath);

// Path helpers of the checks.
std::wstring GetParentDirectory(const std::wstring& path);
std::wstring GetFileExtension(const std::wstring& path);
bool IsMaliciousShortcut(const DirWalkerEntry& entry);
bool IsWormScript(const std::wstring& path);
bool RestoreShortcutTarget(const std::wstring& lnkPath);
// The first offset of the n-byte pattern in buffer[0, length), or -1; a
// pattern byte '?' matches any byte, an ASCII letter either case.
int FindBytePattern(const unsigned char* pattern, size_t n, const unsigned char* buffer, size_t length);
int MatchBytePatternAt(const unsigned char* data, size_t length, const unsigned char* pattern, size_t n);
