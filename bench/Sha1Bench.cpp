// Throughput of our SHA-1 beside OpenSSL's on the same data. OpenSSL is
// linked here only, to measure against; the program never uses it. Run with
// OPENSSL_ia32cap="~0x20000000000:~0x20000000" to hold OpenSSL to its plain
// x86-64 code (no SSSE3, AVX or SHA extensions).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "hash/Sha1.h"

namespace {

std::vector<uint8_t> Data(size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 0x12345678u;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return data;
}

void Ours(benchmark::State& state) {
    auto data = Data(size_t(state.range(0)));
    uint8_t digest[20];
    for (auto _ : state) {
        hash::Sha1 sha1;
        sha1.Update(data.data(), uint32_t(data.size()));
        sha1.GetDigest(digest, sizeof digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpenSsl(benchmark::State& state) {
    auto data = Data(size_t(state.range(0)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* sha1 = EVP_sha1();
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &length, sha1, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// 16 KiB is the read size of the file checksum; 256 KiB its largest file.
BENCHMARK(Ours)->Name("Sha1/ours")->Arg(64)->Arg(16384)->Arg(262144);
BENCHMARK(OpenSsl)->Name("Sha1/openssl")->Arg(64)->Arg(16384)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
