#pragma once
// Operations on a list or a tuple without caring which of the two it is.
#include <optional>
#include <utility>

#include "platform/at_py.h"

namespace at::PySeq {

// A list or a tuple, subclasses included.
inline bool isSequence(PyObject* o) { return at_is_list(o) || at_is_tuple(o); }

// Both for a sequence only (checked with isSequence).
inline int64_t count(PyObject* o) { return at_is_list(o) ? at_list_size(o) : at_tuple_size(o); }
inline PyObject* item(PyObject* o, int64_t i) { return at_is_list(o) ? at_list_get(o, i) : at_tuple_get(o, i); }

// The two items (borrowed) of a list or tuple of exactly two.
inline std::optional<std::pair<PyObject*, PyObject*>> pair(PyObject* o) {
  if (!isSequence(o) || count(o) != 2) return std::nullopt;
  return std::make_pair(item(o, 0), item(o, 1));
}

// A list or tuple as it is (borrowed, `owned` false); anything else turned
// into a new list (`owned` true). Null with an exception when that fails.
struct Iterable {
  PyObject* object;  // the sequence to walk, or null
  bool owned;        // the caller must release object
};
inline Iterable iterable(PyObject* o) {
  if (isSequence(o)) return {o, false};
  return {at_as_list(o), true};
}

}  // namespace at::PySeq
