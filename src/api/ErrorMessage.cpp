/*
 * Passes text and style to a modal box under one caption.
 */
#include "api/ErrorMessage.h"

namespace {
constexpr char16_t kErrorCaption[] = u"Korvel: error message";
}

void ShowErrorMessage(const char16_t* text, uint32_t style) {
  PlatMessageBox(nullptr, text, kErrorCaption, style);
}
