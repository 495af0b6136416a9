// The statement context of a viewer request.
#pragma once

#include <chrono>

#include "platform/context.h"

namespace utils {

// The time limit of a viewer request's database work when the request has none.
inline constexpr std::chrono::seconds kViewerTimeout{9};

// The request's own context when it already has a deadline, otherwise a child of it
// limited to kViewerTimeout from the request's arrival. The child holds no timer: it is released with the last
// reference, when the handler returns.
platform::ContextPtr CtxWithTimeout(const platform::ContextPtr& ctx);

}  // namespace utils
