// SPDX-License-Identifier: Apache-2.0
// Test seams of the pixel-world and utility libraries. The module hides every symbol of these
// libraries; unit tests that link the static libraries use these functions to count views, steer
// the depth query and record what the utility library reports. Nothing here is needed to render.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/host_api.h"

namespace zr_testing {

/// Number of ZR_WorldX views alive now.
int LiveViews();
/// Number of ZR_WorldX views constructed since the last ResetSeams.
int ViewsConstructed();
/// While set, every ZR_WorldX construction throws std::runtime_error.
void SetViewConstructionFails(bool fails);

/// What ZRp_WorldDepth does.
enum class DepthQuery {
    kLayer,          ///< answer the layer's depth field (the library's own behaviour)
    kAnswer,         ///< answer the given value
    kThrowInt,       ///< throw the given value as an int
    kThrowStd,       ///< throw std::runtime_error
    kThrowBadAlloc,  ///< throw std::bad_alloc
    kThrowForeign,   ///< throw a ForeignError carrying the given value
};

/// An exception type unrelated to std::exception, thrown by DepthQuery::kThrowForeign.
struct ForeignError {
    int value;
};

/// Makes ZRp_WorldDepth behave as mode says, with value for kAnswer, kThrowInt and kThrowForeign.
void SetDepthQuery(DepthQuery mode, int value = 0);

/// The arguments of one Q_ReportFailedVerification call.
struct FailedVerification {
    uint32_t identifier;
    int32_t site;
    int32_t reserved;
    std::string message;
};

/// While set, Q_ReportFailedVerification hands its arguments here instead of writing to stderr.
void SetFailedVerificationRecorder(std::function<void(const FailedVerification&)> recorder);
/// While set, Q_TranslateAndReportException hands the exception's text here instead of stderr.
void SetExceptionRecorder(std::function<void(const std::string&)> recorder);
/// While set, Q_TranslateAndReportException returns this code instead of its own translation.
void SetTranslatedCode(std::optional<ZR_Err> code);

/// Restores the pixel-world seams and zeroes the construction count.
void ResetWorldSeams();
/// Restores the utility-library seams.
void ResetUtilitySeams();
/// Both of the above: every seam back to the libraries' own behaviour.
void ResetSeams();

}  // namespace zr_testing
