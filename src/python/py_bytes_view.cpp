/*
 * Reads text in place when it is stored one byte per character and otherwise through its UTF-8
 * form. Any other object goes through at_as_bytes.
 */
#include "python/py_bytes_view.h"

namespace at {

std::optional<PyBytesView> PyBytesView::of(PyObject* o) {
  PyBytesView view;
  if (at_is_str(o)) {
    if (const uint8_t* latin = at_str_latin1_data(o, &view.count)) {
      view.base = latin;
      return view;
    }
    const char* utf8 = at_str_utf8_data(o, &view.count);
    if (!utf8) return std::nullopt;
    view.base = reinterpret_cast<const uint8_t*>(utf8);
    return view;
  }
  // Only this branch can set owner, so views of text leave release() nothing to free.
  if (at_as_bytes(o, &view.base, &view.count, &view.owner) != 0) return std::nullopt;
  return view;
}

}  // namespace at
