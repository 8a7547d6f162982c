#include "quarantine/QuarantineBatch.h"

#include <cwctype>

namespace {

// "E:\" of "E:\..." or "\\?\E:\..."; empty for a path on no drive letter.
std::wstring DriveRootOf(const std::wstring& path) {
    const size_t at = path.compare(0, 4, L"\\\\?\\") == 0 ? 4 : 0;
    if (path.size() < at + 3 || path[at + 1] != L':' || path[at + 2] != L'\\') return {};
    return std::wstring(1, wchar_t(std::towlower(path[at]))) + L":\\";
}

}  // namespace

bool KeepAndDeleteBatch::Keep(const std::wstring& path, KeptKind kind) {
    const std::wstring root = DriveRootOf(path);
    if (root.empty()) return keeper_.KeepInBatch(path, kind);
    if (root != volumeRoot_) {
        volumeRoot_ = root;
        volumeKnown_ = VolumeSerialOf(path, &volume_);
    }
    return keeper_.KeepInBatch(path, kind, volumeKnown_ ? &volume_ : nullptr);
}

void KeepAndDeleteBatch::Delete(const std::wstring& path, DWORD clear, Done done) {
    queued_.push_back(Queued{path, clear, std::move(done)});
    if (queued_.size() >= size_) Finish();
}

void KeepAndDeleteBatch::Finish() {
    keeper_.Flush();
    std::vector<Queued> batch;
    batch.swap(queued_);
    for (Queued& item : batch) {
        if (keeper_.TakeNotKept(item.path)) {
            item.done(item.path, false, KeptDelete::Refused);
            continue;
        }
        item.done(item.path, true, DeleteKeptFile(keeper_, item.path, item.clear));
    }
}
