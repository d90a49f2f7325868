// Python errors, the module's fatal exception type and the turning of failures into both.
#include "module/guard.hpp"

#include <cstdlib>

namespace zvk::py {
namespace {

// The fatal exception type: created once per process, never released.
PyObject* fatal_type = nullptr;

constexpr const char* fatal_type_doc =
    "Raised when graph_zvk meets an internal failure that it cannot report as an ordinary "
    "error (a failed decomposition, arguments whose shapes do not fit, too few penalties).\n\n"
    "It derives from BaseException, not Exception, so that handlers for Exception do not "
    "swallow it: it normally travels up to the top and ends the interpreter.";

}  // namespace

// Repeated calls return the stored type. On failure, null is returned with the Python error set
// and nothing is stored, so a later call tries again.
PyObject* create_fatal_type() {
    if (fatal_type != nullptr) return fatal_type;
    PyObject* created =
        PyErr_NewExceptionWithDoc("graph_zvk.FatalError", fatal_type_doc, PyExc_BaseException,
                                  nullptr);
    if (created == nullptr) return nullptr;
    // The recheck keeps a single type for the life of the process, so the identity comparison in
    // fetch stays valid.
    if (fatal_type == nullptr) {
        fatal_type = created;
    } else {
        Py_DECREF(created);  // another creation finished first; keep the stored one
    }
    return fatal_type;
}

// Only an exception whose type is exactly the fatal type resumes as a failure; a subclass, or any
// other exception, becomes an ordinary error.
PythonError PythonError::fetch(std::source_location where) {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        // With nothing pending, a SystemError description is returned instead of an empty error.
        return describe(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    // Before the type exists no exception can be an instance of it. Looking it up never
    // creates it: a fetch may happen at the recursion limit, where creating a class fails.
    if (fatal_type != nullptr && Py_TYPE(raised) == reinterpret_cast<PyTypeObject*>(fatal_type)) {
        // A fatal failure of this module travelled through Python code: resume it.
        std::string message;
        PyObject* text = PyObject_Str(raised);
        if (text != nullptr) {
            message = utf8_text(text);
            Py_DECREF(text);
        } else {
            PyErr_Clear();
            message = "Unwrapped panic from Python code";
        }
        write_stderr(
            "graph_zvk: resuming a fatal failure after fetching its exception from Python code\n"
            "Python stack trace below:\n");
        // The exception is put back only so that PyErr_PrintEx prints its traceback to stderr and
        // clears it; no Python error is left pending when FatalFailure is thrown.
        PyErr_SetRaisedException(raised);
        PyErr_PrintEx(0);
        throw FatalFailure{std::move(message), where};
    }
    PythonError error;
    // The new reference from PyErr_GetRaisedException is now owned by the returned error.
    error.exception_ = PyRef::steal(raised);
    return error;
}

// No Python object is made here, so describing an error allocates nothing on the Python side until
// the error is used.
PythonError PythonError::describe(PyObject* type, std::string text) {
    PythonError error;
    error.type_ = type;
    error.text_ = std::move(text);
    return error;
}

PythonError PythonError::from_object(PyRef exception) {
    PythonError error;
    error.exception_ = std::move(exception);
    return error;
}

// On the first call, the exception is created by calling the type with the text. It is cached, so
// later calls see the same object.
PyRef PythonError::object() {
    if (!exception_) {
        // The replace handler turns invalid UTF-8 bytes into U+FFFD, so the text itself never
        // makes the decode fail.
        PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(text_.data(),
                                                       static_cast<Py_ssize_t>(text_.size()),
                                                       "replace"));
        if (!text) api_call_failed();
        exception_ = PyRef::steal(PyObject_CallOneArg(type_, text.get()));
        if (!exception_) api_call_failed();
    }
    return PyRef::borrow(exception_.get());
}

void PythonError::restore() {
    if (exception_) {
        PyErr_SetRaisedException(exception_.release());
    } else {
        PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(text_.data(),
                                                       static_cast<Py_ssize_t>(text_.size()),
                                                       "replace"));
        if (!text) api_call_failed();
        PyErr_SetObject(type_, text.get());
    }
}

void api_call_failed(std::source_location where) {
    // The pending error is printed first, so that its text reaches stderr before fail is called.
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    fail("Python API call failed", where);
}

std::string utf8_text(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
    // Lone surrogates have no UTF-8 form: encode them as they stand, then replace each of
    // their bytes.
    PyErr_Clear();
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    // Every failure on this fallback path is cleared and gives empty text, so no error is left
    // pending.
    if (!bytes) {
        PyErr_Clear();
        return std::string();
    }
    PyRef fixed = PyRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                                    PyBytes_GET_SIZE(bytes.get()), "replace"));
    if (!fixed) {
        PyErr_Clear();
        return std::string();
    }
    data = PyUnicode_AsUTF8AndSize(fixed.get(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// If str() raises, that error goes to the unraisable hook and the type's qualified name is used
// instead, as in "<unprintable Foo object>".
std::string display_text(PyObject* object) {
    PyRef text = PyRef::steal(PyObject_Str(object));
    if (text) return utf8_text(text.get());
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(object);
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (name && PyUnicode_Check(name.get())) {
        return "<unprintable " + utf8_text(name.get()) + " object>";
    }
    PyErr_Clear();
    return "<unprintable object>";
}

// Builds, for example, "ValueError: bad" followed by the formatted traceback. A failure while
// importing or calling traceback.format_tb is cleared, and the text is returned without the
// traceback.
std::string describe_pending_error() {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return "SystemError: attempted to fetch exception but none was set";
    PyRef exception = PyRef::steal(raised);
    std::string text;
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(raised)));
    text = name ? utf8_text(name.get()) : std::string("<unknown exception>");
    // Clears a failed name lookup, which leaves the "<unknown exception>" text.
    PyErr_Clear();
    text += ": ";
    text += display_text(raised);
    PyRef traceback = PyRef::steal(PyException_GetTraceback(raised));
    if (traceback) {
        PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
        PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_tb", "O",
                                                                 traceback.get()))
                             : PyRef();
        PyRef joined = lines ? PyRef::steal(PyUnicode_Join(nullptr, lines.get())) : PyRef();
        if (joined) {
            text += "\nTraceback (most recent call last):\n";
            text += utf8_text(joined.get());
        }
        PyErr_Clear();
    }
    return text;
}

void raise_fatal(std::string_view message) {
    PyObject* type = create_fatal_type();
    if (type == nullptr) api_call_failed();
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(),
                                                   static_cast<Py_ssize_t>(message.size()),
                                                   "replace"));
    if (!text) api_call_failed();
    // PyErr_SetObject treats a tuple value as the argument list, so the exception gets the message
    // as its single argument.
    PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
    if (!args) api_call_failed();
    PyErr_SetObject(type, args.get());
}

// Must run inside a catch handler, because the bare rethrow picks up the exception being handled.
// Python errors are restored as they are, std::bad_alloc becomes MemoryError, and every other
// failure becomes the fatal type.
void set_current_failure() {
    try {
        throw;
    } catch (PythonError& error) {
        error.restore();
    } catch (FatalFailure& failure) {
        raise_fatal(failure.message);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        write_diagnostic("capacity overflow", std::source_location::current());
        raise_fatal("capacity overflow");
    } catch (...) {
        write_diagnostic("<failure without a message>", std::source_location::current());
        raise_fatal("graph_zvk met an internal failure without a message");
    }
}

// Reached from the outer handler of call_guard and unraisable_guard when set_current_failure or
// the unraisable report itself throws; it ends the process with abort.
void trap(std::source_location where) noexcept {
    write_diagnostic("uncaught panic at ffi boundary", where);
    std::abort();
}

}  // namespace zvk::py
