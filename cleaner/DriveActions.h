// What the walk of a drive decided, handed on one action at a time. The walk
// (DriveSweeper) decides once which shortcut, item, script and folder a clean
// acts on; a list-only run hands each action to the lister (DriveLister, in
// ArtefactList.cpp), which names it, a clean to the executor (DriveExecutor,
// in DriveClean.cpp), which does it. So /n names what a clean would do.
#pragma once

#include <memory>
#include <string>

#include "cleaner/CleanContext.h"
#include "cleaner/DriveSweeper.h"
#include "cleaner/Shortcuts.h"

class DriveActions {
public:
    virtual ~DriveActions() = default;

    // Whether the walk opens each worm shortcut to keep and delete it by that
    // handle later (only reads it otherwise).
    virtual bool OpensShortcuts() const = 0;
    // Whether the items restored have moved once the walk is over: a folder
    // not seen into is named where it lies then.
    virtual bool MovesItems() const = 0;

    // A worm shortcut of a chain: the item it stands for (`hidden`, named by
    // the shortcut when `named`) restored to `target`, then the shortcut
    // kept and deleted. `opened`: the shortcut as the walk opened it in its
    // held `folder` (null: not so opened).
    struct Shortcut {
        std::wstring lnk;
        std::wstring hidden;
        std::wstring target;
        bool named = false;
        std::unique_ptr<OpenedFile> opened;
        HANDLE folder = nullptr;
    };
    struct Restored {
        bool goOn = true;  // false: the walk stops
        RestoreOutcome outcome = RestoreOutcome::Missing;
        DWORD attributes = INVALID_FILE_ATTRIBUTES;  // the item's, Moved
        // Moved: the item is itself a worm shortcut, the chain's next, lying
        // at `now` (opened there when the walk can: `opened`).
        bool wormShortcut = false;
        std::wstring now;
        std::unique_ptr<OpenedFile> opened;
    };
    virtual Restored RestoreItem(Shortcut& shortcut) = 0;

    // A worm shortcut the worm hid in .Trashes goes back to `place` (`taken`:
    // something stands there); true when it is (or would be) back there.
    virtual bool RestoreHiddenShortcut(const std::wstring& hidden, const std::wstring& place, bool taken) = 0;
    // Such a shortcut, come out of .Trashes inside an item restored, is still
    // a worm shortcut at `now`.
    virtual bool StillWormShortcut(const std::wstring& now) = 0;
    // A worm script the walk met is still there once the items are back.
    virtual bool ScriptStays(const std::wstring& script) = 0;
    // The worm script of a numbered folder no user's item claims.
    virtual void ScriptFound(const std::wstring& script) = 0;
    // Its folder deleted whole, when it holds the worm's scripts alone, or
    // its scripts one by one; false when a script, or the folder, stays.
    virtual bool DeleteScripts(const std::wstring& script, const ScriptFolderPlan& plan) = 0;
    // .Trashes removed, when the clean left it empty.
    virtual void RemoveTrashesWhenEmpty(const std::wstring& trashes) = 0;
};

// The list-only run's: each action named on the console and in the run log
// (CleanContext::ListItem), counted for the drive; nothing changed.
class DriveLister : public DriveActions {
public:
    DriveLister(CleanContext& context, int& listed) : context_(context), listed_(listed) {}
    bool OpensShortcuts() const override { return false; }
    bool MovesItems() const override { return false; }
    Restored RestoreItem(Shortcut& shortcut) override;
    bool RestoreHiddenShortcut(const std::wstring& hidden, const std::wstring& place, bool taken) override;
    bool StillWormShortcut(const std::wstring&) override { return true; }  // judged where it lies: nothing moved
    bool ScriptStays(const std::wstring&) override { return true; }        // nothing moved
    void ScriptFound(const std::wstring&) override {}
    bool DeleteScripts(const std::wstring& script, const ScriptFolderPlan& plan) override;
    void RemoveTrashesWhenEmpty(const std::wstring& trashes) override;

private:
    void List(const std::wstring& text);
    CleanContext& context_;
    int& listed_;
};

// The clean's: each action done, by handles, what it did and left recorded
// in the sweep's record of the drive. Detection walks with it too: it stops
// at the first worm shortcut, before any action.
class DriveExecutor : public DriveActions {
public:
    explicit DriveExecutor(DriveSweeper& sweeper) : sweeper_(sweeper) {}
    bool OpensShortcuts() const override { return true; }
    bool MovesItems() const override { return true; }
    Restored RestoreItem(Shortcut& shortcut) override;
    bool RestoreHiddenShortcut(const std::wstring& hidden, const std::wstring& place, bool taken) override;
    bool StillWormShortcut(const std::wstring& now) override;
    bool ScriptStays(const std::wstring& script) override;
    void ScriptFound(const std::wstring& script) override;
    bool DeleteScripts(const std::wstring& script, const ScriptFolderPlan& plan) override;
    void RemoveTrashesWhenEmpty(const std::wstring& trashes) override;

private:
    DriveSweeper& sweeper_;
};
