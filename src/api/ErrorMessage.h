// The one way the library shows a failure to the user: a modal message box
// with no owner window and the library's caption. Its answer is never used.
#pragma once

#include <stdint.h>

#include "platform/Platform.h"

inline constexpr uint32_t kStyleError = kMbSetForeground;                   // OK button
inline constexpr uint32_t kStyleMemoryError = kMbSetForeground | kMbYesNo;  // Yes and No

void ShowErrorMessage(const char16_t* text, uint32_t style);
