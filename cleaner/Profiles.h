// Every profile of the machine: the running user's from the environment,
// then each one the registry's profile list names, with its roaming data.
// The cleaner is rarely run as the infected user (a technician's account,
// SYSTEM), so the worm's places are searched in every profile.
#pragma once

#include <string>
#include <vector>

// Where a profile's folders were read: its hive loaded under HKEY_USERS (the
// user is logged on), its NTUSER.DAT read as a file, or neither.
enum class FoldersFrom { DefaultLayout, HiveLoaded, HiveFileRead };

struct MachineProfile {
    std::wstring folder;   // no trailing backslash; empty when the running user has no USERPROFILE
    std::wstring sid;      // empty where the profile list does not name it
    std::wstring roaming;  // the roaming application data; empty when none can be named
    bool running = false;  // the running user's, from USERPROFILE and APPDATA
    bool hiveLoaded = false;
    FoldersFrom from = FoldersFrom::DefaultLayout;
    // Its hive names roaming data the run cannot search (a share, a folder
    // that cannot be reached): searched at the default layout only.
    bool unsearched = false;
    // The folders the user's hive names (Documents, Desktop, ...), expanded
    // for this profile, without a trailing backslash: they stay whatever
    // they hold.
    std::vector<std::wstring> knownFolders;
};

// What a profile folder named by the registry is compared with.
struct ProfilePlaces {
    std::wstring windir;
    std::vector<std::wstring> programFiles;
    unsigned osMajor = 6;  // below 6 (2000, XP) roaming data is "Application Data"
    static ProfilePlaces OfThisMachine();
};

// Why a folder the registry names must not be searched ("a drive root",
// "the Windows folder", ...); empty when it may be. A broken or planted
// value never widens the search beyond a user's own folder.
std::wstring RefusedFolderReason(const std::wstring& folder, const ProfilePlaces& places);

// %NAME% expanded with the machine's own variables (SystemDrive,
// SystemRoot, windir, ProgramData, ...), and %USERPROFILE% as `profile`
// when it is given. False for any other variable: the runner's own
// (APPDATA, HOMEPATH, ...) would name the wrong user's folder.
bool ExpandForProfile(const std::wstring& text, const std::wstring& profile, std::wstring& expanded);

// The roaming data of a profile by the layout of the running Windows.
std::wstring DefaultRoamingFolder(const std::wstring& profile, const ProfilePlaces& places);

// Reads the profiles, logging what it passes over. The running user's comes
// first; each folder once, letter case ignored.
std::vector<MachineProfile> ReadMachineProfiles(const ProfilePlaces& places = ProfilePlaces::OfThisMachine());

// "Profile searched: <folder> (<who>), roaming data: <folder>", as the scan logs it.
std::wstring ProfileSearchedLine(const MachineProfile& profile);

// Case-blind comparison of two paths, trailing backslashes ignored.
bool SamePath(const std::wstring& a, const std::wstring& b);
