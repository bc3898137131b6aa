// SPDX-License-Identifier: Apache-2.0
// The host's utility library as the effect links it: reporting of exceptions and of failed
// verifications.
#pragma once

#include <cstdint>
#include <exception>

#include "host/host_api.h"

/// Reports the exception and returns the error code it stands for.
ZR_Err Q_TranslateAndReportException(const std::exception& error);

/// Reports a failed verification at site of the component identifier.
ZR_Err Q_ReportFailedVerification(uint32_t identifier, int32_t site, int32_t reserved,
                                  const char* message);
