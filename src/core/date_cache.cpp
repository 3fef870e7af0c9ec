/*
 * Formats the Date value at construction, then again only when the Unix second changes.
 */
#include "core/date_cache.h"

#include "platform/at_sys.h"

namespace at {

DateCache::DateCache() { refresh(true); }

void DateCache::refresh(bool force) {
  int64_t now = at_unix_seconds();
  if (!force && now == lastSecond_) return;
  at_http_date(bytes_, now);
  lastSecond_ = now;
}

}  // namespace at
