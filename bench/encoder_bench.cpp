// Encoding a full-size import buffer: thousands of equipment with measurement
// entries, limits and sequences, up to the 8190 records an image holds.
#include "bench/import_builder.h"
#include "codec/encoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tessavo::bench::importBuffer;

// `goalMs`: the time an encode of the buffer should take at most, shown
// beside the figure (0: none).
void encodeBuffer(benchmark::State& state, const std::vector<uint8_t>& buffer, double goalMs = 0)
{
    size_t pages = 0;
    for (auto _ : state) {
        tessavo::codec::resetMeasurementAccumulator();
        encode_v16 encoder(false, buffer.data(), static_cast<int>(buffer.size()), std::string());
        PageStore store;
        encoder.encodeData(store);
        pages = store.size();
        benchmark::DoNotOptimize(store);
    }
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["import_bytes"] = static_cast<double>(buffer.size());
    if (goalMs > 0)
        state.counters["goal_ms"] = goalMs;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

// 4000 equipment, half with limits: 6000 equipment and limit records.
void BM_Encode4000EquipmentHalfWithLimits(benchmark::State& state)
{
    static const std::vector<uint8_t> buffer = importBuffer(10, 10, 40, 2);
    encodeBuffer(state, buffer);
}
BENCHMARK(BM_Encode4000EquipmentHalfWithLimits)->Unit(benchmark::kMillisecond);

// 8000 equipment without limits: the image is nearly full.
void BM_Encode8000Equipment(benchmark::State& state)
{
    static const std::vector<uint8_t> buffer = importBuffer(8, 10, 100, 1 << 30);
    encodeBuffer(state, buffer, 2.0);
}
BENCHMARK(BM_Encode8000Equipment)->Unit(benchmark::kMillisecond);

}  // namespace
