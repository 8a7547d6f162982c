/*
 * Puts one keeper flush between queueing files and deleting them: Finish flushes, drops the files
 * whose copies failed, then deletes the rest and reports each through its callback.
 */
#include "quarantine/QuarantineBatch.h"

#include <cwctype>

namespace {

// "E:\" of "E:\..." or "\\?\E:\..."; empty for a path on no drive letter.
std::wstring DriveRootOf(const std::wstring& path) {
    const size_t at = path.compare(0, 4, L"\\\\?\\") == 0 ? 4 : 0;
    // After the "\\?\" prefix the letter sits at index 4, so such a path needs at least 7
    // characters.
    if (path.size() < at + 3 || path[at + 1] != L':' || path[at + 2] != L'\\') return {};
    // Lowercased so that "E:\" and "e:\" count as one drive.
    return std::wstring(1, wchar_t(std::towlower(path[at]))) + L":\\";
}

}  // namespace

bool KeepAndDeleteBatch::Keep(const std::wstring& path, KeptKind kind, const OpenedFile* opened) {
    const std::wstring root = DriveRootOf(path);
    if (root.empty()) return keeper_.KeepInBatch(path, kind, nullptr, opened);
    if (root != volumeRoot_) {
        volumeRoot_ = root;
        // A failed read is remembered too: later files on this drive pass no serial.
        volumeKnown_ = VolumeSerialOf(path, &volume_);
    }
    return keeper_.KeepInBatch(path, kind, volumeKnown_ ? &volume_ : nullptr, opened);
}

void KeepAndDeleteBatch::Delete(const std::wstring& path, DWORD clear, Done done, std::unique_ptr<OpenedFile> opened) {
    // Its bytes are in the copy now: the batch holds only the handle.
    if (opened) std::vector<unsigned char>().swap(opened->bytes);
    queued_.push_back(Queued{path, clear, std::move(done), std::move(opened)});
    // May run callbacks before Delete returns.
    if (queued_.size() >= size_) Finish();
}

void KeepAndDeleteBatch::Finish() {
    keeper_.Flush();
    std::vector<Queued> batch;
    // Emptied first, so a callback that queues another file cannot disturb this loop.
    batch.swap(queued_);
    for (Queued& item : batch) {
        if (keeper_.TakeNotKept(item.path)) {
            item.done(item.path, false, KeptDelete::Refused);
            continue;
        }
        const KeptDelete outcome = item.opened ? DeleteKeptOpened(keeper_, *item.opened, item.path, item.clear)
                                               : DeleteKeptFile(keeper_, item.path, item.clear);
        // Closed before the callback, because the name goes only with the handle.
        item.opened.reset();
        item.done(item.path, true, outcome);
    }
}
