#include "smoke.h"

#include <cstdio>
#include <cstdlib>

#include "crc32.h"
#include "dispatch.h"
#include "host_frame.h"

int32_t smoke_frames;
int32_t smoke_interval = 100;
const char* smoke_output;
uint32_t smoke_hashes[SMOKE_HASH_CAPACITY];
int32_t smoke_hash_frames[SMOKE_HASH_CAPACITY];
int32_t smoke_hash_count;

static void write_smoke_report(FILE* out) {
    std::fprintf(out, "{\n");
    std::fprintf(out, "  \"frames_run\": %llu,\n", (unsigned long long)host_frame);
    std::fprintf(out, "  \"dispatch_miss_count\": %u,\n", unsigned(dispatch_miss_count));
    std::fprintf(out, "  \"dispatch_miss_unique\": %d,\n", miss_unique_count);
    std::fprintf(out, "  \"dispatch_misses\": [");
    for (int i = 0; i < miss_unique_count; ++i)
        std::fprintf(out, "%s\"$%04X\"", i == 0 ? "" : ", ", miss_unique_addrs[i]);
    std::fprintf(out, "],\n");
    std::fprintf(out, "  \"frame_hashes\": {\n");
    for (int i = 0; i < smoke_hash_count; ++i)
        std::fprintf(out, "    \"%d\": \"%08x\"%s\n", smoke_hash_frames[i], smoke_hashes[i],
                     i + 1 < smoke_hash_count ? "," : "");
    std::fprintf(out, "  }\n");
    std::fprintf(out, "}\n");
}

void smoke_step(const uint32_t* frame_buffer) {
    uint64_t f = host_frame;
    // An interval below 1 would divide by zero; every frame is hashed then.
    uint64_t interval = smoke_interval > 0 ? uint64_t(smoke_interval) : 1;
    if (f % interval == 0 && smoke_hash_count < SMOKE_HASH_CAPACITY) {
        smoke_hashes[smoke_hash_count] =
            crc32(reinterpret_cast<const uint8_t*>(frame_buffer), 256 * 240 * sizeof(uint32_t));
        smoke_hash_frames[smoke_hash_count] = int32_t(uint32_t(f));
        ++smoke_hash_count;
    }
    host_frame = f + 1;
    if (int32_t(host_frame) < smoke_frames) return;

    FILE* out = smoke_output ? std::fopen(smoke_output, "w") : nullptr;
    write_smoke_report(out ? out : stdout);
    if (out) std::fclose(out);
    std::fflush(stdout);
    std::exit(0);
}
