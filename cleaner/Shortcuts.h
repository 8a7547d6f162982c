// The worm's shortcuts on a drive: whether a file is one, read once by its
// name in the walk's held folder, and the item one stands for moved back
// from .Trashes to the shortcut's place, by handles.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/DirWalker.h"
#include "platform/HeldFolders.h"
#include "platform/PathServices.h"
#include "quarantine/Quarantine.h"

// What became of the item a worm shortcut stands for.
enum class RestoreOutcome {
    Moved,    // back where the shortcut stood
    Missing,  // not in .Trashes: nothing to move
    Left,     // still hidden in .Trashes, named by a KWTDBF02 line
};
// `unread`, when given, is set when the file looked like a link but could not
// be opened or read, so whose it is stays unknown.
// An entry a walk listed by its folder's handle is opened by its name in that
// folder, and read once, as much as the search's size says. `opened`, when
// given, gets a worm shortcut so opened to be deleted later through the same
// handle, read whole (left empty when it could not be so opened).
bool IsMaliciousShortcut(const DirWalkerEntry& entry, bool* unread = nullptr,
                         std::unique_ptr<OpenedFile>* opened = nullptr);
// A name that ends in ".lnk", its letters compared as Windows compares names.
bool IsShortcutName(const std::wstring& path);
// A plain file whose name ends in ".lnk", looked at by its path.
bool IsShortcutFile(const std::wstring& path);
// Such a file that is a worm shortcut.
bool IsWormShortcutFile(const std::wstring& path);
// What became of an item moved by its handle.
enum class HeldMove {
    Moved,
    Missing,  // not there (nor a folder on its way)
    Taken,    // something stands at the destination: nothing was replaced
    Refused,  // a link, or not what was walked, stands on the way (named by an ERROR line)
    Failed,   // an error; GetLastError() says which
};
// Moves a file or folder of a drive to another place on it, never over
// anything: opened as itself by its name in its held folder, renamed by its
// handle into the held destination. `makeVisible` clears a folder's
// read-only and hidden attributes on its handle first. `attributes` gets the
// item's attributes as it was opened.
HeldMove MoveHeldItem(const std::wstring& from, const std::wstring& to, bool makeVisible, DWORD* attributes);
// True when the walk of the drive may go on: the shortcut was deleted, or it
// was kept on purpose beside an item that stays in .Trashes. A moved item's
// attributes, as read before the move, go to `movedAttributes`. With `keep`,
// the shortcut is deleted only once `keep` says its bytes are safe; when it
// says no, the shortcut stays and the walk goes on. With `remove`, that
// deletes the kept shortcut (true when it is gone), not its path. The
// folders are held as RestoreHeldShortcutTarget holds them, for this one
// shortcut.
bool RestoreShortcutTarget(const std::wstring& lnkPath, RestoreOutcome* outcome = nullptr,
                           DWORD* movedAttributes = nullptr,
                           const std::function<bool(const std::wstring&)>& keep = nullptr,
                           const std::function<bool(const std::wstring&)>& remove = nullptr);
// The same for a shortcut in a held folder (`lnkFolder`, the walk's; null:
// held through `ways`): the hidden item's folder held through `ways`, once
// for the files in it, the item opened as itself there and renamed by its
// handle into the shortcut's folder; no path is looked at on the way.
bool RestoreHeldShortcutTarget(const std::wstring& lnkPath, HANDLE lnkFolder, held::HeldWayCache& ways,
                               RestoreOutcome* outcome, DWORD* movedAttributes,
                               const std::function<bool(const std::wstring&)>& keep,
                               const std::function<bool(const std::wstring&)>& remove);

