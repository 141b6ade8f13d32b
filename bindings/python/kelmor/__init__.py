"""Keyword spotting on the default microphone, from Python.

A thin layer over the Kelmor plain C library (libkelmor_c.so / kelmor_c.dll) with ctypes. The
library listens to the default microphone and tells its host each time a configured keyword is
spoken, with the keyword's name::

    import kelmor

    with kelmor.Listener(keywords=["hey computer", "jarvis"]) as listener:
        for detection in listener.detections(timeout=30):
            print(detection.keyword, detection.time)

The library's log lines go to the logger "kelmor"; its level decides which lines the library
produces. The library is loaded once per process (so a process listens with one keyword set),
and one Listener listens at a time.

Where the library is found: the ``library`` argument (the file, or the folder holding it), else
the KELMOR_LIBRARY environment variable (the same), else the libraries the package carries
(kelmor/_native, in the wheel built with them), else the system's loader search. The folder of
the library must hold the laid-out model, "sherpa-onnx/" (kelmor-pack layout); the package's own
listens for the model's default keywords.

Keywords given as text (``keywords=``) are packed by the package's kelmor-pack into a private copy
of its library folder in the user's cache (KELMOR_CACHE, else $XDG_CACHE_HOME/kelmor or
~/.cache/kelmor; %LOCALAPPDATA%\\kelmor\\cache on Windows), made once per keyword set and package
version and reused; stale copies are removed. Each is a phrase, optionally followed by @NAME,
:BOOST and #THRESHOLD; without @NAME the name is the phrase upper-cased, words joined by "_".
"""

import atexit
import collections
import ctypes
import dataclasses
import logging
import os
import subprocess
import sys
import threading
import time
from typing import Callable, Iterator, Optional, Sequence, Union

__version__ = "0.1.0"
__all__ = [
    "Detection",
    "KelmorError",
    "KeywordError",
    "LibraryNotFoundError",
    "Listener",
    "ModelNotFoundError",
    "NoDeviceError",
    "library_version",
]

LIBRARY_ENV = "KELMOR_LIBRARY"
LIBRARY_FILE = "kelmor_c.dll" if sys.platform == "win32" else "libkelmor_c.so"
MODEL_FOLDER = "sherpa-onnx"
CONFIG_FILE = "kelmor_config.bin"  # the keyword container, written by kelmor-pack
CACHE_ENV = "KELMOR_CACHE"
# The libraries, engine, model and kelmor-pack the wheel carries.
NATIVE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native")
PACK_PROGRAM = "kelmor-pack.exe" if sys.platform == "win32" else "kelmor-pack"
NOISE_SUPPRESSION = ("adaptive", "always", "off")

logger = logging.getLogger("kelmor")

# What kelmor_start answers.
_STARTED, _NOT_INITIALISED, _NO_DEVICE = 0, -1, -2
# The library's levels, debug to error.
_TO_LOGGING = (logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR)

_WAKE_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
_LOG_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)


class KelmorError(Exception):
    """Listening could not start; the message says why."""


class LibraryNotFoundError(KelmorError):
    """The Kelmor C library could not be found or loaded."""


class ModelNotFoundError(KelmorError):
    """The library has no usable model beside it."""


class NoDeviceError(KelmorError):
    """The default capture device could not be opened."""


class KeywordError(KelmorError, ValueError):
    """Keywords given as text could not be used: refused, or their folder could not be made."""


@dataclasses.dataclass(frozen=True)
class Detection:
    """One keyword heard: its name and when the host was told (time.time())."""

    keyword: str
    time: float


class _Library:
    """The loaded C library and the handlers registered with it, one per process."""

    def __init__(self, path: Optional[str]):
        name = path or LIBRARY_FILE
        try:
            self.dll = ctypes.CDLL(name)
        except OSError as error:
            raise LibraryNotFoundError(
                f"cannot load {name}: {error}; pass library= or set {LIBRARY_ENV} to the "
                f"folder holding {LIBRARY_FILE} and the Kelmor library"
            ) from error
        self.path = path
        self.folder = os.path.dirname(path) if path else None
        dll = self.dll
        dll.kelmor_start.restype = ctypes.c_int
        dll.kelmor_start.argtypes = []
        for name in ("kelmor_stop", "kelmor_uninit"):
            getattr(dll, name).restype = None
            getattr(dll, name).argtypes = []
        dll.kelmor_set_log_level.restype = None
        dll.kelmor_set_log_level.argtypes = [ctypes.c_int]
        dll.kelmor_set_log_handler.restype = None
        dll.kelmor_set_log_handler.argtypes = [_LOG_HANDLER, ctypes.c_void_p]
        dll.kelmor_set_wake_handler.restype = None
        dll.kelmor_set_wake_handler.argtypes = [_WAKE_HANDLER, ctypes.c_void_p]
        dll.kelmor_version.restype = ctypes.c_char_p
        dll.kelmor_version.argtypes = []
        # Kept referenced for as long as the library may call them.
        self.log_handler = _LOG_HANDLER(_on_log)
        self.wake_handler = _WAKE_HANDLER(_on_wake)
        dll.kelmor_set_log_handler(self.log_handler, None)
        dll.kelmor_set_wake_handler(self.wake_handler, None)


_lock = threading.RLock()
_library: Optional[_Library] = None
_listening: Optional["Listener"] = None
_start_errors = threading.local()  # error lines logged on a thread while it starts listening


def _bundled() -> Optional[str]:
    """The package's own library folder, when it carries one."""
    return NATIVE_DIR if os.path.isfile(os.path.join(NATIVE_DIR, LIBRARY_FILE)) else None


def _library_path(library: Optional[str]) -> Optional[str]:
    """The library file named by the argument or the environment, or the package's own; None for
    the loader search."""
    path = library if library is not None else os.environ.get(LIBRARY_ENV)
    if not path:
        path = _bundled()
    if not path:
        return None
    path = os.path.abspath(os.fspath(path))
    if os.path.isdir(path):
        path = os.path.join(path, LIBRARY_FILE)
    if not os.path.isfile(path):
        raise LibraryNotFoundError(f"no Kelmor C library at {path}")
    model = os.path.join(os.path.dirname(path), MODEL_FOLDER)
    if not os.path.isdir(model):
        raise ModelNotFoundError(
            f"no model folder {model}: lay one out beside the library with "
            f"kelmor-pack layout --model-dir MODEL_DIR --keywords keywords.txt "
            f"--dest {os.path.dirname(path)}"
        )
    return path


def cache_dir() -> str:
    """Where the library folders for keywords given as text are kept."""
    given = os.environ.get(CACHE_ENV)
    if given:
        return given
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA") or os.path.join(os.path.expanduser("~"), "AppData",
                                                              "Local")
        return os.path.join(base, "kelmor", "cache")
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "kelmor")


def _keyword_library(keywords: Sequence[str], noise_suppression: Optional[str]) -> str:
    """The folder of a library laid out for `keywords`, made or reused by kelmor-pack."""
    phrases = []
    for keyword in keywords:
        if not isinstance(keyword, str) or not keyword.strip():
            raise KeywordError(f"a keyword is a phrase of text, not {keyword!r}")
        if "\n" in keyword or "\r" in keyword:
            raise KeywordError(f"a keyword is one line: {keyword!r}")
        phrases.append(keyword.strip())
    if not phrases:
        raise KeywordError("no keywords given")
    if noise_suppression is not None and noise_suppression not in NOISE_SUPPRESSION:
        raise KeywordError(f"noise_suppression is one of {', '.join(NOISE_SUPPRESSION)}, "
                           f"not {noise_suppression!r}")
    native = _bundled()
    if native is None:
        raise KeywordError(
            f"keywords given as text need the libraries the package carries ({NATIVE_DIR}), and "
            f"this install has none: install the wheel built with them, or lay a library folder "
            f"out with kelmor-pack layout --phrases and pass library=")
    command = [os.path.join(native, PACK_PROGRAM), "cache", "--library-dir", native,
               "--model-dir", os.path.join(native, MODEL_FOLDER), "--phrases", "-",
               "--cache-dir", cache_dir(), "--tag", __version__]
    if noise_suppression is not None:
        command += ["--noise-suppression", noise_suppression]
    try:
        run = subprocess.run(command, input="\n".join(phrases) + "\n", capture_output=True,
                             encoding="utf-8", errors="replace", check=False)
    except OSError as error:
        raise KeywordError(f"cannot run {command[0]}: {error}") from error
    if run.returncode != 0:
        lines = run.stderr.strip().splitlines()
        reason = lines[0] if lines else f"kelmor-pack exited with status {run.returncode}"
        prefix = "kelmor-pack: "
        raise KeywordError(reason[len(prefix):] if reason.startswith(prefix) else reason)
    return run.stdout.strip()


def _not_initialised(folder: Optional[str], reason: str) -> str:
    """Why the library did not initialise, from what its folder holds."""
    if folder is None:
        return (f"the Kelmor library did not initialise from its model folder "
                f"(its load-time lines say why): {reason}")
    model = os.path.join(folder, MODEL_FOLDER)
    if not os.path.isfile(os.path.join(model, CONFIG_FILE)):
        return (f"the Kelmor library did not initialise from its model folder {model}: "
                f"{CONFIG_FILE} is missing; lay one out with kelmor-pack layout --model-dir "
                f"MODEL_DIR --keywords keywords.txt --dest {folder}")
    return (f"the Kelmor library did not initialise from its model folder {model} "
            f"(its load-time lines say why)")


def _load(library: Optional[str] = None) -> _Library:
    global _library
    path = _library_path(library)
    with _lock:
        if _library is None:
            _library = _Library(path)
        elif path is not None and _library.path is not None and \
                os.path.realpath(path) != os.path.realpath(_library.path):
            raise KelmorError(
                f"the Kelmor library is already loaded from {_library.path}, and a process "
                f"listens with one library folder (one keyword set)")
        return _library


def library_version(library: Optional[str] = None) -> str:
    """The version of the loaded C library."""
    return _load(library).dll.kelmor_version().decode()


def _native_level() -> int:
    level = logger.getEffectiveLevel()
    for native, python in enumerate(_TO_LOGGING):
        if level <= python:
            return native
    return len(_TO_LOGGING)  # above ERROR: nothing


def _on_log(level: int, line: bytes, _user_data) -> None:
    # Runs on the library's threads; nothing may be raised back into C.
    try:
        text = line.decode("utf-8", "replace")
        python_level = _TO_LOGGING[min(max(level, 0), 3)]
        if python_level >= logging.ERROR and getattr(_start_errors, "lines", None) is not None:
            _start_errors.lines.append(text)
        logger.log(python_level, "%s", text)
    except BaseException:  # noqa: B902 - a C callback must never raise
        pass


def _on_wake(keyword: bytes, _user_data) -> None:
    try:
        detection = Detection(keyword.decode("utf-8", "replace"), time.time())
        listener = _listening
        if listener is not None:
            listener._deliver(detection)
    except BaseException:  # noqa: B902 - a C callback must never raise
        pass


class Listener:
    """Listens while started (or inside a ``with`` block).

    ``on_wake`` is called with a Detection for each keyword heard, on the library's worker
    thread: return promptly, as no audio is processed meanwhile. An exception it raises is logged
    and listening goes on. Detections are also queued for ``detections()`` (the last ``backlog``
    of them while nobody reads).

    ``keywords``: phrases to listen for instead of the library folder's own (see the module's
    help); ``noise_suppression`` ("adaptive", "always" or "off") goes with them and lays the
    library's noise front end out too. Refused keywords raise KeywordError from ``start()``,
    before anything listens.
    """

    def __init__(
        self,
        on_wake: Optional[Callable[[Detection], None]] = None,
        library: Optional[str] = None,
        backlog: int = 256,
        keywords: Optional[Union[str, Sequence[str]]] = None,
        noise_suppression: Optional[str] = None,
    ):
        if keywords is not None and library is not None:
            raise ValueError("give keywords or library, not both")
        if noise_suppression is not None and keywords is None:
            raise ValueError("noise_suppression goes with keywords")
        self._on_wake = on_wake
        self._library = library
        self._keywords = [keywords] if isinstance(keywords, str) else keywords
        self._noise_suppression = noise_suppression
        self._queue = collections.deque(maxlen=backlog)
        self._ready = threading.Condition()
        self._running = False

    @property
    def listening(self) -> bool:
        return self._running

    def start(self) -> "Listener":
        global _listening
        if self._keywords is not None and self._library is None:
            self._library = _keyword_library(self._keywords, self._noise_suppression)
        library = _load(self._library)
        with _lock:
            if _listening is not None and _listening is not self:
                raise KelmorError("another Listener is listening; one listens at a time")
            library.dll.kelmor_set_log_level(_native_level())
            _start_errors.lines = []
            try:
                _listening = self
                status = library.dll.kelmor_start()
            finally:
                errors, _start_errors.lines = _start_errors.lines, None
            if status != _STARTED:
                _listening = None
                reason = errors[-1] if errors else "see the log"
                if status == _NOT_INITIALISED:
                    raise ModelNotFoundError(_not_initialised(library.folder, reason))
                if status == _NO_DEVICE:
                    raise NoDeviceError(f"no capture device could be opened: {reason}")
                raise KelmorError(f"listening did not start: {reason}")
            with self._ready:
                self._running = True
        return self

    def stop(self) -> None:
        global _listening
        with _lock:
            if _listening is not self:
                return
            _library.dll.kelmor_stop()
            _listening = None
            with self._ready:
                self._running = False
                self._ready.notify_all()

    def __enter__(self) -> "Listener":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def detections(self, timeout: Optional[float] = None) -> Iterator[Detection]:
        """Yields detections as they come, until stopped or until ``timeout`` seconds passed."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            with self._ready:
                while not self._queue:
                    remaining = None if deadline is None else deadline - time.monotonic()
                    if not self._running or (remaining is not None and remaining <= 0):
                        return
                    self._ready.wait(remaining)
                detection = self._queue.popleft()
            yield detection

    def __iter__(self) -> Iterator[Detection]:
        return self.detections()

    def _deliver(self, detection: Detection) -> None:
        if self._on_wake is not None:
            try:
                self._on_wake(detection)
            except Exception:
                logger.exception("the wake callback raised")
        with self._ready:
            self._queue.append(detection)
            self._ready.notify_all()


@atexit.register
def _shutdown() -> None:
    # No call into Python once the interpreter is going away.
    listener = _listening
    if listener is not None:
        listener.stop()
    if _library is not None:
        _library.dll.kelmor_uninit()
        # The library logs while the process unloads it, after the interpreter has gone.
        _library.dll.kelmor_set_wake_handler(_WAKE_HANDLER(), None)
        _library.dll.kelmor_set_log_handler(_LOG_HANDLER(), None)
