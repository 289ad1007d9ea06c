// MD5 throughput on 16 KiB blocks: the client's own beside OpenSSL's, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "hostid/md5.h"

namespace {

// Each iteration hashes one block of this size, and SetBytesProcessed multiplies the iteration
// count by it so that both benchmarks report comparable bytes per second.
constexpr size_t kBlock = 16 * 1024;

// Byte i is i * 131 + 7 cut to 8 bits, so both benchmarks hash the same varied data.
std::vector<uint8_t> Block() {
  std::vector<uint8_t> data(kBlock);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void BM_Md5Tessaly(benchmark::State& state) {
  auto data = Block();
  uint8_t digest[16];
  for (auto _ : state) {
    tessaly::hostid::Md5(data.data(), data.size(), digest);
    // Keeps the digest observable so the hashing inside the loop is not dropped as dead work.
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_Md5OpenSSL(benchmark::State& state) {
  auto data = Block();
  uint8_t digest[16];
  unsigned int length = 0;
  // The context is made once outside the timed loop and reset by each EVP_DigestInit_ex, so its
  // allocation is not timed.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md5 = EVP_md5();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md5, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

}  // namespace

BENCHMARK(BM_Md5Tessaly)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Md5OpenSSL)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
