// A whole-drive sweep of a 200,000-file drive that has a .Trashes and no worm
// files (so the walk never stops early), in process, beside the walk alone,
// beside `find <tree> -name '*.lnk'` (names only) and beside a `find` that
// reads every entry's status, as a Win32 search must to report attributes,
// sizes and times. The goal, same tree: the sweep within 1.15 times the find
// with status. bench/sweep_bench.py measures the whole program the same way,
// with medians of alternating rounds and peak memory. The tree is generated
// once and kept.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cleaner/JsDrovikCleaner.h"
#include "compat/testing.h"
#include "log/LogFile.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTopDirectories = 20;
constexpr int kSubdirectories = 50;
constexpr int kFilesPerDirectory = 200;  // 20 x 50 x 200 = 200,000 files

fs::path DriveRoot() {
    const char* chosen = getenv("DROVIK_BENCH_DRIVE");
    return chosen ? fs::path(chosen) : fs::temp_directory_path() / "drovik-bench-drive-200k";
}

// Documents, photos and the user's own shortcuts (one file in a hundred,
// not worm shortcuts), with the user's items in a .Trashes at the root.
void GenerateDrive(const fs::path& root) {
    if (fs::exists(root / ".generated")) return;
    fs::remove_all(root);
    fs::create_directories(root / ".Trashes");
    const std::string userShortcut(600, 'L');
    for (int top = 0; top < kTopDirectories; ++top) {
        fs::path topDir = top == 0 ? root / ".Trashes" / "old" : root / ("folder" + std::to_string(top));
        for (int sub = 0; sub < kSubdirectories; ++sub) {
            fs::path dir = topDir / ("album " + std::to_string(sub));
            fs::create_directories(dir);
            for (int file = 0; file < kFilesPerDirectory; ++file) {
                bool shortcut = file % 100 == 7;
                std::string name = shortcut ? "link" + std::to_string(file) + ".lnk"
                                            : "IMG_" + std::to_string(10000 + file) + ".jpg";
                std::ofstream(dir / name, std::ios::binary) << (shortcut ? userShortcut : std::string(64, 'x'));
            }
        }
    }
    std::ofstream(root / ".generated") << "complete\n";
}

struct Machine {
    Machine() {
        GenerateDrive(DriveRoot());
        std::string drives = "E=" + DriveRoot().string() + ":removable";
        setenv("WINCOMPAT_DRIVES", drives.c_str(), 1);
        setenv("WINDIR", (fs::temp_directory_path() / "drovik-bench-nowindir").c_str(), 1);
        wincompat::ReloadDrives();
        g_logFile.Open(L"Z:" + fs::path(fs::temp_directory_path() / "drovik-bench.log").wstring());
    }
};

Machine& GetMachine() {
    static Machine machine;
    return machine;
}

void DetectionSweep(benchmark::State& state) {
    GetMachine();
    JsDrovikCleaner cleaner;
    for (auto _ : state) {
        bool found = cleaner.Drives().SweepVolumes(true);
        if (found) state.SkipWithError("the generated drive must hold no worm files");
        benchmark::DoNotOptimize(found);
    }
    state.counters["files"] = kTopDirectories * kSubdirectories * kFilesPerDirectory;
}

// The directory walk alone, with no check per file: the floor under the
// sweep, to tell the cleaner's own cost from the directory search's.
size_t WalkOnly(const std::wstring& directory) {
    size_t files = 0;
    DirWalker walker;
    if (walker.Init(directory) != 0) return 0;
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid) continue;
        if (!entry.isDirectory) {
            ++files;
        } else if (entry.path.back() != L'.') {
            files += WalkOnly(entry.path);
        }
    }
    return files;
}

void DirectoryWalkOnly(benchmark::State& state) {
    GetMachine();
    for (auto _ : state) benchmark::DoNotOptimize(WalkOnly(L"E:\\"));
}

void FindLnk(benchmark::State& state) {
    GetMachine();
    const std::string command = "find '" + DriveRoot().string() + "' -name '*.lnk' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
}

// find made to read each entry's status, as a Win32 directory search must
// to report every entry's attributes: a yardstick nearer the work of the
// search on this host, which also reads each entry's DOS attributes.
void FindLnkWithStatus(benchmark::State& state) {
    GetMachine();
    // The -size test on the other branch makes find read every entry's status.
    const std::string command =
        "find '" + DriveRoot().string() + "' -name '*.lnk' -print -o -size -1G -printf '' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
}

}  // namespace

BENCHMARK(DetectionSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(DirectoryWalkOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(FindLnk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(FindLnkWithStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_MAIN();
