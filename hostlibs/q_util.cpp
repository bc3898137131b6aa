// The utility library: reports exceptions and failed verifications on stderr (or to a recorder a
// unit test installs) and translates exceptions into error codes.
#include "hostlibs/q_util.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

#include "hostlibs/testing.h"

namespace {

/// Error code of exhausted memory.
constexpr ZR_Err kErrOutOfMemory = 4;
/// Error code of any other exception: a generic internal failure.
constexpr ZR_Err kErrInternal = 1;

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

}  // namespace

ZR_Err Q_TranslateAndReportException(const std::exception& error) {
    std::function<void(const std::string&)> recorder;
    std::optional<ZR_Err> code;
    {
        Seams& seams = TheSeams();
        std::lock_guard lock(seams.mutex);
        recorder = seams.exception_recorder;
        code = seams.translated_code;
    }
    const char* what = error.what();
    const char* text = what != nullptr ? what : "";
    if (recorder) {
        recorder(text);
    } else {
        // The text comes from outside: it is an argument, never the format.
        std::fprintf(stderr, "Lentora: exception: %s\n", text);
    }
    if (code) {
        return *code;
    }
    return dynamic_cast<const std::bad_alloc*>(&error) != nullptr ? kErrOutOfMemory : kErrInternal;
}

ZR_Err Q_ReportFailedVerification(uint32_t identifier, int32_t site, int32_t reserved,
                                  const char* message) {
    std::function<void(const zr_testing::FailedVerification&)> recorder;
    {
        Seams& seams = TheSeams();
        std::lock_guard lock(seams.mutex);
        recorder = seams.verification_recorder;
    }
    const char* text = message != nullptr ? message : "";
    if (recorder) {
        recorder({identifier, site, reserved, text});
    } else {
        // The message is an argument, never the format.
        std::fprintf(stderr, "Lentora: failed verification 0x%X at site %d: %s\n",
                     static_cast<unsigned>(identifier), static_cast<int>(site), text);
    }
    return 0;
}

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
