# Run with Debian's /usr/bin/python3 (numpy).
"""onnxruntime's C library, driven through ctypes: the reference outputs of the shipped files.

There is no onnxruntime for Python here; the engine's own libonnxruntime.so (third_party/
sherpa-onnx-linux-x64/, laid out by scripts/setup.sh) is loaded instead. OrtApi is a table of
function pointers whose order only grows between releases; the indices below are those of the
public onnxruntime_c_api.h.
"""

import ctypes
import os

import numpy as np

_API_VERSION = 17  # any version the library supports (1.28 serves up to 28)

# Indices into struct OrtApi.
_GET_ERROR_MESSAGE = 2
_CREATE_ENV = 3
_CREATE_SESSION = 7
_RUN = 9
_CREATE_SESSION_OPTIONS = 10
_SET_INTRA_OP_NUM_THREADS = 24
_SET_INTER_OP_NUM_THREADS = 25
_CREATE_TENSOR_WITH_DATA = 49
_CREATE_CPU_MEMORY_INFO = 69
_RELEASE_ENV = 92
_RELEASE_STATUS = 93
_RELEASE_MEMORY_INFO = 94
_RELEASE_SESSION = 95
_RELEASE_VALUE = 96
_RELEASE_SESSION_OPTIONS = 100

_ELEM = {np.dtype(np.float32): 1, np.dtype(np.int64): 7, np.dtype(np.int32): 6}

_P = ctypes.c_void_p


def default_library():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "third_party", "sherpa-onnx-linux-x64", "libonnxruntime.so")


class _Api:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.OrtGetApiBase.restype = ctypes.POINTER(_P * 2)
        base = self.lib.OrtGetApiBase().contents
        get_api = ctypes.CFUNCTYPE(_P, ctypes.c_uint32)(base[0])
        table = get_api(_API_VERSION)
        if not table:
            raise RuntimeError("onnxruntime refuses API version %d" % _API_VERSION)
        self.table = ctypes.cast(table, ctypes.POINTER(_P * 128)).contents

    def fn(self, index, *argtypes, restype=_P):
        return ctypes.CFUNCTYPE(restype, *argtypes)(self.table[index])

    def check(self, status):
        if status:
            msg = self.fn(_GET_ERROR_MESSAGE, _P, restype=ctypes.c_char_p)(status)
            self.fn(_RELEASE_STATUS, _P, restype=None)(status)
            raise RuntimeError("onnxruntime: " + msg.decode(errors="replace"))


_api = None
_env = None


def _init(library):
    global _api, _env
    if _api is None:
        _api = _Api(library or default_library())
        env = _P()
        _api.check(_api.fn(_CREATE_ENV, ctypes.c_int, ctypes.c_char_p, _P)(3, b"kelmor-training", ctypes.byref(env)))
        _env = env
    return _api


class Session:
    """One model, run on the CPU with one thread. run() takes and returns numpy arrays."""

    def __init__(self, model_path, library=None):
        api = _init(library)
        self.api = api
        opts = _P()
        api.check(api.fn(_CREATE_SESSION_OPTIONS, _P)(ctypes.byref(opts)))
        api.check(api.fn(_SET_INTRA_OP_NUM_THREADS, _P, ctypes.c_int)(opts, 1))
        api.check(api.fn(_SET_INTER_OP_NUM_THREADS, _P, ctypes.c_int)(opts, 1))
        sess = _P()
        api.check(
            api.fn(_CREATE_SESSION, _P, ctypes.c_char_p, _P, _P)(
                _env, os.fsencode(model_path), opts, ctypes.byref(sess)
            )
        )
        api.fn(_RELEASE_SESSION_OPTIONS, _P, restype=None)(opts)
        self.sess = sess
        mem = _P()
        api.check(api.fn(_CREATE_CPU_MEMORY_INFO, ctypes.c_int, ctypes.c_int, _P)(1, 0, ctypes.byref(mem)))
        self.mem = mem
        self._create = api.fn(_CREATE_TENSOR_WITH_DATA, _P, _P, ctypes.c_size_t, _P, ctypes.c_size_t, ctypes.c_int, _P)
        self._run = api.fn(_RUN, _P, _P, _P, _P, ctypes.c_size_t, _P, ctypes.c_size_t, _P)
        self._release_value = api.fn(_RELEASE_VALUE, _P, restype=None)

    def _value(self, arr, keep):
        arr = np.ascontiguousarray(arr)
        keep.append(arr)
        shape = (ctypes.c_int64 * arr.ndim)(*arr.shape)
        keep.append(shape)
        v = _P()
        self.api.check(
            self._create(self.mem, arr.ctypes.data, arr.nbytes, shape, arr.ndim, _ELEM[arr.dtype], ctypes.byref(v))
        )
        return v

    def run(self, inputs, outputs):
        """inputs: dict name -> array; outputs: dict name -> (shape, dtype). Returns dict name -> array."""
        keep, values = [], []
        try:
            in_names = (ctypes.c_char_p * len(inputs))(*[k.encode() for k in inputs])
            in_vals = (_P * len(inputs))()
            for i, arr in enumerate(inputs.values()):
                in_vals[i] = self._value(arr, keep)
                values.append(in_vals[i])
            result = {k: np.zeros(shape, dtype=dtype) for k, (shape, dtype) in outputs.items()}
            out_names = (ctypes.c_char_p * len(outputs))(*[k.encode() for k in outputs])
            out_vals = (_P * len(outputs))()
            for i, arr in enumerate(result.values()):
                out_vals[i] = self._value(arr, keep)
                values.append(out_vals[i])
            self.api.check(
                self._run(self.sess, None, in_names, in_vals, len(inputs), out_names, len(outputs), out_vals)
            )
            return result
        finally:
            for v in values:
                self._release_value(v)

    def close(self):
        if self.sess:
            self.api.fn(_RELEASE_SESSION, _P, restype=None)(self.sess)
            self.api.fn(_RELEASE_MEMORY_INFO, _P, restype=None)(self.mem)
            self.sess = None
