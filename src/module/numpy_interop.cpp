// NumPy's C API, fetched at the first array conversion; the shared borrow table; result arrays.
#include "module/numpy_interop.hpp"

#include "module/arguments.hpp"

// Hides NumPy's deprecated API and builds against the 1.22 API as the oldest supported runtime.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

namespace zvk::py {

namespace {

// ---- NumPy's C API ---------------------------------------------------------------------------

[[noreturn]] void numpy_unavailable(std::source_location where = std::source_location::current()) {
    fail("Failed to access NumPy array API capsule: " + describe_pending_error(), where);
}

// Fills the API table the NumPy headers' accessors read, as NumPy's own import routine does,
// but from the module older NumPy releases publish it in (still present in NumPy 2).
void ensure_numpy_api() {
    // A non-null table means it was fetched already, so later calls return at once.
    if (PyArray_API != nullptr) return;
    PyRef name = PyRef::steal(PyUnicode_FromString("numpy.core.multiarray"));
    if (!name) api_call_failed();
    PyRef module = PyRef::steal(PyImport_Import(name.get()));
    if (!module) numpy_unavailable();
    PyRef capsule = PyRef::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) numpy_unavailable();
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_TypeError, "_ARRAY_API is not a capsule");
        numpy_unavailable();
    }
    // The pointer is read with the capsule's own name, so the name check cannot fail on a
    // mismatch.
    void** table = static_cast<void**>(
        PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get())));
    if (table == nullptr) numpy_unavailable();
    PyArray_API = table;
    // NPY_VERSION is the ABI this module was compiled for. A newer runtime ABI is refused, and the
    // table is cleared first so no accessor reads it.
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyArray_API = nullptr;
        PyErr_SetString(PyExc_RuntimeError, "NumPy's C ABI version is newer than this module's");
        numpy_unavailable();
    }
    // Accessors of the NumPy 2 headers choose their field layout by this version.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
}

// ---- the shared borrow table -------------------------------------------------------------------

constexpr const char* borrow_capsule_name = "_GRAPH_ZVK_BORROW_TABLE";

// The layout shared with other modules through the capsule. Both acquire callbacks return 0 on
// success, -1 when the borrow conflicts and -2 when an exception was caught.
struct BorrowRecord {
    std::uint64_t version;
    void* table;
    std::int32_t (*acquire)(void*, PyObject*);
    std::int32_t (*acquire_mut)(void*, PyObject*);
    void (*release)(void*, PyObject*);
    void (*release_mut)(void*, PyObject*);
};

// Per base: the borrowed views, each with its count of read-only borrows (> 0) or -1 for
// one writable borrow.
using BorrowTable = std::unordered_map<PyObject*, std::map<ViewKey, long>>;

// The object that owns the memory: the end of the array's chain of array bases.
PyObject* base_of(PyObject* array) {
    // Follows array bases while they are arrays. The first non-array base, or the last array when
    // the chain ends, identifies the memory.
    PyObject* current = array;
    while (true) {
        PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
        if (base == nullptr) return current;
        if (!PyArray_Check(base)) return base;
        current = base;
    }
}

// The key is the data pointer, one (dim, stride) pair per dimension, and the byte range [start,
// end) the elements touch. For a C-ordered 3x4 float64 array, strides 32 and 8 give spans 64 and
// 24, so start = data and end = data + 88 + 8 = data + 96. A reversed length-5 vector with stride
// -8 gives start = data - 32 and end = data + 8. A zero dimension leaves the zero-length range
// start = end = data.
ViewKey view_of(PyObject* object) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const int nd = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    ViewKey key{data, data, data, {}};
    key.layout.reserve(static_cast<std::size_t>(2 * nd));
    bool empty = false;
    std::intptr_t low = 0, high = 0;
    for (int d = 0; d < nd; ++d) {
        key.layout.push_back(dims[d]);
        key.layout.push_back(strides[d]);
        if (dims[d] == 0) empty = true;
        std::intptr_t span = static_cast<std::intptr_t>(dims[d] - 1) * strides[d];
        if (span < 0) low += span; else high += span;
    }
    if (!empty) {
        key.start = data + static_cast<std::uintptr_t>(low);
        key.end = data + static_cast<std::uintptr_t>(high) +
                  static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
    }
    return key;
}

// If the identical view is already held, a shared borrow adds to its count and a writable one
// refuses. Otherwise any overlapping writable view refuses, and the new view is entered with count
// 1. Exceptions such as allocation failure become -2.
std::int32_t acquire_shared(void* table, PyObject* array) noexcept {
    try {
        auto& views = (*static_cast<BorrowTable*>(table))[base_of(array)];
        ViewKey key = view_of(array);
        auto found = views.find(key);
        if (found != views.end()) {
            if (found->second < 0) return -1;
            ++found->second;
            return 0;
        }
        for (const auto& [other, count] : views) {
            if (count < 0 && key.overlaps(other)) return -1;
        }
        views.emplace(std::move(key), 1);
        return 0;
    } catch (...) {
        return -2;
    }
}

// Refuses if any recorded view, shared or writable, is equal or overlapping. The equality test
// matters because a zero-length range never overlaps even an identical view.
std::int32_t acquire_exclusive(void* table, PyObject* array) noexcept {
    try {
        auto& views = (*static_cast<BorrowTable*>(table))[base_of(array)];
        ViewKey key = view_of(array);
        for (const auto& [other, count] : views) {
            if (other == key || key.overlaps(other)) return -1;
        }
        views.emplace(std::move(key), -1);
        return 0;
    } catch (...) {
        return -2;
    }
}

// A writable borrow is erased outright; a shared one loses one count and is erased at 0. A group
// left empty is dropped, so dead bases leave no entries. Unknown bases or views are ignored.
void release_key(void* table, PyObject* base, const ViewKey& key, bool exclusive) noexcept {
    try {
        auto& groups = *static_cast<BorrowTable*>(table);
        auto group = groups.find(base);
        if (group == groups.end()) return;
        auto view = group->second.find(key);
        if (view == group->second.end()) return;
        if (exclusive || --view->second <= 0) group->second.erase(view);
        if (group->second.empty()) groups.erase(group);
    } catch (...) {
    }
}

// Recomputes base and view from the array's current state, so the key matches the acquired one
// only if the array is unchanged.
void release_view(void* table, PyObject* array, bool exclusive) noexcept {
    try {
        release_key(table, base_of(array), view_of(array), exclusive);
    } catch (...) {
    }
}

void release_shared(void* table, PyObject* array) noexcept { release_view(table, array, false); }
void release_exclusive(void* table, PyObject* array) noexcept { release_view(table, array, true); }

// Capsule destructor: frees the table and the record. If the pointer cannot be read, the error is
// cleared because a destructor has no caller to report to.
void free_borrow_record(PyObject* capsule) {
    auto* record = static_cast<BorrowRecord*>(PyCapsule_GetPointer(capsule, borrow_capsule_name));
    if (record == nullptr) {
        PyErr_Clear();
        return;
    }
    delete static_cast<BorrowTable*>(record->table);
    delete record;
}

[[noreturn]] void borrow_api_error(std::source_location where = std::source_location::current()) {
    fail("Interal borrow checking API error: " + describe_pending_error(), where);
}

// The process-wide table, found in (or else published to) numpy.core.multiarray, and the
// module's own reference to its capsule, both kept for the life of the process.
BorrowRecord* record = nullptr;
PyObject* borrow_capsule = nullptr;

// The first call looks for the capsule on numpy.core.multiarray, so all modules that use this name
// share one table. If it is absent, a version-1 record is created and published there. A found
// record is accepted when its version is at least 1, and the result is cached.
BorrowRecord* borrow_record() {
    if (record != nullptr) return record;

    PyRef name = PyRef::steal(PyUnicode_FromString("numpy.core.multiarray"));
    if (!name) api_call_failed();
    PyRef module = PyRef::steal(PyImport_Import(name.get()));
    if (!module) borrow_api_error();
    PyRef capsule = PyRef::steal(PyObject_GetAttrString(module.get(), borrow_capsule_name));
    if (!capsule) {
        // Any lookup error is cleared and taken to mean no table is published yet.
        PyErr_Clear();
        auto* fresh = new BorrowRecord{1,       new BorrowTable(), acquire_shared, acquire_exclusive,
                                       release_shared, release_exclusive};
        // No capsule destructor owns the record yet, so a failed creation must free it here.
        capsule = PyRef::steal(PyCapsule_New(fresh, borrow_capsule_name, free_borrow_record));
        if (!capsule) {
            delete static_cast<BorrowTable*>(fresh->table);
            delete fresh;
            borrow_api_error();
        }
        if (PyObject_SetAttrString(module.get(), borrow_capsule_name, capsule.get()) < 0) {
            borrow_api_error();
        }
    }
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_TypeError, "the borrow table attribute is not a capsule");
        borrow_api_error();
    }
    auto* found = static_cast<BorrowRecord*>(PyCapsule_GetPointer(capsule.get(), borrow_capsule_name));
    if (found == nullptr) borrow_api_error();
    if (found->version < 1) {
        PyErr_SetString(PyExc_ValueError, "the borrow table has an unknown version");
        borrow_api_error();
    }
    // Keeps a capsule reference so the record stays alive even if the attribute is later replaced.
    borrow_capsule = capsule.release();
    record = found;
    return record;
}

// ---- result arrays -----------------------------------------------------------------------------

// Owns the buffer of one result array; the array's base.
struct ArrayOwnerObject {
    PyObject_HEAD
    void (*free)(double*, std::size_t, std::size_t);
    double* data;
    std::size_t length;
    std::size_t capacity;
};

// Frees the buffer, then the object, then drops the type reference that each instance of a heap
// type holds.
void owner_dealloc(PyObject* self) {
    unraisable_guard([self] {
        auto* owner = reinterpret_cast<ArrayOwnerObject*>(self);
        PyTypeObject* type = Py_TYPE(self);
        if (owner->free != nullptr) owner->free(owner->data, owner->length, owner->capacity);
        owner->free = nullptr;
        type->tp_free(self);
        Py_DECREF(type);
    });
}

// Creates the heap type lazily on first use; a failure prints the Python error and is fatal.
PyTypeObject* owner_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
        {Py_tp_doc, const_cast<char*>("Owns the memory of an array returned by graph_zvk.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"graph_zvk.ArrayOwner", sizeof(ArrayOwnerObject), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    PyObject* created = PyType_FromSpec(&spec);
    if (created == nullptr) {
        PyErr_Print();
        fail("cannot create the type of the owner of result arrays");
    }
    type = reinterpret_cast<PyTypeObject*>(created);
    return type;
}

// Holds a released buffer until an owner object takes it over.
class PendingBuffer {
public:
    // Frees the buffer on destruction unless an owner took it, so a failure in make_owner loses no
    // memory.
    explicit PendingBuffer(RawBuffer raw) : raw_(raw) {}
    ~PendingBuffer() {
        if (!taken_) free_buffer(raw_.data, raw_.length, raw_.capacity);
    }
    PendingBuffer(const PendingBuffer&) = delete;
    PendingBuffer& operator=(const PendingBuffer&) = delete;
    const RawBuffer& raw() const { return raw_; }
    void taken() { taken_ = true; }

private:
    RawBuffer raw_;
    bool taken_ = false;
};

// The owner's fields are stored before the buffer is marked taken; from then on the owner's
// dealloc frees it.
PyRef make_owner(PendingBuffer& buffer) {
    PyTypeObject* type = owner_type();
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) fail("Failed to create slice container: " + describe_pending_error());
    auto* owner = reinterpret_cast<ArrayOwnerObject*>(object);
    owner->free = free_buffer;
    owner->data = buffer.raw().data;
    owner->length = buffer.raw().length;
    owner->capacity = buffer.raw().capacity;
    buffer.taken();
    return PyRef::steal(object);
}

// Stands in for the data pointer of an empty result, which NumPy never reads.
double empty_data = 0.0;

// The owner is made first; if array creation fails, dropping the owner frees the buffer. Strides
// are row-major: a 3x4 result gets {32, 8}. An empty result with a null buffer gets a pointer to
// empty_data instead of null.
PyRef array_over(RawBuffer raw, int nd, const npy_intp* dims) {
    PendingBuffer buffer(raw);
    PyRef owner = make_owner(buffer);
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (descr == nullptr) api_call_failed();
    npy_intp strides[2];
    strides[nd - 1] = static_cast<npy_intp>(sizeof(double));
    if (nd == 2) strides[0] = dims[1] * static_cast<npy_intp>(sizeof(double));
    void* data = raw.data != nullptr ? static_cast<void*>(raw.data) : static_cast<void*>(&empty_data);
    // PyArray_NewFromDescr takes over the reference to descr.
    PyRef array = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, nd,
                                                    const_cast<npy_intp*>(dims), strides, data,
                                                    NPY_ARRAY_WRITEABLE, nullptr));
    if (!array) api_call_failed();
    // PyArray_SetBaseObject takes the owner's reference even when it fails, so the array's
    // deallocation frees the buffer.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
        api_call_failed();
    }
    return array;
}

npy_intp as_npy(std::size_t n) {
    // NumPy dimensions are signed, so sizes above NPY_MAX_INTP cannot be represented.
    if (n > static_cast<std::size_t>(NPY_MAX_INTP)) fail("capacity overflow");
    return static_cast<npy_intp>(n);
}

}  // namespace

// Checks the type, then the dimension count, then that the dtype is equivalent to float64. It
// returns the same object with no new reference.
PyObject* extract_float64_array(PyObject* object, int dimensions) {
    ensure_numpy_api();
    if (!PyArray_Check(object)) throw refusal(object, "numpy.ndarray");
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const int nd = PyArray_NDIM(array);
    if (nd != dimensions) {
        throw PythonError::describe(PyExc_TypeError,
                                    "dimensionality mismatch:\n from=" + std::to_string(nd) +
                                        ", to=" + std::to_string(dimensions));
    }
    PyArray_Descr* expected = PyArray_DescrFromType(NPY_DOUBLE);
    if (expected == nullptr) api_call_failed();
    // Drops the reference that PyArray_DescrFromType returned when the check ends.
    PyRef expected_ref = PyRef::steal(reinterpret_cast<PyObject*>(expected));
    PyArray_Descr* actual = PyArray_DESCR(array);
    if (actual != expected && !PyArray_EquivTypes(actual, expected)) {
        throw PythonError::describe(
            PyExc_TypeError, "type mismatch:\n from=" +
                                 display_text(reinterpret_cast<PyObject*>(actual)) + ", to=" +
                                 display_text(reinterpret_cast<PyObject*>(expected)));
    }
    return object;
}

// Base and view are stored before the borrow is taken, so release uses exactly the acquired key.
BorrowedArray::BorrowedArray(PyObject* array)
    : array_(array), base_(base_of(array)), view_(view_of(array)) {
    BorrowRecord* record = borrow_record();
    std::int32_t code = record->acquire(record->table, array);
    if (code == -1) {
        fail("the array is already borrowed: another module holds a writable borrow of its memory");
    }
    if (code != 0) {
        fail("Unexpected return code " + std::to_string(code) + " from borrow checking API");
    }
}

// The moved-from value gets a null array_, so its destructor releases nothing.
BorrowedArray::BorrowedArray(BorrowedArray&& other) noexcept
    : array_(std::exchange(other.array_, nullptr)),
      base_(other.base_),
      view_(std::move(other.view_)) {}

// If the table is this module's (its release is release_shared), the saved key is released even if
// the array was reshaped. Another module's table can only release by array.
BorrowedArray::~BorrowedArray() {
    if (array_ == nullptr) return;
    BorrowRecord* record = borrow_record();
    if (record->release == release_shared) {
        // Our own table: release the view as it was borrowed.
        release_key(record->table, base_, view_, false);
    } else {
        record->release(record->table, array_);
    }
}

namespace {

// Element at byte offset `offset` from `base`, whatever its alignment.
inline double load(const char* base, npy_intp offset) {
    double value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

}  // namespace

// A C-contiguous array is copied with one memcpy; for 3x4 that is strides 32 and 8 and 96 bytes.
// Any other layout, including a transpose with strides 8 and 24 or negative strides, is read
// element by element at i*s0 + j*s1.
Matrix owned_matrix(const BorrowedArray& borrowed) {
    auto* array = reinterpret_cast<PyArrayObject*>(borrowed.array());
    const npy_intp rows = PyArray_DIM(array, 0), cols = PyArray_DIM(array, 1);
    Matrix copy(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    // Returns before touching the data pointer, since an empty array has no elements to read.
    if (copy.size() == 0) return copy;
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp s0 = PyArray_STRIDE(array, 0), s1 = PyArray_STRIDE(array, 1);
    if (s1 == static_cast<npy_intp>(sizeof(double)) && s0 == cols * s1) {
        std::memcpy(copy.data(), data, copy.size() * sizeof(double));
        return copy;
    }
    for (npy_intp i = 0; i < rows; ++i) {
        double* out = copy.row(static_cast<std::size_t>(i));
        for (npy_intp j = 0; j < cols; ++j) out[j] = load(data, i * s0 + j * s1);
    }
    return copy;
}

Vector owned_vector(const BorrowedArray& borrowed) {
    auto* array = reinterpret_cast<PyArrayObject*>(borrowed.array());
    const npy_intp length = PyArray_DIM(array, 0);
    Vector copy(static_cast<std::size_t>(length));
    if (length == 0) return copy;
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp s0 = PyArray_STRIDE(array, 0);
    // Always reads element by element, so strided and reversed vectors are handled alike.
    for (npy_intp i = 0; i < length; ++i) copy[static_cast<std::size_t>(i)] = load(data, i * s0);
    return copy;
}

PyRef vector_to_numpy(Vector vector) {
    // The size is read before release, which leaves the vector empty.
    npy_intp dims[1] = {as_npy(vector.size())};
    return array_over(vector.release(), 1, dims);
}

PyRef matrix_to_numpy(Matrix matrix) {
    // Rows and columns are read before release, which resets both to 0.
    npy_intp dims[2] = {as_npy(matrix.rows()), as_npy(matrix.cols())};
    return array_over(matrix.release(), 2, dims);
}

}  // namespace zvk::py
