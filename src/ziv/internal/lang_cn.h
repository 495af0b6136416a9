// The framework's messages in Simplified Chinese.
#pragma once

#include "ziv/internal/i18n.h"

namespace ziv::internal {

inline constexpr std::string_view kChineseTag = "zh-Hans";

// Every built-in message format of the framework, rendered in Simplified Chinese.
Dictionary ChineseDictionary();

}  // namespace ziv::internal
