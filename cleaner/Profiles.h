// Every profile of the machine: the running user's from the environment,
// then each one the registry's profile list names, with its roaming data.
// The cleaner is rarely run as the infected user (a technician's account,
// SYSTEM), so the worm's places are searched in every profile.
#pragma once

#include <string>
#include <vector>

#include "platform/Win32.h"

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
    // The hive's Startup folder where it is the profile's own (UserHiveFolder);
    // empty when the hive names none, or none that may be used.
    std::wstring startup;
    // The known folders the user's hive names (Documents, Desktop, ...) that
    // are the profile's own, whole, without a trailing backslash. Only the
    // hive's word: they protect nothing of the worm's.
    std::vector<std::wstring> knownFolders;
};

// What a profile folder named by the registry is compared with: the
// machine's shared folders, none of which is ever a user's own.
struct ProfilePlaces {
    std::wstring windir;
    std::vector<std::wstring> programFiles;
    std::wstring programData;     // the common application data (XP: All Users)
    std::wstring profilesFolder;  // the folder that holds the profiles
    std::wstring publicProfile;   // the Public profile (XP: All Users)
    // Every profile folder of the machine: another user's is never this one's.
    std::vector<std::wstring> profileFolders;
    unsigned osMajor = 6;  // below 6 (2000, XP) roaming data is "Application Data"
    static ProfilePlaces OfThisMachine();
};

// What a user's hive may name. A folder a hive names (AppData, Startup, a
// known folder) is used only where it is that profile's own: inside the
// profile's folder, or a redirect elsewhere that the profile's SID owns,
// with no link on its way. Never the folder of the profiles, another
// profile's, the Public profile, ProgramData, the Windows folder, Program
// Files or a drive root, however it is spelled: the value is expanded for
// the profile, made whole (WholePath) and compared name by name.
struct HiveFolder {
    std::wstring folder;    // the whole path to use, without a trailing backslash; empty when refused
    std::wstring refused;   // why not ("the Windows folder", "another profile's folder", ...)
    bool redirect = false;  // outside the profile's folder, owned by its SID
    bool taken() const { return !folder.empty(); }
};
// `expand`: the value is REG_EXPAND_SZ. Hive files read offline pass their
// values through here too.
HiveFolder UserHiveFolder(const MachineProfile& profile, const std::wstring& value, bool expand,
                          const ProfilePlaces& places);

// Why a folder the registry names must not be searched ("a drive root",
// "the Windows folder", ...); empty when it may be. A broken or planted
// value never widens the search beyond a user's own folder.
std::wstring RefusedFolderReason(const std::wstring& folder, const ProfilePlaces& places);

// %NAME% expanded with the machine's own variables (SystemDrive,
// SystemRoot, windir, ProgramData, ...), and %USERPROFILE% as `profile`
// when it is given. False for any other variable: the runner's own
// (APPDATA, HOMEPATH, ...) would name the wrong user's folder.
bool ExpandForProfile(const std::wstring& text, const std::wstring& profile, std::wstring& expanded);

// The first name on the way from `from` (a whole folder, or a drive root)
// down to `folder` that is a link (or a file, or cannot be read); empty when
// there is none. By name, as Wine shows a link only there.
std::wstring LinkOnTheWay(const std::wstring& folder, const std::wstring& from, DWORD* unreadError = nullptr);

// The roaming data of a profile by the layout of the running Windows.
std::wstring DefaultRoamingFolder(const std::wstring& profile, const ProfilePlaces& places);

// Reads the profiles, logging what it passes over. The running user's comes
// first; each folder once, letter case ignored.
std::vector<MachineProfile> ReadMachineProfiles(const ProfilePlaces& places = ProfilePlaces::OfThisMachine());

// "Profile searched: <folder> (<who>), roaming data: <folder>", as the scan logs it.
std::wstring ProfileSearchedLine(const MachineProfile& profile);

// One folder for Windows (SameName), trailing backslashes ignored.
bool SamePath(const std::wstring& a, const std::wstring& b);
