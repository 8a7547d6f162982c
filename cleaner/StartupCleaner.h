// The worm's fake "Windows Explorer.lnk" in the Startup folders of every
// profile and of all users: found by name and place, told from a user's own
// shortcut of that name by what it starts. The step judges each entry once
// and hands what it found to detection, to a list-only run's lister or to
// the clean's executor (StartupActions).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/CleanContext.h"
#include "cleaner/ProfileCleaner.h"
#include "cleaner/Profiles.h"

// Where a Startup candidate is met: at its real place when its folder is
// a link to the profile's own folder (`followed` names the link); not at
// all when the link leads elsewhere (`refusedLink`).
struct StartupPlace {
    std::wstring entry;
    std::wstring followed;
    std::wstring refusedLink;
    // A look on the way that failed: what could not be looked at and why.
    std::wstring unread;
};

// Why an entry the step met stays.
struct StartupKept {
    enum class Why {
        FolderUnseen,       // its folder could not be looked into (StartupPlace::unread)
        Unseen,             // the entry could not be looked at (`error`)
        Unreadable,         // a file that could not be read: whose it is stays unknown
        Users,              // the user's own shortcut of that name
        // The worm's, and still it stays:
        BehindForeignLink,  // behind a link that leads out of its profile (StartupPlace::refusedLink)
        LiesUnread,         // where the opened entry lies cannot be read (`error`)
        ShownAsTarget,      // a link shown as its target (Wine shows a Linux link so): it lies at `lies`
    };
    StartupKept(Why why, DWORD error = 0, std::wstring lies = std::wstring())
        : why(why), error(error), lies(std::move(lies)) {}
    Why why;
    DWORD error;
    std::wstring lies;
    // The worm's entry, left where a delete could not be trusted.
    bool Worms() const { return why == Why::BehindForeignLink || why == Why::LiesUnread || why == Why::ShownAsTarget; }
};

// What the judgement of each entry hands on. Each returns false to end the
// step there (detection ends at its first find).
class StartupActions {
public:
    virtual ~StartupActions() = default;
    // The worm's entry, to be kept and deleted; `attributes` as it was looked at.
    virtual bool DeleteEntry(const StartupPlace& place, DWORD attributes) = 0;
    virtual bool KeepEntry(const StartupPlace& place, const StartupKept& kept) = 0;
};

class StartupCleaner {
public:
    StartupCleaner(CleanContext& context, const ProfileCleaner& profiles) : context_(context), profiles_(profiles) {}
    StartupCleaner(const StartupCleaner&) = delete;
    StartupCleaner& operator=(const StartupCleaner&) = delete;

    // The Startup folders' candidate entries of every profile and of all users.
    std::vector<std::wstring> Candidates() const;
    StartupPlace PlaceOfStartupEntry(const std::wstring& candidate) const;

    // Judges each entry once, each place once, and hands it on; false when
    // the actions ended the step.
    bool Decide(StartupActions& actions) const;
    // Detection (true at the first worm entry) or the clean (true when one
    // was deleted); each entry kept in the quarantine before it is deleted.
    bool ProcessStartupEntries(bool detectOnly);
    // The clean, with the count of what it removed.
    bool Clean();

    // The clean's result: worm entries gone, and those there now.
    int EntriesDeleted() const { return entriesDeleted_; }
    int WormEntriesPresent() const;

private:
    friend class StartupExecutor;

    // Each candidate's place, each once (a Startup folder that is a link to
    // another of them is met where it leads); false when `visit` ended it.
    bool ForEachPlace(const std::function<bool(const StartupPlace&)>& visit) const;

    CleanContext& context_;
    const ProfileCleaner& profiles_;
    // Startup entries the step could not look at or left: they count as left
    // even where a later look fails.
    std::vector<std::wstring> startupLeft_;
    int entriesDeleted_ = 0;
};

// The three places of the fake startup entry, in the order they are examined.
std::vector<std::wstring> StartupEntryCandidates();
// Those three, the all-users Startup folder the shell names, then the two of
// each profile (from its folder, XP layout, and from its roaming data),
// each once.
std::vector<std::wstring> StartupEntryCandidates(const std::vector<MachineProfile>& profiles);
// Whether a Startup entry is the worm's: a shell link that starts the script
// host or a program in the profile. A user's own "Windows Explorer.lnk" (to
// explorer.exe) is not. `readable` is false when the file could not be read.
// `profiles`, when given, adds every profile's folders to what counts as "in the profile".
bool IsWormStartupEntry(const std::wstring& path, bool* readable = nullptr,
                        const std::vector<MachineProfile>* profiles = nullptr);
