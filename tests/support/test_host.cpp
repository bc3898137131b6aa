// SPDX-License-Identifier: Apache-2.0
// The test host: the host interface's tables as static operations that reach the live TestHost,
// record every call and apply the faults a test injected.
#include "tests/support/test_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace lentora::test {
namespace {

// Emulates the host side of an effect in memory, so that a test can drive the effect's entry point
// and examine the calls it makes back. The tables of a TestHost hold static functions of HostOps,
// which have no host argument and therefore find the one live instance through this pointer. Apart
// from the math functions, they go through Enter first, which numbers and logs the call and picks
// an injected fault, and only then work on layers, parameters, handles or service counts under the
// host's mutex. Reset wipes faults and settings along with the records, so a test configures the
// host after it and before Dispatch.
TestHost* g_current = nullptr;

// Calls that can report failure through their ZR_Err result. The strings must equal the names
// passed to Enter: a call not listed here cannot be given an error code, neither by FailCall nor
// by FailAt.
constexpr const char* kErrorCalls[] = {
    "ReadParam",          "ReleaseParam",       "DeclareParam",     "LoadStringTable",
    "ReleaseStringTable", "FormatText",         "CopyText",         "CopyLayer",
    "ClearLayer",         "PointSample8",       "AreaSample8",      "PointSample16",
    "AreaSample16",       "NearestSampleFloat", "PointSampleFloat", "AreaSampleFloat",
    "Iterate8",           "Iterate16",          "IterateFloat",     "AcquireService",
    "ReleaseService",     "UpdateControl",      "RequestInput",     "FetchInputPixels",
    "ReleaseInputPixels", "FetchOutputPixels",
};

// Subset of kErrorCalls that may also throw. A throwing fault placed by position on a call outside
// this list, such as ReleaseParam, falls back to an error code in Enter.
constexpr const char* kRaisingCalls[] = {
    "ReadParam",     "CopyLayer",    "ClearLayer",         "PointSample8",     "AreaSample8",
    "PointSample16", "AreaSample16", "NearestSampleFloat", "PointSampleFloat", "AreaSampleFloat",
    "Iterate8",      "Iterate16",    "IterateFloat",       "AcquireService",
};

// Taking the array by reference lets the compiler deduce N, so lists of different lengths share
// one search. The comparison is by content, not by pointer.
template <size_t N>
bool Listed(const char* const (&list)[N], const std::string& name) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](const char* entry) { return name == entry; });
}

bool IsThrow(FaultKind kind) {
    return kind == FaultKind::kThrowInt || kind == FaultKind::kThrowRuntime ||
           kind == FaultKind::kThrowBadAlloc;
}

/// The natural failure of a call, or nothing when the call cannot fail.
std::optional<FaultKind> NaturalFailure(const std::string& name) {
    if (Listed(kErrorCalls, name)) return FaultKind::kError;
    // AllocHandle returns a handle and no code, so null is its only way to fail.
    if (name == "AllocHandle") return FaultKind::kNull;
    return std::nullopt;
}

/// Applies a fault to a call that returns ZR_Err: throws for the throwing kinds.
ZR_Err Fail(FaultKind kind, int32_t code) {
    switch (kind) {
        case FaultKind::kThrowInt:
            throw static_cast<int>(code);
        case FaultKind::kThrowRuntime:
            throw std::runtime_error("test host: injected fault");
        case FaultKind::kThrowBadAlloc:
            throw std::bad_alloc();
        // The code is returned as it stands, so a fault carrying 0 looks like success to the
        // caller although the operation stopped early.
        default:
            return code;
    }
}

// Log arguments are stored as int64_t, so a pointer goes through intptr_t, which is wide enough to
// hold it, before it is widened.
int64_t AsInt(const void* pointer) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer));
}

// The right and bottom edges are exclusive: {0, 0, 4, 4} contains (3, 3) but not (4, 3). An empty
// or inverted rectangle contains nothing.
bool Contains(const ZR_Rect& rect, int32_t x, int32_t y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

/// The layer's extent in its own coordinates.
ZR_Rect Extent(const ZR_LayerDef& layer) {
    return {layer.origin_x, layer.origin_y, layer.origin_x + layer.width,
            layer.origin_y + layer.height};
}

// Column and row count from the layer's first pixel, not in layer coordinates, so callers subtract
// the origin first. Nothing is range-checked here; callers test the position against Extent or
// loop within the layer's size. Rows are stepped by row_bytes, which allows for padding at the end
// of a row.
uint8_t* PixelAt(const ZR_LayerDef& layer, int32_t column, int32_t row) {
    return static_cast<uint8_t*>(layer.pixels) + row * layer.row_bytes +
           static_cast<int64_t>(column) * static_cast<int64_t>(PixelBytes(layer.depth));
}

template <typename Channel>
Channel ToChannel(float value, float full) {
    // Clamping first keeps the cast in range for colours outside 0 to 1. lround rounds halves away
    // from zero, so 0.5 at full scale 255 gives 127.5 and is stored as 128.
    const float clamped = std::clamp(value, 0.0f, 1.0f);
    return static_cast<Channel>(std::lround(clamped * full));
}

/// Writes color into one pixel of the given depth.
void StorePixel(uint8_t* pixel, int32_t depth, const ZR_PixelFloat& color) {
    if (depth == ZR_DEPTH_8) {
        const ZR_Pixel8 p{
            ToChannel<uint8_t>(color.alpha, 255.0f), ToChannel<uint8_t>(color.red, 255.0f),
            ToChannel<uint8_t>(color.green, 255.0f), ToChannel<uint8_t>(color.blue, 255.0f)};
        std::memcpy(pixel, &p, sizeof p);
    } else if (depth == ZR_DEPTH_16) {
        const ZR_Pixel16 p{
            ToChannel<uint16_t>(color.alpha, 65535.0f), ToChannel<uint16_t>(color.red, 65535.0f),
            ToChannel<uint16_t>(color.green, 65535.0f), ToChannel<uint16_t>(color.blue, 65535.0f)};
        std::memcpy(pixel, &p, sizeof p);
    } else {
        // Float pixels are stored unclamped. Any depth other than the two integer ones ends up
        // here, so ClearLayer rejects unknown depths before it calls this function.
        std::memcpy(pixel, &color, sizeof color);
    }
}

}  // namespace

// GoogleTest finds this function by argument-dependent lookup and uses it to show calls in failure
// messages. Arguments 3 and 4 with the text abc print as Name(3, 4, "abc"); without arguments the
// leading comma is dropped.
void PrintTo(const HostCall& call, std::ostream* out) {
    *out << call.name << "(";
    for (size_t i = 0; i < call.args.size(); ++i) *out << (i != 0 ? ", " : "") << call.args[i];
    if (!call.text.empty()) *out << (call.args.empty() ? "\"" : ", \"") << call.text << '"';
    *out << ")";
}

// ---------------------------------------------------------------------------------------------
// Layers and pattern pixels
// ---------------------------------------------------------------------------------------------

size_t PixelBytes(int32_t depth) {
    switch (depth) {
        case ZR_DEPTH_8:
            return sizeof(ZR_Pixel8);
        case ZR_DEPTH_16:
            return sizeof(ZR_Pixel16);
        case ZR_DEPTH_FLOAT:
            return sizeof(ZR_PixelFloat);
        // Zero marks an unknown depth. CopyLayer and ClearLayer rely on it as their validity test.
        default:
            return 0;
    }
}

// Negative sizes count as zero for the storage but stay unchanged in the definition, so a test can
// hand the effect a layer with an odd size.
TestLayer::TestLayer(int32_t depth, int32_t width, int32_t height, int32_t origin_x,
                     int32_t origin_y) {
    const size_t pixel_bytes = PixelBytes(depth);
    const size_t columns = width > 0 ? static_cast<size_t>(width) : 0;
    const size_t rows = height > 0 ? static_cast<size_t>(height) : 0;
    // At least one byte is allocated, so the pixel pointer is not null even for an empty layer or
    // an unknown depth.
    storage_.assign(std::max<size_t>(1, pixel_bytes * columns * rows), 0);
    def_.width = width;
    def_.height = height;
    def_.depth = depth;
    // Rows are packed without padding, so the row stride is exactly the width times the pixel
    // size.
    def_.row_bytes = static_cast<int64_t>(pixel_bytes * columns);
    // The definition points into storage_, so a change that reallocates storage_ must set this
    // pointer again.
    def_.pixels = storage_.data();
    def_.origin_x = origin_x;
    def_.origin_y = origin_y;
}

// Sets bytes, not channels: filling a 16-bit layer with 0x12 makes each channel 0x1212. The
// storage keeps its size, so the pixel pointer stays valid.
void TestLayer::Fill(uint8_t byte) { std::fill(storage_.begin(), storage_.end(), byte); }

// Encodes the call in the pixel: red holds the whole part of x, green that of y and blue the
// operation. The coordinates have 16 fraction bits, and only the low 8 bits of the whole part
// survive, so x = 300 << 16 gives red 44. Two positions 256 pixels apart look the same at this
// depth.
ZR_Pixel8 PatternPixel8(SampleOp op, int32_t x, int32_t y) {
    return {255, static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(y >> 16),
            static_cast<uint8_t>(op)};
}

// A 32-bit coordinate shifted right by 16 lies between -32768 and 32767, so columns and rows from
// zero up are kept exactly. Negative ones wrap: -1 becomes 65535.
ZR_Pixel16 PatternPixel16(SampleOp op, int32_t x, int32_t y) {
    return {65535, static_cast<uint16_t>(x >> 16), static_cast<uint16_t>(y >> 16),
            static_cast<uint16_t>(op)};
}

// The whole parts are small enough for a float to hold exactly, so tests can compare for equality,
// and negative positions keep their sign.
ZR_PixelFloat PatternPixelFloat(SampleOp op, int32_t x, int32_t y) {
    return {1.0f, static_cast<float>(x >> 16), static_cast<float>(y >> 16), static_cast<float>(op)};
}

// ---------------------------------------------------------------------------------------------
// The host's operations
// ---------------------------------------------------------------------------------------------

/// The static operations installed in the tables; each reaches the live host.
struct HostOps {
    // A wrong reference is counted and the call goes on, so the effect's behaviour does not change
    // and the test can check the count at the end.
    static void CheckRef(TestHost& host, const void* effect_ref) {
        if (effect_ref != host.EffectRef()) ++host.bad_effect_refs_;
    }

    // Parameters.
    static ZR_Err ReadParam(void* effect_ref, int32_t index, int32_t time, int32_t time_step,
                            uint32_t time_scale, ParamRecord* record) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        if (auto fault =
                host.Enter("ReadParam", {index, time, time_step, time_scale}, {}, true, &code)) {
            return Fail(*fault, code);
        }
        // The bound matches the records that InitParams fills. A failed read returns before the
        // count below, so it leaves nothing outstanding.
        if (index < 0 || index >= 7 || record == nullptr) return TestHost::kHostError;
        *record = host.param_records_[index];
        // The lock is taken only now because Enter locks the same mutex itself; the other
        // operations keep this order too.
        std::lock_guard lock(host.mutex_);
        ++host.outstanding_params_;
        return 0;
    }

    static ZR_Err ReleaseParam(void* effect_ref, ParamRecord* record) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        // A null record is logged as -1, which no real parameter has as its id.
        if (auto fault = host.Enter("ReleaseParam", {record != nullptr ? record->id : -1}, {}, true,
                                    &code)) {
            return Fail(*fault, code);
        }
        std::lock_guard lock(host.mutex_);
        // A release that fails through a fault returns earlier and stays counted as outstanding.
        // More releases than reads drive the count below zero.
        --host.outstanding_params_;
        return 0;
    }

    static ZR_Err DeclareParam(void* effect_ref, int32_t index, const ParamRecord* record) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        auto fault = host.Enter("DeclareParam", {index, record != nullptr ? record->id : -1}, {},
                                true, &code);
        // The record is copied before the fault is applied, so Declared also shows the declaration
        // that was made to fail.
        if (record != nullptr) {
            std::lock_guard lock(host.mutex_);
            host.declared_.push_back(*record);
        }
        if (fault) return Fail(*fault, code);
        return record != nullptr ? 0 : TestHost::kHostError;
    }

    // String table.
    static ZR_Err LoadStringTable(ZR_StringTableRef* ref, int32_t flags) {
        TestHost& host = TestHost::Current();
        int32_t code = 0;
        auto fault = host.Enter("LoadStringTable", {flags}, {}, true, &code);
        if (ref == nullptr) return TestHost::kHostError;
        // On entry the reference holds the effect's own table descriptor. It is kept separately
        // because the reference may be replaced below, while TableText still has to read the
        // entries from the descriptor.
        host.descriptor_ = static_cast<const ZR_StringTable*>(*ref);
        if (fault) {
            // A failing load can either clear the caller's reference or leave it as it was, so a
            // test can check that the effect copes with both.
            if (host.load_failure_clears_ref_) *ref = nullptr;
            return Fail(*fault, code);
        }
        // Swapping in a reference of the host's own shows whether the effect goes on with the
        // value it got back or with its original descriptor. Later lookups and the release are
        // compared with whatever was handed out here.
        if (host.replace_string_table_) *ref = host.HostStringTableRef();
        host.loaded_ref_ = *ref;
        return 0;
    }

    static const char* GetTableString(ZR_StringTableRef ref, int32_t index, int32_t reserved1,
                                      int32_t reserved2) {
        TestHost& host = TestHost::Current();
        // The result can be ignored because no fault kind applies to this name: FailCall and
        // FailEvery refuse it, and a fault placed by position passes it by.
        host.Enter("GetTableString", {index, reserved1, reserved2});
        return host.TableText(ref, index);
    }

    static ZR_Err ReleaseStringTable(ZR_StringTableRef* ref) {
        TestHost& host = TestHost::Current();
        const ZR_StringTableRef value = ref != nullptr ? *ref : nullptr;
        int32_t code = 0;
        if (auto fault = host.Enter("ReleaseStringTable", {AsInt(value)}, {}, true, &code)) {
            return Fail(*fault, code);
        }
        // Null needs its own test: with nothing loaded, loaded_ref_ is null as well and the
        // comparison alone would accept it. A second release is counted as bad for the same
        // reason. The caller's reference is left unchanged, so a lookup through it after the
        // release counts as bad too.
        if (value == nullptr || value != host.loaded_ref_) {
            ++host.bad_string_calls_;
            return TestHost::kHostError;
        }
        host.loaded_ref_ = nullptr;
        return 0;
    }

    // Handles.
    static ZR_Handle AllocHandle(uint64_t size) {
        TestHost& host = TestHost::Current();
        // Whatever fault was chosen shows up as a null handle, since there is no code to return.
        if (host.Enter("AllocHandle", {static_cast<int64_t>(size)})) return nullptr;
        auto block = std::make_unique<TestHost::HandleBlock>();
        // The block is zero-filled and at least one byte long, so even a request for zero bytes
        // gives a master pointer that is not null.
        block->bytes.assign(std::max<uint64_t>(size, 1), 0);
        block->master = block->bytes.data();
        // A handle is the address of the block's master pointer, so the effect dereferences twice
        // to reach the bytes. The block sits on the heap behind a unique_ptr, which keeps this
        // address fixed when ownership moves into the map. It has to be taken before that move,
        // because block is null afterwards.
        ZR_Handle handle = &block->master;
        std::lock_guard lock(host.mutex_);
        host.handles_.emplace(handle, std::move(block));
        return handle;
    }

    static void FreeHandle(ZR_Handle handle) {
        TestHost& host = TestHost::Current();
        // Logs only whether the handle was null, because an address would differ from run to run.
        host.Enter("FreeHandle", {handle != nullptr ? 1 : 0});
        if (handle == nullptr) return;
        std::lock_guard lock(host.mutex_);
        // Nothing is erased for a handle that was never allocated or is already freed, and that is
        // counted as a bad free. Freeing null returned above and is not counted.
        if (host.handles_.erase(handle) == 0) ++host.bad_frees_;
    }

    // Text.
    static ZR_Err FormatText(char* dst, uint32_t capacity, const char* format, uint32_t arg_count,
                             const int64_t* args) {
        TestHost& host = TestHost::Current();
        std::vector<int64_t> logged{capacity, arg_count};
        // The arguments follow the capacity and the argument count in the log entry, so a test can
        // check the values and not only the resulting text.
        for (uint32_t i = 0; i < arg_count && args != nullptr; ++i) logged.push_back(args[i]);
        int32_t code = 0;
        if (auto fault = host.Enter("FormatText", std::move(logged),
                                    format != nullptr ? format : "", true, &code)) {
            return Fail(*fault, code);
        }
        if (dst == nullptr || format == nullptr) return TestHost::kHostError;
        // There is no room even for the terminator, so the destination is left untouched and the
        // call succeeds.
        if (capacity == 0) return 0;
        size_t length = 0;
        auto put = [&](char c) {
            // Keeps one byte free for the terminator: with capacity 4, "abcd" is stored as "abc".
            // The rest is dropped without an error.
            if (length + 1 < capacity) dst[length++] = c;
        };
        uint32_t used = 0;
        for (const char* p = format; *p != '\0';) {
            // Escapes and placeholders count only when arguments are passed; with none, the format
            // is copied as it stands, so "100%%" keeps both signs. With the single argument 5,
            // "%ld%%" becomes "5%". A "%ld" beyond the last argument is copied literally, so args
            // is never read past its end.
            if (arg_count != 0 && p[0] == '%' && p[1] == '%') {
                put('%');
                p += 2;
            } else if (arg_count != 0 && args != nullptr && std::strncmp(p, "%ld", 3) == 0 &&
                       used < arg_count) {
                // The longest 64-bit value, the minimum, takes 20 characters with its sign, which
                // leaves room for the terminator.
                char number[24];
                std::snprintf(number, sizeof number, "%lld", static_cast<long long>(args[used++]));
                for (const char* n = number; *n != '\0'; ++n) put(*n);
                p += 3;
            } else {
                put(*p++);
            }
        }
        dst[length] = '\0';
        return 0;
    }

    static ZR_Err CopyText(char* dst, uint32_t capacity, const char* src) {
        TestHost& host = TestHost::Current();
        int32_t code = 0;
        if (auto fault =
                host.Enter("CopyText", {capacity}, src != nullptr ? src : "", true, &code)) {
            return Fail(*fault, code);
        }
        if (dst == nullptr || src == nullptr) return TestHost::kHostError;
        // Must come before the length is computed: capacity is unsigned, so 0 - 1 would wrap to
        // the largest value and let the whole text be copied.
        if (capacity == 0) return 0;
        const size_t length = std::min<size_t>(std::strlen(src), capacity - 1);
        std::memcpy(dst, src, length);
        dst[length] = '\0';
        return 0;
    }

    // Math: counted, not logged.
    static double Sqrt(double x) {
        // The math functions bypass Enter, so they do not advance the call position that FailAt
        // counts and cannot be made to fail.
        ++TestHost::Current().sqrt_calls_;
        return std::sqrt(x);
    }
    static double Tan(double x) {
        ++TestHost::Current().tan_calls_;
        return std::tan(x);
    }
    static double Atan2(double y, double x) {
        ++TestHost::Current().atan2_calls_;
        return std::atan2(y, x);
    }
    static double Cos(double x) {
        ++TestHost::Current().cos_calls_;
        return std::cos(x);
    }

    // Layers.
    static ZR_Err CopyLayer(void* effect_ref, const ZR_LayerDef* source, ZR_LayerDef* output,
                            const ZR_Rect* source_rect, const ZR_Rect* output_rect) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        if (auto fault = host.Enter(
                "CopyLayer", {source_rect != nullptr ? 1 : 0, output_rect != nullptr ? 1 : 0}, {},
                true, &code)) {
            return Fail(*fault, code);
        }
        // No depth conversion takes place: both layers must share one known depth.
        if (source == nullptr || output == nullptr || source->depth != output->depth ||
            PixelBytes(output->depth) == 0) {
            return TestHost::kHostError;
        }
        // Output pixels of out_rect take the source pixel at the same offset in src_rect; a null
        // source rect is the output rect, so null rects copy by layer coordinates.
        const ZR_Rect out_rect = output_rect != nullptr ? *output_rect : Extent(*output);
        const ZR_Rect src_rect = source_rect != nullptr ? *source_rect : out_rect;
        const ZR_Rect out_extent = Extent(*output);
        const ZR_Rect src_extent = Extent(*source);
        const size_t bytes = PixelBytes(output->depth);
        for (int32_t y = out_rect.top; y < out_rect.bottom; ++y) {
            for (int32_t x = out_rect.left; x < out_rect.right; ++x) {
                // Parts of the output rectangle outside the layer are skipped, so a rectangle
                // larger than the layer does not write past its storage.
                if (!Contains(out_extent, x, y)) continue;
                uint8_t* dst = PixelAt(*output, x - output->origin_x, y - output->origin_y);
                // The offset within the output rectangle is carried over to the source rectangle.
                // With output left 10 and source left 100, output column 12 reads source column
                // 102. Nothing is scaled when the sizes differ.
                const int32_t sx = x - out_rect.left + src_rect.left;
                const int32_t sy = y - out_rect.top + src_rect.top;
                if (Contains(src_rect, sx, sy) && Contains(src_extent, sx, sy)) {
                    std::memcpy(dst, PixelAt(*source, sx - source->origin_x, sy - source->origin_y),
                                bytes);
                } else {
                    // Output pixels without a source pixel become zero in every channel, alpha
                    // included, rather than keeping their old content. This happens where the
                    // source rectangle is smaller than the output rectangle or reaches outside the
                    // source layer.
                    std::memset(dst, 0, bytes);
                }
            }
        }
        return 0;
    }

    static ZR_Err ClearLayer(void* effect_ref, const ZR_PixelFloat* color, const ZR_Rect* rect,
                             ZR_LayerDef* output) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        if (auto fault =
                host.Enter("ClearLayer", {color != nullptr ? 1 : 0, rect != nullptr ? 1 : 0}, {},
                           true, &code)) {
            return Fail(*fault, code);
        }
        if (output == nullptr || PixelBytes(output->depth) == 0) return TestHost::kHostError;
        // A null colour clears to zero in every channel, and a null rectangle stands for the whole
        // layer.
        const ZR_PixelFloat fill = color != nullptr ? *color : ZR_PixelFloat{};
        const ZR_Rect area = rect != nullptr ? *rect : Extent(*output);
        const ZR_Rect extent = Extent(*output);
        for (int32_t y = area.top; y < area.bottom; ++y) {
            for (int32_t x = area.left; x < area.right; ++x) {
                if (!Contains(extent, x, y)) continue;
                StorePixel(PixelAt(*output, x - output->origin_x, y - output->origin_y),
                           output->depth, fill);
            }
        }
        return 0;
    }

    // Sampling: records the call and writes the pattern pixel of the operation.
    template <typename Pixel, Pixel (*Pattern)(SampleOp, int32_t, int32_t)>
    static ZR_Err Sample(const char* name, SampleOp op, void* effect_ref, int32_t x, int32_t y,
                         const SampleRequest* request, Pixel* out) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        // Counted before a fault can stop the call, so SampleCalls includes the calls that failed.
        ++host.sample_calls_[static_cast<int32_t>(op)];
        std::vector<int64_t> args;
        // With recording off, the argument list is not built and the call is not logged, which
        // keeps large renders cheap. Enter still runs, so positions, occurrences and faults behave
        // the same either way.
        if (host.record_sampling_) {
            args = {x, y, request != nullptr ? request->x_radius : 0,
                    request != nullptr ? request->y_radius : 0,
                    request != nullptr ? request->area : 0};
        }
        int32_t code = 0;
        if (auto fault = host.Enter(name, std::move(args), {}, host.record_sampling_, &code)) {
            return Fail(*fault, code);
        }
        // The result depends only on the operation and the coordinates; the source pixels are not
        // read. A test can thus tell from an output pixel which operation ran and where it
        // sampled.
        if (out == nullptr) return TestHost::kHostError;
        *out = Pattern(op, x, y);
        return 0;
    }

    // The wrappers give the template the plain signatures that the tables need. The name, the
    // operation and the pattern must agree in each, and the name must match the fault lists above.
    static ZR_Err PointSample8(void* r, int32_t x, int32_t y, const SampleRequest* q,
                               ZR_Pixel8* o) {
        return Sample<ZR_Pixel8, PatternPixel8>("PointSample8", SampleOp::kPoint8, r, x, y, q, o);
    }
    static ZR_Err AreaSample8(void* r, int32_t x, int32_t y, const SampleRequest* q, ZR_Pixel8* o) {
        return Sample<ZR_Pixel8, PatternPixel8>("AreaSample8", SampleOp::kArea8, r, x, y, q, o);
    }
    static ZR_Err PointSample16(void* r, int32_t x, int32_t y, const SampleRequest* q,
                                ZR_Pixel16* o) {
        return Sample<ZR_Pixel16, PatternPixel16>("PointSample16", SampleOp::kPoint16, r, x, y, q,
                                                  o);
    }
    static ZR_Err AreaSample16(void* r, int32_t x, int32_t y, const SampleRequest* q,
                               ZR_Pixel16* o) {
        return Sample<ZR_Pixel16, PatternPixel16>("AreaSample16", SampleOp::kArea16, r, x, y, q, o);
    }
    static ZR_Err NearestSampleFloat(void* r, int32_t x, int32_t y, const SampleRequest* q,
                                     ZR_PixelFloat* o) {
        return Sample<ZR_PixelFloat, PatternPixelFloat>("NearestSampleFloat",
                                                        SampleOp::kNearestFloat, r, x, y, q, o);
    }
    static ZR_Err PointSampleFloat(void* r, int32_t x, int32_t y, const SampleRequest* q,
                                   ZR_PixelFloat* o) {
        return Sample<ZR_PixelFloat, PatternPixelFloat>("PointSampleFloat", SampleOp::kPointFloat,
                                                        r, x, y, q, o);
    }
    static ZR_Err AreaSampleFloat(void* r, int32_t x, int32_t y, const SampleRequest* q,
                                  ZR_PixelFloat* o) {
        return Sample<ZR_PixelFloat, PatternPixelFloat>("AreaSampleFloat", SampleOp::kAreaFloat, r,
                                                        x, y, q, o);
    }

    // Iterations: serial, row by row, stopping at the first kernel error.
    template <typename Pixel, typename Kernel>
    static ZR_Err Iterate(const char* name, int32_t depth, const HostRequest* request,
                          int32_t progress_base, int32_t progress_final, const ZR_LayerDef* source,
                          const ZR_Rect* area, void* refcon, Kernel kernel, ZR_LayerDef* output) {
        TestHost& host = TestHost::Current();
        int32_t code = 0;
        // The request is logged as 1 only when it is this host's own, so a test can see whether
        // the effect passed on the request it was given.
        if (auto fault = host.Enter(name,
                                    {progress_base, progress_final, source != nullptr ? 1 : 0,
                                     area != nullptr ? 1 : 0, request == &host.request ? 1 : 0},
                                    {}, true, &code)) {
            return Fail(*fault, code);
        }
        // Each iteration accepts only an output of its own depth, because the row loop casts the
        // pixels to that type.
        if (kernel == nullptr || output == nullptr || output->depth != depth) {
            return TestHost::kHostError;
        }
        // Walks the whole output layer and uses the area only as a filter, so an area reaching
        // beyond the layer has no extra effect. No lock is held here, since a kernel may call back
        // into host operations that lock the mutex themselves.
        for (int32_t row = 0; row < output->height; ++row) {
            for (int32_t column = 0; column < output->width; ++column) {
                // The kernel receives layer coordinates, not offsets. For an output with origin
                // (10, 20), the first pixel is (10, 20), and in a source with origin (8, 20) it is
                // found at column 2, row 0.
                const int32_t x = column + output->origin_x;
                const int32_t y = row + output->origin_y;
                if (area != nullptr && !Contains(*area, x, y)) continue;
                // Stays null when there is no source, when the source has another depth or when it
                // does not cover this position, so a kernel that reads its input must allow for
                // null.
                const Pixel* in = nullptr;
                if (source != nullptr && source->depth == depth &&
                    Contains(Extent(*source), x, y)) {
                    in = reinterpret_cast<const Pixel*>(
                        PixelAt(*source, x - source->origin_x, y - source->origin_y));
                }
                auto* out = reinterpret_cast<Pixel*>(PixelAt(*output, column, row));
                ++host.kernel_calls_;
                // Pixels already written stay as they are when a kernel stops the iteration. Its
                // code is returned unchanged, and an exception from it passes through to the
                // effect.
                if (const ZR_Err err = kernel(refcon, x, y, in, out); err != 0) return err;
            }
        }
        return 0;
    }

    static ZR_Err Iterate8(const HostRequest* q, int32_t b, int32_t f, const ZR_LayerDef* s,
                           const ZR_Rect* a, void* r, ZR_Kernel8 k, ZR_LayerDef* o) {
        return Iterate<ZR_Pixel8>("Iterate8", ZR_DEPTH_8, q, b, f, s, a, r, k, o);
    }
    static ZR_Err Iterate16(const HostRequest* q, int32_t b, int32_t f, const ZR_LayerDef* s,
                            const ZR_Rect* a, void* r, ZR_Kernel16 k, ZR_LayerDef* o) {
        return Iterate<ZR_Pixel16>("Iterate16", ZR_DEPTH_16, q, b, f, s, a, r, k, o);
    }
    static ZR_Err IterateFloat(const HostRequest* q, int32_t b, int32_t f, const ZR_LayerDef* s,
                               const ZR_Rect* a, void* r, ZR_KernelFloat k, ZR_LayerDef* o) {
        return Iterate<ZR_PixelFloat>("IterateFloat", ZR_DEPTH_FLOAT, q, b, f, s, a, r, k, o);
    }

    // Services.
    static ZR_Err AcquireService(const char* name, int32_t version, const void** slot) {
        return TestHost::Current().AcquireServiceImpl(name, version, slot);
    }
    static ZR_Err ReleaseService(const char* name, int32_t version) {
        return TestHost::Current().ReleaseServiceImpl(name, version);
    }

    static ZR_Err UpdateControl(void* effect_ref, int32_t index, const ParamRecord* record) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        auto fault =
            host.Enter("UpdateControl",
                       {index, record != nullptr ? static_cast<int64_t>(record->ui_flags) : -1}, {},
                       true, &code);
        // As in DeclareParam, the record is copied before the fault is applied, so Updates also
        // lists the attempt that failed.
        if (record != nullptr) {
            std::lock_guard lock(host.mutex_);
            host.updates_.emplace_back(index, *record);
        }
        if (fault) return Fail(*fault, code);
        return record != nullptr ? 0 : TestHost::kHostError;
    }

    // Region callbacks.
    static ZR_Err RequestInput(void* effect_ref, int32_t layer_index, uint32_t request_id,
                               const RegionRequest* region, int32_t time, int32_t time_step,
                               uint32_t time_scale, InputResult* result) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        std::vector<int64_t> args{layer_index, request_id};
        // The rectangle is logged only when a region was given, so an entry has nine arguments
        // with a region and five without.
        if (region != nullptr) {
            args.insert(args.end(), {region->rect.left, region->rect.top, region->rect.right,
                                     region->rect.bottom});
        }
        args.insert(args.end(), {time, time_step, time_scale});
        int32_t code = 0;
        auto fault = host.Enter("RequestInput", std::move(args), {}, true, &code);
        // Stored before the fault and the null checks, so RequestedRegions shows the regions asked
        // for even when the request fails.
        if (region != nullptr) {
            std::lock_guard lock(host.mutex_);
            host.requested_regions_.push_back(*region);
        }
        if (fault) return Fail(*fault, code);
        if (region == nullptr || result == nullptr) return TestHost::kHostError;
        // Without a preset result the answer covers the full request size from (0, 0), so an input
        // of 1920 x 1080 gives {0, 0, 1920, 1080} for both rectangles.
        if (host.input_result_) {
            *result = *host.input_result_;
        } else {
            *result = InputResult{};
            result->produced_rect = {0, 0, host.request.width, host.request.height};
            result->reachable_rect = result->produced_rect;
        }
        return 0;
    }

    static ZR_Err FetchInputPixels(void* effect_ref, int32_t layer_index, ZR_LayerDef** layer) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        if (auto fault = host.Enter("FetchInputPixels", {layer_index}, {}, true, &code)) {
            return Fail(*fault, code);
        }
        // Hands out the test's own layer without copying it. Until SetRegionLayers has been called
        // the pointer is null and the fetch fails.
        if (layer == nullptr || host.region_input_ == nullptr) return TestHost::kHostError;
        *layer = host.region_input_;
        return 0;
    }

    static ZR_Err ReleaseInputPixels(void* effect_ref, int32_t layer_index) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        if (auto fault = host.Enter("ReleaseInputPixels", {layer_index}, {}, true, &code)) {
            return Fail(*fault, code);
        }
        // Nothing is tracked here; whether fetches and releases balance can be seen only from the
        // log.
        return 0;
    }

    static ZR_Err FetchOutputPixels(void* effect_ref, ZR_LayerDef** layer) {
        TestHost& host = TestHost::Current();
        CheckRef(host, effect_ref);
        int32_t code = 0;
        if (auto fault = host.Enter("FetchOutputPixels", {}, {}, true, &code)) {
            return Fail(*fault, code);
        }
        if (layer == nullptr || host.region_output_ == nullptr) return TestHost::kHostError;
        *layer = host.region_output_;
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------
// TestHost
// ---------------------------------------------------------------------------------------------

TestHost::TestHost() {
    // The static operations can reach just one host. Aborting is clearer than letting a second
    // instance silently take over the calls meant for the first.
    if (g_current != nullptr) {
        std::fprintf(stderr, "test host: a second TestHost was constructed\n");
        std::abort();
    }
    g_current = this;
    Reset();
}

// Clearing the pointer lets the next test construct its host, and makes an operation called in
// between stop in Current instead of using a destroyed object.
TestHost::~TestHost() { g_current = nullptr; }

TestHost& TestHost::Current() {
    if (g_current == nullptr) {
        std::fprintf(stderr, "test host: a host operation was called without a TestHost\n");
        std::abort();
    }
    return *g_current;
}

void TestHost::Reset() {
    // Held to the end of the function, so InstallTables and InitParams run under it and must not
    // lock the mutex or call an accessor that does.
    std::lock_guard lock(mutex_);
    log_.clear();
    // Occurrences and positions start again, so the first call after a reset is number 1 for both
    // FailCall and FailAt.
    occurrences_.clear();
    position_ = 0;
    record_sampling_ = true;
    rules_.clear();
    positional_.clear();
    applied_.clear();
    for (auto* counter : {&sqrt_calls_, &tan_calls_, &atan2_calls_, &cos_calls_, &kernel_calls_,
                          &bad_effect_refs_}) {
        counter->store(0);
    }
    for (auto& counter : sample_calls_) counter.store(0);

    outstanding_params_ = 0;
    declared_.clear();
    updates_.clear();

    replace_string_table_ = false;
    load_failure_clears_ref_ = false;
    string_overrides_.clear();
    descriptor_ = nullptr;
    loaded_ref_ = nullptr;
    bad_string_calls_ = 0;

    // Frees the blocks the effect has not given back, so handles from before the reset must not be
    // used again. The request is rebuilt below, which also drops its global handle.
    handles_.clear();
    bad_frees_ = 0;

    // Returns every service to its default mode and its counts to zero.
    service_configs_.clear();
    region_input_ = nullptr;
    region_output_ = nullptr;
    input_result_.reset();
    requested_regions_.clear();

    InstallTables();
    InitParams();

    // Built anew with pointers to this host's own tables, so anything a test set in the request or
    // the reply before the reset is lost. The input size has to be set again through
    // SetInputLayer.
    request = HostRequest{};
    request.params = &param_ops;
    request.strings = &string_ops;
    request.utils = &utils;
    request.effect_ref = EffectRef();
    request.quality = ZR_QUALITY_DRAFT;
    request.current_time = 0;
    request.time_step = 1;
    request.time_scale = 24;
    request.downsample_x = {1, 1};
    request.downsample_y = {1, 1};
    request.pixel_aspect = {1, 1};
    request.services = &services;
    reply = HostReply{};
}

void TestHost::InstallTables() {
    // These tables are filled by position, so the order must follow the fields of the struct; the
    // utility table below is filled by name. As Reset runs this function, it also undoes
    // operations a test has replaced in the tables.
    param_ops = {HostOps::ReadParam, HostOps::ReleaseParam, HostOps::DeclareParam};
    string_ops = {HostOps::LoadStringTable, HostOps::GetTableString, HostOps::ReleaseStringTable};
    utils = ZR_UtilityTable{};
    utils.AllocHandle = HostOps::AllocHandle;
    utils.FreeHandle = HostOps::FreeHandle;
    utils.FormatText = HostOps::FormatText;
    utils.CopyText = HostOps::CopyText;
    utils.Sqrt = HostOps::Sqrt;
    utils.Tan = HostOps::Tan;
    utils.Atan2 = HostOps::Atan2;
    utils.Cos = HostOps::Cos;
    utils.CopyLayer = HostOps::CopyLayer;
    utils.ClearLayer = HostOps::ClearLayer;
    utils.PointSample8 = HostOps::PointSample8;
    utils.AreaSample8 = HostOps::AreaSample8;
    utils.PointSample16 = HostOps::PointSample16;
    utils.AreaSample16 = HostOps::AreaSample16;
    utils.Iterate8 = HostOps::Iterate8;
    utils.Iterate16 = HostOps::Iterate16;
    services = {HostOps::AcquireService, HostOps::ReleaseService};
    param_utils = {HostOps::UpdateControl};
    sampling_float = {HostOps::NearestSampleFloat, HostOps::PointSampleFloat,
                      HostOps::AreaSampleFloat};
    iterate_float = {HostOps::IterateFloat};
    negotiate_callbacks = {HostOps::RequestInput};
    render_callbacks = {HostOps::FetchInputPixels, HostOps::ReleaseInputPixels,
                        HostOps::FetchOutputPixels};
}

void TestHost::InitParams() {
    for (int32_t i = 0; i < 7; ++i) {
        param_records_[i] = ParamRecord{};
        param_records_[i].id = i;
        // The list passed to the effect points at the same records that ReadParam copies from, so
        // a setter's change is seen by both routes.
        param_list_[i] = &param_records_[i];
    }
    // Each slot's type must fit the union member its setter writes: SetFov uses the slider in slot
    // 1, SetReverse and SetOptimal the checkboxes in 2 and 5, SetOrientation and SetResize the
    // popups in 3 and 6, and SetCenter the point in 4.
    param_records_[0].type = ZR_PARAM_LAYER;
    param_records_[1].type = ZR_PARAM_FIXED_SLIDER;
    param_records_[2].type = ZR_PARAM_CHECKBOX;
    param_records_[3].type = ZR_PARAM_POPUP;
    param_records_[3].u.popup.value = 1;
    param_records_[3].u.popup.choice_count = 3;
    param_records_[3].u.popup.default_choice = 1;
    param_records_[4].type = ZR_PARAM_POINT;
    // Point coordinates carry 16 fraction bits, so 50 is stored as 50 * 65536 = 3276800.
    param_records_[4].u.point.x = 50 << 16;
    param_records_[4].u.point.y = 50 << 16;
    param_records_[4].u.point.default_x = 50 << 16;
    param_records_[4].u.point.default_y = 50 << 16;
    param_records_[5].type = ZR_PARAM_CHECKBOX;
    param_records_[6].type = ZR_PARAM_POPUP;
    param_records_[6].u.popup.value = 1;
    param_records_[6].u.popup.choice_count = 4;
    param_records_[6].u.popup.default_choice = 1;
}

// The request and the reply are passed by address and are not cleared between commands, so what
// the effect writes there is still present at the next dispatch.
ZR_Err TestHost::Dispatch(ZR_FilterMain filter_main, int32_t command, ZR_LayerDef* output,
                          RenderExtra* extra) {
    return filter_main(command, &request, &reply, param_list_, output, extra);
}

// Returns the fault to apply, or nothing when the call should proceed; carrying it out is left to
// the caller, after the lock is released. A fault placed by position wins over the rules, and
// among the rules the first one registered that matches wins.
std::optional<FaultKind> TestHost::Enter(const char* name, std::vector<int64_t> args,
                                         std::string text, bool log, int32_t* code) {
    std::lock_guard lock(mutex_);
    // Counts from 1 and includes calls that are not logged, so a position is not an index into the
    // log.
    const int64_t position = ++position_;
    const int occurrence = static_cast<int>(++occurrences_[name]);
    // Logged before a fault is chosen, so a call that is made to fail appears in the log as well.
    if (log) log_.push_back({name, std::move(args), std::move(text)});

    std::optional<Fault> chosen;
    if (auto it = positional_.find(position); it != positional_.end()) {
        const Fault wanted = it->second;
        // A kind the call cannot show is replaced by its natural failure with the same code. A
        // runtime-error throw placed on ReleaseParam becomes an error code, on AllocHandle a null
        // handle, and on FreeHandle nothing at all, in which case the rules below still get their
        // turn.
        const bool allowed = wanted.kind != FaultKind::kNatural && Allows(name, wanted.kind);
        if (allowed) {
            chosen = wanted;
        } else if (auto natural = NaturalFailure(name)) {
            chosen = Fault{*natural, wanted.code};
        }
    }
    if (!chosen) {
        for (const FaultRule& rule : rules_) {
            // Occurrence 0, set by FailEvery, matches each call of that name.
            if (rule.name == name && (rule.occurrence == 0 || rule.occurrence == occurrence)) {
                chosen = rule.fault;
                // The dereference relies on FailCall and FailEvery, which accept the natural kind
                // only for names that have a natural failure.
                if (chosen->kind == FaultKind::kNatural) chosen->kind = *NaturalFailure(name);
                break;
            }
        }
    }
    if (!chosen) return std::nullopt;
    // Records the kind after it has been resolved, so AppliedFaults shows what the effect really
    // met and not what the test asked for.
    applied_.push_back({position, name, chosen->kind});
    if (code != nullptr) *code = chosen->code;
    return chosen->kind;
}

std::vector<HostCall> TestHost::Calls() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> TestHost::CallNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(log_.size());
    for (const HostCall& call : log_) names.push_back(call.name);
    return names;
}

std::vector<HostCall> TestHost::CallsNamed(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<HostCall> calls;
    for (const HostCall& call : log_) {
        if (call.name == name) calls.push_back(call);
    }
    return calls;
}

// Counts log entries, so sampling calls made with recording off and calls from before ClearLog are
// not included.
int64_t TestHost::Count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return std::count_if(log_.begin(), log_.end(),
                         [&](const HostCall& call) { return call.name == name; });
}

void TestHost::ClearLog() {
    std::lock_guard lock(mutex_);
    // Only the log is emptied. Positions, occurrences and faults carry on, so a rule for the third
    // call still counts the calls made before this point.
    log_.clear();
}

int64_t TestHost::Position() const {
    std::lock_guard lock(mutex_);
    // The next call gets this number plus one, so FailAt with Position() + 1 hits the very next
    // call that goes through Enter.
    return position_;
}

int64_t TestHost::SampleCalls(SampleOp op) const {
    return sample_calls_[static_cast<int32_t>(op)].load();
}

bool TestHost::Allows(const std::string& name, FaultKind kind) {
    switch (kind) {
        case FaultKind::kError:
            return Listed(kErrorCalls, name);
        case FaultKind::kNull:
            return name == "AllocHandle";
        case FaultKind::kNatural:
            return NaturalFailure(name).has_value();
        default:
            // Whatever is not handled above must be a throwing kind on a call that may throw;
            // otherwise the fault is refused.
            return IsThrow(kind) && Listed(kRaisingCalls, name);
    }
}

void TestHost::FailCall(const std::string& name, int occurrence, Fault fault) {
    // Throws on a misspelt name or an impossible kind, because a rule that never matched would let
    // the test pass without its fault. Occurrences count from the last Reset, not from this call.
    if (!Allows(name, fault.kind) || occurrence < 1) {
        throw std::invalid_argument("test host: " + name + " cannot fail that way");
    }
    std::lock_guard lock(mutex_);
    rules_.push_back({name, occurrence, fault});
}

// The rule goes behind those already registered, so an earlier FailCall for a certain occurrence
// keeps its own fault there.
void TestHost::FailEvery(const std::string& name, Fault fault) {
    if (!Allows(name, fault.kind)) {
        throw std::invalid_argument("test host: " + name + " cannot fail that way");
    }
    std::lock_guard lock(mutex_);
    rules_.push_back({name, 0, fault});
}

void TestHost::FailAt(int64_t position, Fault fault) {
    std::lock_guard lock(mutex_);
    // No check is possible here, as it is not yet known which call will land on this position;
    // Enter adapts the fault then. A second fault for the same position replaces the first.
    positional_[position] = fault;
}

std::vector<AppliedFault> TestHost::AppliedFaults() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

// Takes the raw value with 16 fraction bits: 90 degrees is 90 * 65536 = 5898240.
void TestHost::SetFov(int32_t fixed) { param_records_[1].u.slider.value = fixed; }
void TestHost::SetReverse(int32_t value) { param_records_[2].u.checkbox.value = value; }
void TestHost::SetOrientation(int32_t choice) { param_records_[3].u.popup.value = choice; }
void TestHost::SetCenter(int32_t fixed_x, int32_t fixed_y) {
    param_records_[4].u.point.x = fixed_x;
    param_records_[4].u.point.y = fixed_y;
}
void TestHost::SetOptimal(int32_t value) { param_records_[5].u.checkbox.value = value; }
void TestHost::SetResize(int32_t choice) { param_records_[6].u.popup.value = choice; }

// Copies the definition but not the pixels, so the layer's storage must outlive its use by the
// effect. The request size is set along with it, because the default answer of RequestInput is
// derived from that size.
void TestHost::SetInputLayer(const ZR_LayerDef& layer) {
    param_records_[0].u.layer = layer;
    request.width = layer.width;
    request.height = layer.height;
}

int64_t TestHost::OutstandingParams() const {
    std::lock_guard lock(mutex_);
    return outstanding_params_;
}

std::vector<ParamRecord> TestHost::Declared() const {
    std::lock_guard lock(mutex_);
    return declared_;
}

std::vector<std::pair<int32_t, ParamRecord>> TestHost::Updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

void TestHost::SetTableString(int32_t index, std::string text) {
    string_overrides_[index] = std::move(text);
}

const char* TestHost::TableText(ZR_StringTableRef ref, int32_t index) {
    // A stale or foreign reference is counted and the text is still returned, so the effect
    // carries on and the test finds the misuse in the count.
    if (loaded_ref_ == nullptr || ref != loaded_ref_) ++bad_string_calls_;
    // An override is returned whole, without the split at the equals sign that the table's own
    // entries get, and it also works for an index the table does not have.
    if (auto it = string_overrides_.find(index); it != string_overrides_.end()) {
        return it->second.c_str();
    }
    if (descriptor_ == nullptr || index < 0 || static_cast<uint64_t>(index) >= descriptor_->count ||
        descriptor_->entries[index].text == nullptr) {
        ++bad_string_calls_;
        // Returns an empty string rather than null, so the caller can go on using the result as
        // text.
        return "";
    }
    const char* text = descriptor_->entries[index].text;
    // Entries may have the form key=value, and only the part after the first equals sign is
    // returned: "A=B=C" gives "B=C". An entry without the sign is returned whole.
    const char* equals = std::strchr(text, '=');
    return equals != nullptr ? equals + 1 : text;
}

int64_t TestHost::OutstandingHandles() const {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(handles_.size());
}

bool TestHost::IsLiveHandle(ZR_Handle handle) const {
    std::lock_guard lock(mutex_);
    return handles_.count(handle) != 0;
}

ZR_StringTableRef TestHost::GlobalStringTable() const {
    // The handle is looked up first, so a null or freed one gives null and is not dereferenced.
    if (!IsLiveHandle(request.global_handle)) return nullptr;
    ZR_StringTableRef ref = nullptr;
    // Assumes that the effect keeps its string table reference at the very start of its global
    // block. A change to that layout has to be matched here.
    std::memcpy(&ref, *request.global_handle, sizeof ref);
    return ref;
}

void TestHost::SetServiceTable(bool present) { request.services = present ? &services : nullptr; }

void TestHost::SetServiceMode(const std::string& name, ServiceMode mode, ZR_Err refusal_code) {
    std::lock_guard lock(mutex_);
    // Creates the entry when the service is not yet known, and leaves its counts and release
    // result as they are.
    service_configs_[name].mode = mode;
    service_configs_[name].refusal_code = refusal_code;
}

void TestHost::SetReleaseServiceResult(const std::string& name, ZR_Err code) {
    std::lock_guard lock(mutex_);
    service_configs_[name].release_result = code;
}

int64_t TestHost::AcquireCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = service_configs_.find(name);
    // Counts attempts, including those that were refused or met a fault; GrantCount counts only
    // those that filled the slot.
    return it != service_configs_.end() ? it->second.acquired : 0;
}

int64_t TestHost::GrantCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = service_configs_.find(name);
    return it != service_configs_.end() ? it->second.granted : 0;
}

int64_t TestHost::ReleaseCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = service_configs_.find(name);
    return it != service_configs_.end() ? it->second.released : 0;
}

int64_t TestHost::HeldServices() const {
    std::lock_guard lock(mutex_);
    int64_t held = 0;
    // A service released more often than it was granted adds a negative amount to the total.
    for (const auto& [name, config] : service_configs_) held += config.granted - config.released;
    return held;
}

ZR_Err TestHost::AcquireServiceImpl(const char* name, int32_t version, const void** slot) {
    const std::string service = name != nullptr ? name : "";
    int32_t code = 0;
    auto fault = Enter("AcquireService", {version}, service, true, &code);
    ServiceConfig config;
    {
        std::lock_guard lock(mutex_);
        // The attempt is counted before the fault is applied. Indexing creates a default entry for
        // a service no test has configured, and the copy taken next lets the mode be read without
        // the lock.
        ++service_configs_[service].acquired;
        config = service_configs_[service];
    }
    if (fault) return Fail(*fault, code);
    if (slot == nullptr) return kHostError;

    const void* table = nullptr;
    if (service == ZR_PARAM_UTILS_SUITE && version == ZR_PARAM_UTILS_SUITE_VERSION) {
        table = &param_utils;
    } else if (service == ZR_SAMPLING_FLOAT_SUITE && version == ZR_SAMPLING_FLOAT_SUITE_VERSION) {
        table = &sampling_float;
    } else if (service == ZR_ITERATE_FLOAT_SUITE && version == ZR_ITERATE_FLOAT_SUITE_VERSION) {
        table = &iterate_float;
    }
    // Both the name and the version must match; otherwise the request fails whatever mode is
    // configured.
    if (table == nullptr) return kHostError;

    // Filling the slot and returning an error are decided separately. kGrant fills and returns 0,
    // kRefuse returns the code and leaves the slot alone, and kErrorButFill does both and counts
    // as a grant that has to be released. Any other mode returns 0 with the slot untouched.
    const bool fill =
        config.mode == ServiceMode::kGrant || config.mode == ServiceMode::kErrorButFill;
    if (fill) {
        *slot = table;
        std::lock_guard lock(mutex_);
        ++service_configs_[service].granted;
    }
    const bool error =
        config.mode == ServiceMode::kRefuse || config.mode == ServiceMode::kErrorButFill;
    return error ? config.refusal_code : 0;
}

ZR_Err TestHost::ReleaseServiceImpl(const char* name, int32_t version) {
    const std::string service = name != nullptr ? name : "";
    int32_t code = 0;
    auto fault = Enter("ReleaseService", {version}, service, true, &code);
    std::lock_guard lock(mutex_);
    ServiceConfig& config = service_configs_[service];
    // Counted even when the release then reports an error, so a failing release still balances its
    // grant in HeldServices.
    ++config.released;
    if (fault) return Fail(*fault, code);
    return config.release_result;
}

void TestHost::SetRegionLayers(ZR_LayerDef* input, ZR_LayerDef* output) {
    // The layers are borrowed, not copied, and must live until the effect has finished with them
    // or Reset has cleared the pointers.
    region_input_ = input;
    region_output_ = output;
}

std::vector<RegionRequest> TestHost::RequestedRegions() const {
    std::lock_guard lock(mutex_);
    return requested_regions_;
}

RenderExtra TestHost::NegotiateExtra(RegionRequest* region_request, RegionResult* region_result) {
    RenderExtra extra{};
    extra.first.region_request = region_request;
    // The second member carries the region result here but the callbacks in RenderRegionExtra, so
    // each extra must go with the command it was built for.
    extra.second.region_result = region_result;
    extra.negotiate_callbacks = &negotiate_callbacks;
    return extra;
}

RenderExtra TestHost::RenderRegionExtra() {
    RenderExtra extra{};
    // The remaining members keep their initial values, as a region render gets its pixels only
    // through these callbacks. The table belongs to the host, so the extra must not outlive it.
    extra.second.render_callbacks = &render_callbacks;
    return extra;
}

}  // namespace lentora::test
