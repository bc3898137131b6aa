// SPDX-License-Identifier: Apache-2.0
/*
 * The host application interface: every record, table of operations and entry-point type that
 * passes between a compositing host and the Lentora effect module.
 *
 * This header is C-compatible and is the only declaration of the interface: the effect includes it,
 * and so does our own host runtime (runtime/) and the test host (tests/support/). Every layout
 * that a caller on the other side relies on is pinned by static_asserts at the end of the file.
 *
 * Conventions chosen by this interface where the effect leaves them to the host:
 *  - Pixels are four channels, alpha first, then red, green, blue. Colour channels are
 *    premultiplied by alpha, so that interpolating neighbouring pixels is correct with alpha and
 *    clearing the first channel of a zero-initialised pixel makes it transparent black.
 *  - 8-bit channels range 0..255, 16-bit channels the full 0..65535, float channels 0.0..1.0
 *    nominal (values outside are kept).
 *  - Every layer has an origin: the coordinate of its pixel (0, 0) in the frame in which the
 *    iteration hands positions to kernels and in which sampling positions are given. Positions
 *    handed to a kernel are (column + origin_x, row + origin_y).
 *  - The request's width and height are the input layer's full-resolution size; the layers
 *    themselves are at the proxy size, that size times the downsample factor (rounded up).
 *  - The request's output origin is where the input's pixel (0, 0) lies in the frame of the
 *    output layer's kernel positions.
 *  - Operations that carry no effect reference (handles, text, math, service acquisition) act for
 *    the host call in progress on the calling thread.
 *
 * Unless stated otherwise an operation returns ZR_Err: 0 for success, otherwise an error code that
 * the effect passes up unchanged.
 */
#ifndef LENTORA_HOST_HOST_API_H
#define LENTORA_HOST_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Error code of every host operation and of the effect's entry points: 0 is success. */
typedef int32_t ZR_Err;

/** Capacity of the reply's message buffer in bytes, terminating NUL included. */
enum { ZR_MESSAGE_CAPACITY = 256 };

/** Capacity of a parameter record's name field in bytes, terminating NUL included. */
enum { ZR_PARAM_NAME_CAPACITY = 32 };

/** A rectangle: left and top inclusive, right and bottom exclusive. */
typedef struct ZR_Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} ZR_Rect;

/** A ratio: signed numerator over unsigned denominator. */
typedef struct ZR_Ratio {
    int32_t num;
    uint32_t den;
} ZR_Ratio;

/** 8-bit pixel, premultiplied, alpha first. */
typedef struct ZR_Pixel8 {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
} ZR_Pixel8;

/** 16-bit pixel, premultiplied, alpha first, channels 0..65535. */
typedef struct ZR_Pixel16 {
    uint16_t alpha;
    uint16_t red;
    uint16_t green;
    uint16_t blue;
} ZR_Pixel16;

/** 32-bit float pixel, premultiplied, alpha first, channels 0.0..1.0 nominal. */
typedef struct ZR_PixelFloat {
    float alpha;
    float red;
    float green;
    float blue;
} ZR_PixelFloat;

/** Bits per channel of a layer, as ZR_LayerDef.depth holds it. */
enum { ZR_DEPTH_8 = 8, ZR_DEPTH_16 = 16, ZR_DEPTH_FLOAT = 32 };

/**
 * A layer of pixels. The pixels are owned by the host; the effect reads width and height and
 * reaches the pixels only through the host's operations and the pixel-world library.
 */
typedef struct ZR_LayerDef {
    int32_t width;     /**< columns */
    int32_t height;    /**< rows */
    int32_t depth;     /**< bits per channel: ZR_DEPTH_8, ZR_DEPTH_16 or ZR_DEPTH_FLOAT */
    uint32_t flags;    /**< host flags; none defined for the effect */
    int64_t row_bytes; /**< distance in bytes from one row to the next */
    void* pixels;      /**< pixel (0, 0); rows follow each other at row_bytes */
    int32_t origin_x;  /**< coordinate of column 0 in the layer's frame */
    int32_t origin_y;  /**< coordinate of row 0 in the layer's frame */
    void* host_data;   /**< the host's own data for this layer (for instance sampling tables) */
    int64_t reserved[2];
} ZR_LayerDef;

/** A memory handle: the handle points at the master pointer, which points at the block. */
typedef void** ZR_Handle;

/** The string-table reference (see ZR_StringOps). */
typedef void* ZR_StringTableRef;

/* ---------------------------------------------------------------------------------------------
 * Parameters
 * ------------------------------------------------------------------------------------------- */

/** Type codes of a parameter record. */
enum {
    ZR_PARAM_LAYER = 0,
    ZR_PARAM_FIXED_SLIDER = 2,
    ZR_PARAM_CHECKBOX = 4,
    ZR_PARAM_POINT = 6,
    ZR_PARAM_POPUP = 7
};

/** Value part of a fixed-point slider; values in 16.16 fixed point. */
typedef struct ZR_SliderValue {
    int32_t value;
    char text1[32];
    char text2[32];
    int32_t valid_min;
    int32_t valid_max;
    int32_t slider_min;
    int32_t slider_max;
    int32_t default_value;
    int16_t precision;
    int16_t display_flags;
} ZR_SliderValue;

/** Value part of a checkbox. */
typedef struct ZR_CheckboxValue {
    int32_t value;         /**< nonzero = on */
    uint8_t default_value; /**< nonzero = on */
    uint8_t reserved[3];
    const char* label; /**< text beside the box */
} ZR_CheckboxValue;

/** Value part of a popup. */
typedef struct ZR_PopupValue {
    int32_t value; /**< current choice, from 1 */
    int16_t choice_count;
    int16_t default_choice; /**< from 1 */
    const char* choices;    /**< choices separated by '|' */
} ZR_PopupValue;

/** Value part of a point; coordinates in 16.16 fixed point, pixels of the layer. */
typedef struct ZR_PointValue {
    int32_t x;
    int32_t y;
    uint8_t reserved[3];
    uint8_t flags;
    int32_t default_x;
    int32_t default_y;
} ZR_PointValue;

/** Value part of a parameter record, by kind; 120 bytes. */
typedef union ZR_ParamValue {
    ZR_LayerDef layer; /**< parameter 0, the input layer */
    ZR_SliderValue slider;
    ZR_CheckboxValue checkbox;
    ZR_PopupValue popup;
    ZR_PointValue point;
    uint8_t bytes[120];
} ZR_ParamValue;

/** A parameter record, 176 bytes. */
typedef struct ParamRecord {
    int32_t id;
    uint32_t ui_flags;
    uint32_t reserved0;
    int32_t type;
    char name[ZR_PARAM_NAME_CAPACITY];
    uint32_t flags;
    uint32_t reserved1;
    ZR_ParamValue u;
} ParamRecord;

/** Parameter operations of the request. */
typedef struct ZR_ParamOps {
    /** Fills record with the value of parameter index at the given time. */
    ZR_Err (*ReadParam)(void* effect_ref, int32_t index, int32_t time, int32_t time_step,
                        uint32_t time_scale, ParamRecord* record);
    /** Gives back a record that ReadParam filled. */
    ZR_Err (*ReleaseParam)(void* effect_ref, ParamRecord* record);
    /** Declares the next parameter; index is -1 (append). */
    ZR_Err (*DeclareParam)(void* effect_ref, int32_t index, const ParamRecord* record);
} ZR_ParamOps;

/* ---------------------------------------------------------------------------------------------
 * String table
 * ------------------------------------------------------------------------------------------- */

/** One entry of the effect's string table, 32 bytes. */
typedef struct ZR_StringEntry {
    const char* text; /**< "key=default", NUL-terminated; null in the closing entry */
    int64_t reserved[3];
} ZR_StringEntry;

/** The descriptor of the effect's string table, 24 bytes. */
typedef struct ZR_StringTable {
    const char* name;
    uint64_t count; /**< entries including the closing entry */
    ZR_StringEntry* entries;
} ZR_StringTable;

/** String-table operations of the request. */
typedef struct ZR_StringOps {
    /**
     * Loads the table whose descriptor *ref points at. The host may replace *ref with a
     * reference of its own, which is then handed to GetTableString and ReleaseStringTable.
     */
    ZR_Err (*LoadStringTable)(ZR_StringTableRef* ref, int32_t flags);
    /** Returns the localized text of entry index (without key and "="); never null. */
    const char* (*GetTableString)(ZR_StringTableRef ref, int32_t index, int32_t reserved1,
                                  int32_t reserved2);
    /** Releases a loaded table. */
    ZR_Err (*ReleaseStringTable)(ZR_StringTableRef* ref);
} ZR_StringOps;

/* ---------------------------------------------------------------------------------------------
 * Sampling and iteration
 * ------------------------------------------------------------------------------------------- */

/**
 * The sample request block, 104 bytes. The effect writes the footprint and the source layer; the
 * host's fields are zero unless a host says otherwise.
 */
typedef struct SampleRequest {
    int32_t x_radius; /**< 16.16 pixels, for area samples */
    int32_t y_radius; /**< 16.16 pixels, for area samples */
    int32_t area;     /**< 16.16 square pixels, for area samples */
    int32_t reserved0;
    const ZR_LayerDef* source_layer; /**< the layer sampled */
    int32_t host_fields[20];
} SampleRequest;

/**
 * Sampling operations: sample the request's source layer at (x, y), 16.16 fixed point in the
 * source layer's frame, and write the result to *out. Point samples are bilinear with pixel
 * centres at whole numbers; area samples average the box x +- x_radius, y +- y_radius. Outside
 * the layer is transparent black.
 */
typedef ZR_Err (*ZR_SampleOp8)(void* effect_ref, int32_t x, int32_t y, const SampleRequest* request,
                               ZR_Pixel8* out);
typedef ZR_Err (*ZR_SampleOp16)(void* effect_ref, int32_t x, int32_t y,
                                const SampleRequest* request, ZR_Pixel16* out);
typedef ZR_Err (*ZR_SampleOpFloat)(void* effect_ref, int32_t x, int32_t y,
                                   const SampleRequest* request, ZR_PixelFloat* out);

/**
 * Pixel kernels: called by an iteration once per output pixel with the iteration's refcon, the
 * pixel's position (column + origin_x, row + origin_y of the output layer), the source pixel at
 * that position when the iteration was given a source layer (else null) and the output pixel.
 */
typedef ZR_Err (*ZR_Kernel8)(void* refcon, int32_t x, int32_t y, const ZR_Pixel8* source,
                             ZR_Pixel8* out);
typedef ZR_Err (*ZR_Kernel16)(void* refcon, int32_t x, int32_t y, const ZR_Pixel16* source,
                              ZR_Pixel16* out);
typedef ZR_Err (*ZR_KernelFloat)(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat* source,
                                 ZR_PixelFloat* out);

struct HostRequest;

/**
 * Iterations: run kernel for every pixel of output (restricted to *area when not null), possibly
 * on several threads at once. progress_base and progress_final span the progress reported while
 * iterating. Returns 0, or the first error of a kernel in row order, which stops the iteration.
 */
typedef ZR_Err (*ZR_Iterate8)(const struct HostRequest* request, int32_t progress_base,
                              int32_t progress_final, const ZR_LayerDef* source,
                              const ZR_Rect* area, void* refcon, ZR_Kernel8 kernel,
                              ZR_LayerDef* output);
typedef ZR_Err (*ZR_Iterate16)(const struct HostRequest* request, int32_t progress_base,
                               int32_t progress_final, const ZR_LayerDef* source,
                               const ZR_Rect* area, void* refcon, ZR_Kernel16 kernel,
                               ZR_LayerDef* output);
typedef ZR_Err (*ZR_IterateFloat)(const struct HostRequest* request, int32_t progress_base,
                                  int32_t progress_final, const ZR_LayerDef* source,
                                  const ZR_Rect* area, void* refcon, ZR_KernelFloat kernel,
                                  ZR_LayerDef* output);

/* ---------------------------------------------------------------------------------------------
 * Utility table
 * ------------------------------------------------------------------------------------------- */

typedef struct ZR_UtilityTable {
    /** Allocates a zero-filled block of size bytes; returns null when out of memory. */
    ZR_Handle (*AllocHandle)(uint64_t size);
    /** Frees a handle from AllocHandle; null is ignored. */
    void (*FreeHandle)(ZR_Handle handle);
    /**
     * Formats into dst (capacity bytes, always NUL-terminated, cut to fit). Conversions: "%ld"
     * takes the next of the arg_count integers in args, "%%" prints "%". A "%" that starts no
     * conversion, or a "%ld" with no argument left, is printed as it stands. With arg_count 0 the
     * format is copied as it stands, so a message is printed with FormatText(dst, cap, msg, 0, 0).
     */
    ZR_Err (*FormatText)(char* dst, uint32_t capacity, const char* format, uint32_t arg_count,
                         const int64_t* args);
    /** Copies src into dst (capacity bytes, always NUL-terminated, cut to fit). */
    ZR_Err (*CopyText)(char* dst, uint32_t capacity, const char* src);

    /** Math with the standard semantics. */
    double (*Sqrt)(double x);
    double (*Tan)(double x);
    double (*Atan2)(double y, double x);
    double (*Cos)(double x);

    /**
     * Copies source into output by layer coordinates (rects null = whole layers); output pixels
     * that the source does not cover become transparent black.
     */
    ZR_Err (*CopyLayer)(void* effect_ref, const ZR_LayerDef* source, ZR_LayerDef* output,
                        const ZR_Rect* source_rect, const ZR_Rect* output_rect);
    /** Fills rect of output (null = whole layer) with color (null = transparent black). */
    ZR_Err (*ClearLayer)(void* effect_ref, const ZR_PixelFloat* color, const ZR_Rect* rect,
                         ZR_LayerDef* output);

    ZR_SampleOp8 PointSample8;
    ZR_SampleOp8 AreaSample8;
    ZR_SampleOp16 PointSample16;
    ZR_SampleOp16 AreaSample16;

    ZR_Iterate8 Iterate8;
    ZR_Iterate16 Iterate16;
} ZR_UtilityTable;

/* ---------------------------------------------------------------------------------------------
 * Named services
 * ------------------------------------------------------------------------------------------- */

/** The basic service table: hands out named, versioned tables of operations. */
typedef struct ZR_ServiceTable {
    /** Writes the service's table into *slot on an exact name and version match. */
    ZR_Err (*AcquireService)(const char* name, int32_t version, const void** slot);
    /** Gives back a service acquired before. */
    ZR_Err (*ReleaseService)(const char* name, int32_t version);
} ZR_ServiceTable;

#define ZR_PARAM_UTILS_SUITE "ZR Param Utils Suite"
#define ZR_PARAM_UTILS_SUITE_VERSION 3
#define ZR_SAMPLING_FLOAT_SUITE "ZR SamplingFloat Suite"
#define ZR_SAMPLING_FLOAT_SUITE_VERSION 1
#define ZR_ITERATE_FLOAT_SUITE "ZR iterateFloat Suite"
#define ZR_ITERATE_FLOAT_SUITE_VERSION 1

/** "ZR Param Utils Suite", version 3. */
typedef struct ZR_ParamUtilsSuite3 {
    /** Tells the host the new state (UI flags) of parameter index's control. */
    ZR_Err (*UpdateControl)(void* effect_ref, int32_t index, const ParamRecord* record);
} ZR_ParamUtilsSuite3;

/** "ZR SamplingFloat Suite", version 1. */
typedef struct ZR_SamplingFloatSuite1 {
    /** Nearest-pixel sample at (x, y). This host's addition: the effect never calls it, and it
        comes first, so PointSampleFloat is the suite's second entry. */
    ZR_SampleOpFloat NearestSampleFloat;
    ZR_SampleOpFloat PointSampleFloat;
    ZR_SampleOpFloat AreaSampleFloat;
} ZR_SamplingFloatSuite1;

/** "ZR iterateFloat Suite", version 1. */
typedef struct ZR_IterateFloatSuite1 {
    ZR_IterateFloat IterateFloat;
} ZR_IterateFloatSuite1;

/* ---------------------------------------------------------------------------------------------
 * Request and reply
 * ------------------------------------------------------------------------------------------- */

/** Quality of a request: high quality asks for area sampling where the effect wants it. */
enum { ZR_QUALITY_DRAFT = 0, ZR_QUALITY_HIGH = 1 };

/** What the host tells the effect with every command. */
typedef struct HostRequest {
    const ZR_ParamOps* params;
    const ZR_StringOps* strings;
    const ZR_UtilityTable* utils;
    void* effect_ref; /**< opaque; handed back to the host's operations */
    int32_t quality;  /**< ZR_QUALITY_DRAFT or ZR_QUALITY_HIGH */
    int32_t current_time;
    int32_t time_step;
    uint32_t time_scale; /**< time units per second */
    int32_t width;       /**< full-resolution input width */
    int32_t height;      /**< full-resolution input height */
    int32_t output_origin_x;
    int32_t output_origin_y;
    ZR_Ratio downsample_x; /**< proxy factor, 1/2 for half resolution */
    ZR_Ratio downsample_y;
    ZR_Ratio pixel_aspect;           /**< pixel width over pixel height */
    ZR_Handle global_handle;         /**< the effect's global block, or null before start-up */
    const ZR_ServiceTable* services; /**< may be null */
} HostRequest;

/** What the effect tells the host in return. */
typedef struct HostReply {
    uint32_t version;
    ZR_Handle global_handle;
    int32_t param_count;
    int32_t width;
    int32_t height;
    int32_t origin_x;
    int32_t origin_y;
    uint32_t out_flags; /**< bit 0x100: display message as an error */
    char message[ZR_MESSAGE_CAPACITY];
    uint32_t out_flags2;
} HostReply;

/** Bit of HostReply.out_flags: the message buffer holds an error to show the user. */
enum { ZR_OUT_FLAG_DISPLAY_ERROR = 0x100 };

/* ---------------------------------------------------------------------------------------------
 * Region-based rendering (commands 23 and 24)
 * ------------------------------------------------------------------------------------------- */

/** The output rectangle the host asks for, and request fields passed on unchanged. */
typedef struct RegionRequest {
    ZR_Rect rect;
    int32_t field;
    uint32_t channel_mask;
    int32_t preserve_rgb_of_zero_alpha;
    int32_t reserved[5];
} RegionRequest;

/** What the effect reports in command 23. */
typedef struct RegionResult {
    ZR_Rect produced_rect;
    ZR_Rect reachable_rect;
    uint32_t flags;
    int32_t reserved[3];
} RegionResult;

/** What the host reports about a requested input. */
typedef struct InputResult {
    ZR_Rect produced_rect;
    ZR_Rect reachable_rect;
    int32_t reserved[4];
} InputResult;

/** Callbacks of command 23. */
typedef struct RegionNegotiateCallbacks {
    /** Requests input layer_index (0) over request->rect; fills *result. */
    ZR_Err (*RequestInput)(void* effect_ref, int32_t layer_index, uint32_t request_id,
                           const RegionRequest* request, int32_t time, int32_t time_step,
                           uint32_t time_scale, InputResult* result);
} RegionNegotiateCallbacks;

/** Callbacks of command 24. */
typedef struct RegionRenderCallbacks {
    /** Hands out the pixels of input layer_index (0) as requested in command 23. */
    ZR_Err (*FetchInputPixels)(void* effect_ref, int32_t layer_index, ZR_LayerDef** layer);
    /** Gives the input back early; the host gives it back at the end of the command anyway. */
    ZR_Err (*ReleaseInputPixels)(void* effect_ref, int32_t layer_index);
    /** Hands out the output layer, covering the produced rectangle of command 23. */
    ZR_Err (*FetchOutputPixels)(void* effect_ref, ZR_LayerDef** layer);
} RegionRenderCallbacks;

/** The extra record of commands 23 and 24. */
typedef struct RenderExtra {
    union {
        RegionRequest* region_request; /**< command 23 */
        const void* render_info;       /**< command 24: host data, not used by the effect */
    } first;
    union {
        RegionResult* region_result;                   /**< command 23 */
        const RegionRenderCallbacks* render_callbacks; /**< command 24 */
    } second;
    const RegionNegotiateCallbacks* negotiate_callbacks; /**< command 23 */
} RenderExtra;

/* ---------------------------------------------------------------------------------------------
 * Entry points
 * ------------------------------------------------------------------------------------------- */

/** Commands of FilterMain. */
enum {
    ZR_CMD_ABOUT = 0,
    ZR_CMD_STARTUP = 1,
    ZR_CMD_SHUTDOWN = 3,
    ZR_CMD_DECLARE_PARAMS = 4,
    ZR_CMD_PREPARE_FRAME = 10,
    ZR_CMD_RENDER_FRAME = 11,
    ZR_CMD_UPDATE_PARAMS_UI = 13,
    ZR_CMD_PARAMS_CHANGED = 14,
    ZR_CMD_NEGOTIATE_REGION = 23,
    ZR_CMD_RENDER_REGION = 24
};

/**
 * The registration callback of the host; returns 0 to go on. major and minor are the version of
 * this interface that the effect was built for.
 */
typedef ZR_Err (*ZR_RegisterCallback)(void* host_context, const char* name, const char* unique_name,
                                      const char* category, const char* entry_point, int32_t kind,
                                      int32_t major, int32_t minor, int32_t value);

/** Signature of the exported "PluginDataEntryFunction". */
typedef ZR_Err (*ZR_PluginDataEntry)(void* host_context, ZR_RegisterCallback callback);

/** Signature of the command entry point named by the registration ("FilterMain"). */
typedef ZR_Err (*ZR_FilterMain)(int32_t command, HostRequest* request, HostReply* reply,
                                ParamRecord** params, ZR_LayerDef* output, RenderExtra* extra);

/** Kind code of an effect in the registration: "eFKT". */
enum { ZR_KIND_EFFECT = 0x65464B54 };

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---------------------------------------------------------------------------------------------
 * Layouts fixed by the interface
 * ------------------------------------------------------------------------------------------- */
#ifdef __cplusplus
#define ZR_STATIC_ASSERT static_assert
#else
#define ZR_STATIC_ASSERT _Static_assert
#endif

ZR_STATIC_ASSERT(sizeof(void*) == 8, "the interface is defined for 64-bit hosts");
ZR_STATIC_ASSERT(sizeof(ParamRecord) == 176, "ParamRecord is 176 bytes");
ZR_STATIC_ASSERT(offsetof(ParamRecord, id) == 0, "ParamRecord.id");
ZR_STATIC_ASSERT(offsetof(ParamRecord, ui_flags) == 4, "ParamRecord.ui_flags");
ZR_STATIC_ASSERT(offsetof(ParamRecord, type) == 12, "ParamRecord.type");
ZR_STATIC_ASSERT(offsetof(ParamRecord, name) == 16, "ParamRecord.name");
ZR_STATIC_ASSERT(offsetof(ParamRecord, flags) == 48, "ParamRecord.flags");
ZR_STATIC_ASSERT(offsetof(ParamRecord, u) == 56, "ParamRecord value part");
ZR_STATIC_ASSERT(sizeof(ZR_ParamValue) == 120, "value part is 120 bytes");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, text1) == 4, "slider text1 at 60");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, text2) == 36, "slider text2 at 92");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, valid_min) == 68, "slider valid_min at 124");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, valid_max) == 72, "slider valid_max at 128");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, slider_min) == 76, "slider slider_min at 132");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, slider_max) == 80, "slider slider_max at 136");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, default_value) == 84, "slider default at 140");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, precision) == 88, "slider precision at 144");
ZR_STATIC_ASSERT(offsetof(ZR_SliderValue, display_flags) == 90, "slider display flags at 146");
ZR_STATIC_ASSERT(offsetof(ZR_CheckboxValue, default_value) == 4, "checkbox default at 60");
ZR_STATIC_ASSERT(offsetof(ZR_CheckboxValue, label) == 8, "checkbox label at 64");
ZR_STATIC_ASSERT(offsetof(ZR_PopupValue, choice_count) == 4, "popup count at 60");
ZR_STATIC_ASSERT(offsetof(ZR_PopupValue, default_choice) == 6, "popup default at 62");
ZR_STATIC_ASSERT(offsetof(ZR_PopupValue, choices) == 8, "popup choices at 64");
ZR_STATIC_ASSERT(offsetof(ZR_PointValue, y) == 4, "point y at 60");
ZR_STATIC_ASSERT(offsetof(ZR_PointValue, flags) == 11, "point flag byte at 67");
ZR_STATIC_ASSERT(offsetof(ZR_PointValue, default_x) == 12, "point default x at 68");
ZR_STATIC_ASSERT(offsetof(ZR_PointValue, default_y) == 16, "point default y at 72");
ZR_STATIC_ASSERT(sizeof(SampleRequest) == 104, "SampleRequest is 104 bytes");
ZR_STATIC_ASSERT(offsetof(SampleRequest, x_radius) == 0, "SampleRequest.x_radius");
ZR_STATIC_ASSERT(offsetof(SampleRequest, y_radius) == 4, "SampleRequest.y_radius");
ZR_STATIC_ASSERT(offsetof(SampleRequest, area) == 8, "SampleRequest.area");
ZR_STATIC_ASSERT(offsetof(SampleRequest, source_layer) == 16, "SampleRequest.source_layer");
ZR_STATIC_ASSERT(sizeof(ZR_StringEntry) == 32, "string entry is 32 bytes");
ZR_STATIC_ASSERT(sizeof(ZR_StringTable) == 24, "string table descriptor is three words");
ZR_STATIC_ASSERT(offsetof(ZR_StringTable, count) == 8, "descriptor count");
ZR_STATIC_ASSERT(offsetof(ZR_StringTable, entries) == 16, "descriptor entries");
ZR_STATIC_ASSERT(sizeof(ZR_StringTableRef) == 8, "the table reference is 64 bits");
ZR_STATIC_ASSERT(sizeof(ZR_Pixel8) == 4 && sizeof(ZR_Pixel16) == 8 && sizeof(ZR_PixelFloat) == 16,
                 "pixels are four packed channels");

#endif /* LENTORA_HOST_HOST_API_H */
