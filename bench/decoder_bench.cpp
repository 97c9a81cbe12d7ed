// Decoding a full 8192-page image: 40 customers, 160 halls and 160 rooms,
// 1920 equipment with two measurement records and a limit record each, the
// rest erased. Each iteration is one decode as a download runs it: a fresh
// decoder, setDevice, decode_data.
#include "codec/decoder.h"
#include "tests/codec/image_builder.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

const PageStore& fullStore()
{
    static const PageStore store = tessavo::testing::fullImage().store();
    return store;
}

void BM_DecodeFullImage(benchmark::State& state)
{
    const PageStore& store = fullStore();
    int64_t bytes = 0;
    for (auto _ : state) {
        auto decoder = std::make_unique<decode_v16>(false, &store, std::string());
        decoder->setDevice("KAVLO", "12345");
        const bool ok = decoder->decode_data();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(decoder->data()[decoder->length() - 1]);
        bytes = decoder->length();
    }
    state.counters["pages"] = static_cast<double>(store.size());
    state.counters["export_bytes"] = static_cast<double>(bytes);
    state.counters["goal_us"] = 300;  // the most a full image's decode should take
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(store.size()));
}
BENCHMARK(BM_DecodeFullImage)->Unit(benchmark::kMicrosecond);

// The same decode on one decoder object, without its allocation.
void BM_DecodeFullImageReused(benchmark::State& state)
{
    const PageStore& store = fullStore();
    decode_v16 decoder(false, &store, std::string());
    decoder.setDevice("KAVLO", "12345");
    for (auto _ : state) {
        const bool ok = decoder.decode_data();
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(store.size()));
}
BENCHMARK(BM_DecodeFullImageReused)->Unit(benchmark::kMicrosecond);

}  // namespace
