// The four native types: identity, refusal of instantiation, the shared
// layout, Callback and Immediate behaviour, and reference balance.
#include "python_test_support.h"

#include <gtest/gtest.h>

#include "python/types/immediate.h"
#include "python/types/input_type.h"
#include "python/types/start_response_type.h"
#include "python/types/trampoline.h"

namespace at {
namespace {

// Holding the address of each type's global slot lets this static table exist before the
// interpreter is booted; the tests read the slot at run time.
struct TypeCase {
  PyObject** type;   // the registered type object
  const char* name;  // its __name__
};

const TypeCase kTypes[] = {{&PyTrampoline::type, "Callback"},
                           {&PyImmediate::type, "Immediate"},
                           {&PyInputType::type, "Input"},
                           {&PyStartResponseType::type, "StartResponse"}};

// Runs `code` with `T` bound to the type in a fresh namespace.
std::string runWithType(PyObject* type, const std::string& code) {
  // The type is bound through builtins because runPython uses a fresh namespace and builtins are
  // visible from any namespace; the name is deleted afterwards so later tests do not see it.
  PyObject* builtins = PyEval_GetBuiltins();
  PyDict_SetItemString(builtins, "_at_T", type);
  std::string error = test::runPython("T = _at_T\n" + code);
  PyDict_DelItemString(builtins, "_at_T");
  return error;
}

TEST(NativeTypes, NamesAndModule) {
  for (const TypeCase& c : kTypes) {
    ASSERT_NE(*c.type, nullptr) << c.name;
    EXPECT_EQ(runWithType(*c.type, std::string("assert T.__name__ == '") + c.name +
                                        "'\nassert T.__module__ == 'ambertail'\n"
                                        "assert T.__qualname__ == T.__name__\n"),
              "")
        << c.name;
  }
}

TEST(NativeTypes, RefuseInstantiationAndChanges) {
  for (const TypeCase& c : kTypes) {
    // Calling the type and assigning a class attribute must both raise TypeError, and the
    // Python-visible basic size must equal the native one.
    EXPECT_EQ(runWithType(*c.type, "try:\n    T()\nexcept TypeError:\n    pass\nelse:\n    raise AssertionError\n"
                                   "try:\n    T.extra = 1\nexcept TypeError:\n    pass\nelse:\n    raise AssertionError\n"
                                   "assert T.__basicsize__ == " +
                                       std::to_string(at_obj_basicsize()) + "\n"),
              "")
        << c.name;
  }
  // Seven eight-byte slots follow the object header: two contexts, two integers and three
  // references, matching the seven accessors read in the next test.
  EXPECT_EQ(at_obj_basicsize(), int(sizeof(PyObject) + 7 * 8));
}

TEST(NativeTypes, NewInstanceIsZeroed) {
  for (const TypeCase& c : kTypes) {
    PyRef o = PyRef::stealing(at_obj_alloc(*c.type));
    ASSERT_TRUE(o);
    PyObject* p = o.borrowed();
    EXPECT_EQ(at_obj_ctx(p), nullptr);
    EXPECT_EQ(at_obj_ctx2(p), nullptr);
    EXPECT_EQ(at_obj_i0(p), 0);
    EXPECT_EQ(at_obj_i1(p), 0);
    EXPECT_EQ(at_obj_ref(p), nullptr);
    EXPECT_EQ(at_obj_ref2(p), nullptr);
    EXPECT_EQ(at_obj_ref3(p), nullptr);
    // Every field reads as zero or null, and the object carries the type it was allocated with.
    EXPECT_EQ(Py_TYPE(p), reinterpret_cast<PyTypeObject*>(*c.type));
  }
}

// Setting a reference field releases the previous value; deallocation
// releases all three; the type's own count returns to where it was.
TEST(NativeTypes, ReferenceFieldsAreOwned) {
  PyRef a = PyRef::stealing(PyList_New(0));
  PyRef b = PyRef::stealing(PyList_New(0));
  Py_ssize_t ca = Py_REFCNT(a.borrowed()), cb = Py_REFCNT(b.borrowed());
  // Each instance holds one reference to its type, so the type's count rises by one on allocation
  // and must fall back on deallocation.
  Py_ssize_t typeCount = Py_REFCNT(PyInputType::type);
  PyObject* o = at_obj_alloc(PyInputType::type);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(Py_REFCNT(PyInputType::type), typeCount + 1);
  // at_obj_set_ref takes over the reference it is given, so the test adds one before each set;
  // replacing a releases it, bringing a back to its starting count.
  Py_INCREF(a.borrowed());
  at_obj_set_ref(o, a.borrowed());
  Py_INCREF(b.borrowed());
  at_obj_set_ref(o, b.borrowed());  // replaces a
  EXPECT_EQ(Py_REFCNT(a.borrowed()), ca);
  Py_INCREF(a.borrowed());
  at_obj_set_ref2(o, a.borrowed());
  Py_INCREF(a.borrowed());
  at_obj_set_ref3(o, a.borrowed());
  EXPECT_EQ(at_obj_ref(o), b.borrowed());
  // a is now held by ref2 and ref3, giving two references above its start.
  EXPECT_EQ(Py_REFCNT(a.borrowed()), ca + 2);
  // Deallocation releases b, both references to a and the type reference, which the three checks
  // that follow confirm.
  Py_DECREF(o);
  EXPECT_EQ(Py_REFCNT(a.borrowed()), ca);
  EXPECT_EQ(Py_REFCNT(b.borrowed()), cb);
  EXPECT_EQ(Py_REFCNT(PyInputType::type), typeCount);
}

// ---- Callback

struct CallRecord {
  int64_t context = 0;        // the context the function saw
  PyObject* args = nullptr;   // the argument tuple it saw (borrowed during the call)
  bool sawKwargs = false;     // whether a keyword dictionary came along
  int calls = 0;              // how often it ran
};
// A plain function pointer carries no closure, so the native functions record into this global;
// each test resets it with {} before use.
CallRecord gRecord;

PyObject* recordingFn(int64_t context, PyObject* args, PyObject* kwargs) {
  gRecord.context = context;
  gRecord.args = args;
  gRecord.sawKwargs = kwargs && PyDict_Size(kwargs) > 0;
  gRecord.calls++;
  // A null return with no exception set is what the callback turns into None, as the later
  // "_at_cb() is None" assertion checks.
  if (PyTuple_GET_SIZE(args) == 0) return nullptr;  // None without an exception
  PyObject* first = PyTuple_GET_ITEM(args, 0);
  // The returned first argument is a new reference, so the caller gets back the very object it
  // passed.
  Py_INCREF(first);
  return first;
}

PyObject* raisingFn(int64_t, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_OSError, "native failure");
  return nullptr;
}

TEST(Callback, ForwardsContextArgumentsAndResult) {
  // The context is wider than 32 bits, so the check confirms the full 64-bit value reaches the
  // function.
  PyRef cb = PyRef::stealing(PyTrampoline::make(&recordingFn, 0x1234567890));
  ASSERT_TRUE(cb);
  gRecord = {};
  PyRef arg = PyRef::stealing(PyUnicode_FromString("payload"));
  PyRef result = PyRef::stealing(at_call1(cb.borrowed(), arg.borrowed()));
  EXPECT_EQ(result.borrowed(), arg.borrowed());
  EXPECT_EQ(gRecord.context, 0x1234567890);
  EXPECT_EQ(gRecord.calls, 1);
  EXPECT_FALSE(gRecord.sawKwargs);

  PyObject* builtins = PyEval_GetBuiltins();
  PyDict_SetItemString(builtins, "_at_cb", cb.borrowed());
  // One call with no arguments and one with a keyword, bringing the total to three calls and
  // setting sawKwargs.
  EXPECT_EQ(test::runPython("assert _at_cb() is None\n"
                            "assert _at_cb(1, 2, key=3) == 1\n"),
            "");
  EXPECT_TRUE(gRecord.sawKwargs);
  EXPECT_EQ(gRecord.calls, 3);
  PyDict_DelItemString(builtins, "_at_cb");
}

TEST(Callback, TaggedCallbackHandsOverItsContextAndTag) {
  static int64_t seenContext = 0, seenTag = 0;
  auto fn = [](int64_t context, int64_t tag, PyObject* args, PyObject*) -> PyObject* {
    seenContext = context;
    seenTag = tag;
    return PyLong_FromSsize_t(PyTuple_GET_SIZE(args));
  };
  // The context has bits at 24 and above and the tag is separate; both must reach the function
  // unchanged.
  PyRef cb = PyRef::stealing(PyTrampoline::makeTagged(fn, (int64_t(7) << 24) | 3, 42));
  ASSERT_TRUE(cb);
  PyRef arg = PyRef::stealing(PyLong_FromLong(1));
  PyRef result = PyRef::stealing(at_call1(cb.borrowed(), arg.borrowed()));
  ASSERT_TRUE(result);
  EXPECT_EQ(PyLong_AsLong(result.borrowed()), 1);
  EXPECT_EQ(seenContext, (int64_t(7) << 24) | 3);
  EXPECT_EQ(seenTag, 42);
}

TEST(Callback, PropagatesTheNativeException) {
  PyRef cb = PyRef::stealing(PyTrampoline::make(&raisingFn, 0));
  PyObject* builtins = PyEval_GetBuiltins();
  PyDict_SetItemString(builtins, "_at_cb", cb.borrowed());
  // The OSError set by the native function must reach Python as that type with its message.
  EXPECT_EQ(test::runPython("try:\n    _at_cb()\nexcept OSError as e:\n    assert str(e) == 'native failure'\n"
                            "else:\n    raise AssertionError\n"),
            "");
  PyDict_DelItemString(builtins, "_at_cb");
}

// ---- Immediate

TEST(Immediate, AwaitYieldsTheStoredValueUnchanged) {
  // The helper sends None once into a coroutine that awaits its argument; an awaitable that
  // completes without suspending ends the coroutine with StopIteration carrying the result, and a
  // suspension fails the check.
  ASSERT_EQ(test::runPython("import builtins\n"
                            "async def _await(x):\n    return await x\n"
                            "def run(x):\n"
                            "    coro = _await(x)\n"
                            "    try:\n        coro.send(None)\n"
                            "    except StopIteration as stop:\n        return stop.value\n"
                            "    raise AssertionError('suspended')\n"
                            "builtins._at_run = run\n"),
            "");
  PyRef run = PyRef::stealing(test::evalPython("_at_run"));
  ASSERT_TRUE(run);
  // A tuple and an exception must come back as themselves, not be read as
  // constructor arguments or raised.
  const char* const values[] = {"42", "(1, 2)", "()", "ValueError('v')", "StopIteration(5)", "None"};
  for (const char* expr : values) {
    SCOPED_TRACE(expr);
    PyRef value = PyRef::stealing(test::evalPython(expr));
    ASSERT_TRUE(value);
    PyRef imm = PyRef::stealing(PyImmediate::make(value.borrowed()));
    PyRef got = PyRef::stealing(at_call1(run.borrowed(), imm.borrowed()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got.borrowed(), value.borrowed());
  }
  // An Immediate made from null completes with None.
  PyRef empty = PyRef::stealing(PyImmediate::make(nullptr));
  PyRef got = PyRef::stealing(at_call1(run.borrowed(), empty.borrowed()));
  EXPECT_EQ(got.borrowed(), Py_None);
}

TEST(Immediate, WorksInsideAnEventLoop) {
  PyRef value = PyRef::stealing(PyUnicode_FromString("ready"));
  PyRef imm = PyRef::stealing(PyImmediate::make(value.borrowed()));
  PyObject* builtins = PyEval_GetBuiltins();
  PyDict_SetItemString(builtins, "_at_imm", imm.borrowed());
  // Awaiting the same Immediate twice yields its value both times, and iterating it returns the
  // object itself.
  EXPECT_EQ(test::runPython("import asyncio\n"
                            "async def main():\n    return [await _at_imm, await _at_imm]\n"
                            "assert asyncio.run(main()) == ['ready', 'ready']\n"
                            "assert iter(_at_imm) is _at_imm\n"),
            "");
  PyDict_DelItemString(builtins, "_at_imm");
}

// 100,000 create/call/destroy cycles leave every object's count unchanged.
TEST(NativeTypes, NoReferenceLeakOverManyCycles) {
  PyRef arg = PyRef::stealing(PyUnicode_FromString("argument"));
  PyRef value = PyRef::stealing(PyTuple_Pack(1, arg.borrowed()));
  Py_ssize_t argCount = Py_REFCNT(arg.borrowed());
  Py_ssize_t valueCount = Py_REFCNT(value.borrowed());
  Py_ssize_t callbackType = Py_REFCNT(PyTrampoline::type);
  Py_ssize_t immediateType = Py_REFCNT(PyImmediate::type);
  for (int i = 0; i < 100000; i++) {
    PyObject* cb = PyTrampoline::make(&recordingFn, i);
    // recordingFn returns a new reference to its first argument; Py_XDECREF also covers a null
    // result.
    PyObject* r = at_call2(cb, arg.borrowed(), value.borrowed());
    Py_XDECREF(r);
    Py_DECREF(cb);

    PyObject* imm = PyImmediate::make(value.borrowed());
    PyObject* result = nullptr;
    // On a first send an Immediate must return PYGEN_RETURN with a new reference to its stored
    // value; any other outcome means it suspended or failed.
    if (PyIter_Send(imm, Py_None, &result) != PYGEN_RETURN || result != value.borrowed()) {
      ADD_FAILURE() << "Immediate did not finish at once with its value";
      break;
    }
    Py_DECREF(result);
    Py_DECREF(imm);
  }
  EXPECT_EQ(Py_REFCNT(arg.borrowed()), argCount);
  EXPECT_EQ(Py_REFCNT(value.borrowed()), valueCount);
  EXPECT_EQ(Py_REFCNT(PyTrampoline::type), callbackType);
  EXPECT_EQ(Py_REFCNT(PyImmediate::type), immediateType);

  // The same from Python, through await and calls.
  PyObject* builtins = PyEval_GetBuiltins();
  PyRef cb = PyRef::stealing(PyTrampoline::make(&recordingFn, 7));
  PyDict_SetItemString(builtins, "_at_cb", cb.borrowed());
  PyDict_SetItemString(builtins, "_at_arg", arg.borrowed());
  // The wrapper lets Python build an Immediate from its first argument, so awaiting it is
  // exercised from Python code.
  PyRef makeImmediate = PyRef::stealing(PyTrampoline::make(
      [](int64_t, PyObject* args, PyObject*) { return PyImmediate::make(PyTuple_GET_ITEM(args, 0)); }, 0));
  PyDict_SetItemString(builtins, "_at_make", makeImmediate.borrowed());
  // The count is read again because storing arg in builtins added a reference.
  argCount = Py_REFCNT(arg.borrowed());
  // The Python side compares sys.getrefcount before and after 100,000 calls and awaits, and the
  // native check that follows repeats the comparison.
  EXPECT_EQ(test::runPython("import sys\n"
                            "before = sys.getrefcount(_at_arg)\n"
                            "async def body():\n"
                            "    for _ in range(100000):\n"
                            "        assert _at_cb(_at_arg) is _at_arg\n"
                            "        assert (await _at_make(_at_arg)) is _at_arg\n"
                            "c = body()\n"
                            "try:\n    c.send(None)\nexcept StopIteration:\n    pass\n"
                            "assert sys.getrefcount(_at_arg) == before, (sys.getrefcount(_at_arg), before)\n"),
            "");
  EXPECT_EQ(Py_REFCNT(arg.borrowed()), argCount);
  for (const char* name : {"_at_cb", "_at_arg", "_at_make"}) PyDict_DelItemString(builtins, name);
}

// ---- the WSGI types' hook points

TEST(WSGITypes, MethodsDispatchToTheInstalledHooks) {
  PyRef input = PyRef::stealing(at_obj_alloc(PyInputType::type));
  PyRef start = PyRef::stealing(at_obj_alloc(PyStartResponseType::type));
  // A non-zero integer field is set so the later check can show that close() reset it.
  at_obj_set_i1(input.borrowed(), 5);
  PyObject* builtins = PyEval_GetBuiltins();
  PyDict_SetItemString(builtins, "_at_input", input.borrowed());
  PyDict_SetItemString(builtins, "_at_start", start.borrowed());
  // Each installed hook answers with its name and the number of arguments it received: read()
  // gives 0, read(3) gives 1, start_response with two arguments gives 2; readline, readlines and
  // writable must raise RuntimeError.
  EXPECT_EQ(test::runPython(
                "i = _at_input\n"
                "assert i.read() == ('read', 0) and i.read(3) == ('read', 1)\n"
                "assert i.seekable() is False and i.readable() is True\n"
                "assert i.close() is None\n"
                "assert list(i) == []\n"
                "assert iter(i) is i\n"
                "for name in ('readline', 'readlines', 'writable'):\n"
                "    try:\n        getattr(i, name)()\n"
                "    except RuntimeError:\n        pass\n"
                "    else:\n        raise AssertionError(name)\n"
                "assert _at_start('200 OK', []) == ('start_response', 2)\n"
                "assert _at_start(b'data') == ('start_response', 1)\n"),
            "");
  EXPECT_EQ(at_obj_i1(input.borrowed()), 0);  // close() reached the native object
  PyDict_DelItemString(builtins, "_at_input");
  PyDict_DelItemString(builtins, "_at_start");
}

}  // namespace
}  // namespace at
