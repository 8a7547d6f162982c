// Keeping and deleting in batches, as a database commits a group: up to
// kKeepBatch files are copied into the quarantine with their manifest lines,
// all of them are flushed at once, and only then is each checked and deleted.
// A kill at any point leaves every file either in place or durably kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarantine/Quarantine.h"
#include "quarantine/QuarantineDelete.h"

// Files per batch: past it the flushes cost no less per file (measured on
// ext4 by bench/clean_bench.py, README's longer checks), and a kill leaves at
// most this many kept files for the next run to delete. A benchmark build may
// set another (-DDROVIK_KEEP_BATCH=N) to measure it.
#ifndef DROVIK_KEEP_BATCH
#define DROVIK_KEEP_BATCH 64
#endif
constexpr size_t kKeepBatch = DROVIK_KEEP_BATCH;

class KeepAndDeleteBatch {
public:
    // `kept` false: the copy or its line could not be made durable (a
    // KWTQK01 line says so) and the file was left; otherwise the delete's
    // outcome.
    using Done = std::function<void(const std::wstring& path, bool kept, KeptDelete outcome)>;

    KeepAndDeleteBatch(QuarantineKeeper& keeper, size_t size = kKeepBatch) : keeper_(keeper), size_(size) {}
    // A batch left unfinished (a run that ends in a fault) deletes nothing:
    // its files stay for the next run.
    ~KeepAndDeleteBatch() = default;  // the files it holds open are closed
    KeepAndDeleteBatch(const KeepAndDeleteBatch&) = delete;
    KeepAndDeleteBatch& operator=(const KeepAndDeleteBatch&) = delete;

    // Keeps the file with the batch (Keep's answer: false, with its ERROR
    // line, when it cannot be kept and must stay).
    // `opened`, when given, is the file as the caller holds it open (see
    // OpenedFile): kept from its bytes.
    bool Keep(const std::wstring& path, KeptKind kind, const OpenedFile* opened = nullptr);
    // A file Keep took, deleted once the batch is durable (`clear` as
    // DeleteKeptFile has it); `done` hears how. A full batch is finished here.
    // With `opened` (the one Keep was given), it is checked and deleted
    // through that handle, which the batch holds until then.
    void Delete(const std::wstring& path, DWORD clear, Done done, std::unique_ptr<OpenedFile> opened = nullptr);
    // Flushes the batch and makes its deletes, in the order they were asked.
    void Finish();

private:
    struct Queued {
        std::wstring path;
        DWORD clear;
        Done done;
        std::unique_ptr<OpenedFile> opened;
    };
    QuarantineKeeper& keeper_;
    size_t size_;
    std::vector<Queued> queued_;
    // The volume serial of the drive last kept from: read once per drive (a
    // batch lives for one drive's walk).
    std::wstring volumeRoot_;
    DWORD volume_ = 0;
    bool volumeKnown_ = false;
};
