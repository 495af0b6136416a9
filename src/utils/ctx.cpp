/*
 * Picks the context for a viewer's statements, putting the background context in place of null.
 */
#include "utils/ctx.h"

namespace utils {

platform::ContextPtr CtxWithTimeout(const platform::ContextPtr& ctx) {
  platform::ContextPtr base = ctx ? ctx : platform::Context::Background();
  if (base->Deadline()) return base;
  return base->WithRequestTimeout(kViewerTimeout);
}

}  // namespace utils
