// SPDX-License-Identifier: Apache-2.0
// The utility library: reports exceptions and failed verifications on stderr and translates
// exceptions into error codes. Built with LENTORA_HOSTLIBS_TEST_SEAMS (the unit tests' variant),
// a test can install recorders instead of stderr and override the code; the module links the
// variant without them.
#include "hostlibs/q_util.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

#if LENTORA_HOSTLIBS_TEST_SEAMS
#include "hostlibs/testing.h"
#endif

namespace {

/// Error code of exhausted memory.
constexpr ZR_Err kErrOutOfMemory = 4;
/// Error code of any other exception: a generic internal failure.
constexpr ZR_Err kErrInternal = 1;

#if LENTORA_HOSTLIBS_TEST_SEAMS
/// The recorders and the code override. Reports may come from any thread; each report copies
/// what it needs under the lock and calls a recorder outside it.
struct Seams {
    std::mutex mutex;
    std::function<void(const zr_testing::FailedVerification&)> verification_recorder;
    std::function<void(const std::string&)> exception_recorder;
    std::optional<ZR_Err> translated_code;
};

Seams& TheSeams() {
    static Seams seams;
    return seams;
}
#endif

/// The code an exception stands for.
ZR_Err TranslatedCode(const std::exception& error) {
    return dynamic_cast<const std::bad_alloc*>(&error) != nullptr ? kErrOutOfMemory : kErrInternal;
}

}  // namespace

ZR_Err Q_TranslateAndReportException(const std::exception& error) {
    const char* what = error.what();
    const char* text = what != nullptr ? what : "";
#if LENTORA_HOSTLIBS_TEST_SEAMS
    std::function<void(const std::string&)> recorder;
    std::optional<ZR_Err> code;
    {
        Seams& seams = TheSeams();
        std::lock_guard lock(seams.mutex);
        recorder = seams.exception_recorder;
        code = seams.translated_code;
    }
    if (recorder) {
        recorder(text);
        return code ? *code : TranslatedCode(error);
    }
#endif
    // The text comes from outside: it is an argument, never the format.
    std::fprintf(stderr, "Lentora: exception: %s\n", text);
#if LENTORA_HOSTLIBS_TEST_SEAMS
    if (code) {
        return *code;
    }
#endif
    return TranslatedCode(error);
}

ZR_Err Q_ReportFailedVerification(uint32_t identifier, int32_t site, int32_t reserved,
                                  const char* message) {
    const char* text = message != nullptr ? message : "";
#if LENTORA_HOSTLIBS_TEST_SEAMS
    std::function<void(const zr_testing::FailedVerification&)> recorder;
    {
        Seams& seams = TheSeams();
        std::lock_guard lock(seams.mutex);
        recorder = seams.verification_recorder;
    }
    if (recorder) {
        recorder({identifier, site, reserved, text});
        return 0;
    }
#else
    (void)reserved;
#endif
    // The message is an argument, never the format.
    std::fprintf(stderr, "Lentora: failed verification 0x%X at site %d: %s\n",
                 static_cast<unsigned>(identifier), static_cast<int>(site), text);
    return 0;
}

#if LENTORA_HOSTLIBS_TEST_SEAMS
namespace zr_testing {

void SetFailedVerificationRecorder(std::function<void(const FailedVerification&)> recorder) {
    Seams& seams = TheSeams();
    std::lock_guard lock(seams.mutex);
    seams.verification_recorder = std::move(recorder);
}

void SetExceptionRecorder(std::function<void(const std::string&)> recorder) {
    Seams& seams = TheSeams();
    std::lock_guard lock(seams.mutex);
    seams.exception_recorder = std::move(recorder);
}

void SetTranslatedCode(std::optional<ZR_Err> code) {
    Seams& seams = TheSeams();
    std::lock_guard lock(seams.mutex);
    seams.translated_code = code;
}

void ResetUtilitySeams() {
    SetFailedVerificationRecorder(nullptr);
    SetExceptionRecorder(nullptr);
    SetTranslatedCode(std::nullopt);
}

}  // namespace zr_testing
#endif
