"""Access to the process-wide NumPy borrow table from Python, through ctypes.

The extension publishes the table as a capsule attribute of
``numpy.core.multiarray``; any extension module that follows the same
convention takes borrows through it.  The tests act as such a module: they
take a writable borrow to check that graph_zvk released its read-only ones,
or hold one to check that graph_zvk refuses the array.
"""

import contextlib
import ctypes
import importlib

import numpy as np

CAPSULE_NAME = b"_GRAPH_ZVK_BORROW_TABLE"

_acquire_type = ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
_release_type = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)


class _BorrowApi(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("table", ctypes.c_void_p),
        ("acquire", _acquire_type),
        ("acquire_mut", _acquire_type),
        ("release", _release_type),
        ("release_mut", _release_type),
    ]


_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

_api = None


def _install_table():
    """Let graph_zvk install the table: its first array conversion does so.

    A call whose second argument fails to convert has borrowed only the
    data matrix, and releases it before raising.
    """
    import graph_zvk

    try:
        graph_zvk.fit_zvk(np.zeros((1, 1)), None, 1.0, True, 0, 0.0)
    except TypeError:
        pass


def borrow_api():
    """The table's record (cached once found)."""
    global _api
    if _api is None:
        multiarray = importlib.import_module("numpy.core.multiarray")
        capsule = vars(multiarray).get(CAPSULE_NAME.decode())
        if capsule is None:
            _install_table()
            capsule = vars(multiarray)[CAPSULE_NAME.decode()]
        address = _get_pointer(capsule, CAPSULE_NAME)
        api = _BorrowApi.from_address(address)
        assert api.version >= 1
        _api = (capsule, api)
    return _api[1]


def can_borrow_writable(arr) -> bool:
    """True when nobody else borrows ``arr``; the probing borrow is released."""
    api = borrow_api()
    if api.acquire_mut(api.table, arr) != 0:
        return False
    api.release_mut(api.table, arr)
    return True


@contextlib.contextmanager
def hold_writable(arr):
    """Keep a writable borrow of ``arr`` for the duration of the block."""
    api = borrow_api()
    code = api.acquire_mut(api.table, arr)
    if code != 0:
        raise RuntimeError(f"array is already borrowed (code {code})")
    try:
        yield arr
    finally:
        api.release_mut(api.table, arr)
