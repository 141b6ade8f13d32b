"""The Python bindings: errors a user meets first, and speech heard end to end.

The end-to-end tests run under kelmor_with_speech, which redirects ALSA's default capture device
to synthesized speech and says in KELMOR_TEST_KEYWORDS which keyword names it holds, and need
KELMOR_LIBRARY to name the built libraries' folder (with the laid-out model). Interpreter: any
Python 3.8 or later with pytest (Debian's python3-pytest for /usr/bin/python3).
"""

import logging
import os
import subprocess
import sys
import time

import pytest

import kelmor

EXPECTED = os.environ.get("KELMOR_TEST_KEYWORDS", "").split()
SECONDS = float(os.environ.get("KELMOR_TEST_SECONDS", "6"))
needs_speech = pytest.mark.skipif(
    not EXPECTED or not os.environ.get(kelmor.LIBRARY_ENV),
    reason="needs kelmor_with_speech and KELMOR_LIBRARY",
)


@pytest.mark.parametrize(
    "layout, error, words",
    [
        ("nothing", kelmor.LibraryNotFoundError, "no Kelmor C library at"),
        ("library only", kelmor.ModelNotFoundError, "kelmor-pack layout"),
    ],
)
def test_a_missing_library_or_model_says_what_is_missing(tmp_path, layout, error, words):
    if layout == "library only":
        (tmp_path / kelmor.LIBRARY_FILE).write_bytes(b"")
    with pytest.raises(error, match=words) as raised:
        kelmor.Listener(library=str(tmp_path)).start()
    assert str(tmp_path) in str(raised.value)


@pytest.mark.parametrize(
    "arguments, error, words",
    [
        (dict(keywords=[]), kelmor.KeywordError, "no keywords given"),
        (dict(keywords=["hey computer", "two\nlines"]), kelmor.KeywordError, "one line"),
        (dict(keywords=["  "]), kelmor.KeywordError, "a phrase of text"),
        (dict(keywords=["jarvis"], noise_suppression="loud"), kelmor.KeywordError,
         "noise_suppression is one of adaptive, always, off"),
    ],
)
def test_keywords_that_cannot_be_used_are_refused_before_anything_loads(arguments, error, words):
    with pytest.raises(error, match=words):
        kelmor.Listener(**arguments).start()


@pytest.mark.parametrize(
    "arguments, words",
    [
        (dict(keywords=["jarvis"], library="/opt/kelmor"), "keywords or library"),
        (dict(noise_suppression="adaptive"), "goes with keywords"),
    ],
)
def test_arguments_that_do_not_go_together(arguments, words):
    with pytest.raises(ValueError, match=words):
        kelmor.Listener(**arguments)


def test_the_cache_folder_follows_the_environment(monkeypatch, tmp_path):
    monkeypatch.delenv(kelmor.CACHE_ENV, raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    expected = (tmp_path / "xdg" / "kelmor") if sys.platform != "win32" else None
    if expected is not None:
        assert kelmor.cache_dir() == str(expected)
        monkeypatch.delenv("XDG_CACHE_HOME")
        assert kelmor.cache_dir() == str(tmp_path / "home" / ".cache" / "kelmor")
    monkeypatch.setenv(kelmor.CACHE_ENV, str(tmp_path / "mine"))
    assert kelmor.cache_dir() == str(tmp_path / "mine")


def test_a_library_that_does_not_load_is_a_library_error(tmp_path):
    (tmp_path / "sherpa-onnx").mkdir()
    (tmp_path / kelmor.LIBRARY_FILE).write_bytes(b"not a shared object")
    # In a process of its own: this one may have loaded the real library already.
    run = subprocess.run(
        [sys.executable, "-c", "import kelmor, sys; kelmor.Listener(library=sys.argv[1]).start()",
         str(tmp_path)],
        capture_output=True, text=True, check=False,
    )
    assert run.returncode == 1
    assert "kelmor.LibraryNotFoundError: cannot load" in run.stderr
    assert kelmor.LIBRARY_ENV in run.stderr


@pytest.mark.skipif(not os.environ.get(kelmor.LIBRARY_ENV), reason="needs KELMOR_LIBRARY")
@pytest.mark.parametrize(
    "case, status, line",
    [
        ("listens", 0, None),
        ("no model", 1,
         "kelmor: cannot listen: the Kelmor library did not initialise from its model folder "
         "{dir}/sherpa-onnx: kelmor_config.bin is missing; lay one out with kelmor-pack layout "
         "--model-dir MODEL_DIR --keywords keywords.txt --dest {dir}"),
        ("no capture device", 1,
         "kelmor: cannot listen: no capture device could be opened: "
         "[kelmor.dll] open_listen_voice: failed to open waveIn device"),
        ("no library", 1, "kelmor: cannot listen: no Kelmor C library at {dir}/libkelmor_c.so"),
    ],
)
def test_python_m_kelmor_exits_non_zero_with_one_line_when_it_cannot_listen(
        tmp_path, case, status, line):
    built = os.environ[kelmor.LIBRARY_ENV]
    library = tmp_path / "app"
    library.mkdir()
    if case == "no model":
        # The built libraries under their own names, with an empty model folder beside them.
        (library / kelmor.MODEL_FOLDER).mkdir()
        for name in os.listdir(built):
            if name.startswith("lib") and ".so" in name:
                (library / name).symlink_to(os.path.realpath(os.path.join(built, name)))
    elif case != "no library":
        library = built
    home = tmp_path / "home"
    home.mkdir()
    (home / "silence.raw").write_bytes(bytes(32000))
    capture = ('pcm.!default { type hw; card 99 }' if case == "no capture device" else
               f'pcm.!default {{ type file; slave.pcm "null"; file "/dev/null"; '
               f'infile "{home / "silence.raw"}"; format "raw" }}')
    (home / ".asoundrc").write_text(capture + "\n")
    run = subprocess.run(
        [sys.executable, "-m", "kelmor", "--seconds", "1"],
        env=dict(os.environ, HOME=str(home), **{kelmor.LIBRARY_ENV: str(library)}),
        capture_output=True, text=True, check=False,
    )
    assert run.returncode == status, run.stderr
    own = [text for text in run.stderr.splitlines() if text.startswith("kelmor:")]
    assert own == ([] if line is None else [line.format(dir=library)]), run.stderr
    assert "WAKE" not in run.stdout


@needs_speech
def test_speech_reaches_the_callback_the_iterator_and_logging(caplog):
    called = []
    caplog.set_level(logging.INFO, logger="kelmor")
    begin = time.time()
    with kelmor.Listener(on_wake=called.append) as listener:
        heard = list(listener.detections(timeout=SECONDS))
    assert [d.keyword for d in heard] == EXPECTED
    assert called == heard
    assert all(begin <= d.time <= time.time() for d in heard)
    assert not listener.listening
    lines = [r.getMessage() for r in caplog.records if r.name == "kelmor"]
    for name in EXPECTED:
        assert f"[kelmor.dll] Keyword detected: {name}" in lines
    assert kelmor.library_version() == kelmor.__version__


@needs_speech
def test_a_raising_callback_is_logged_and_listening_goes_on(caplog):
    def on_wake(detection):
        raise RuntimeError(f"host failed on {detection.keyword}")

    # Quiet above errors: the library's own lines are not produced, the detections still are.
    caplog.set_level(logging.ERROR, logger="kelmor")
    with kelmor.Listener(on_wake=on_wake) as listener:
        heard = [d.keyword for d in listener.detections(timeout=SECONDS)]
    assert heard == EXPECTED
    failures = [r for r in caplog.records if r.getMessage() == "the wake callback raised"]
    assert len(failures) == len(EXPECTED)
    assert all(r.levelno == logging.ERROR for r in caplog.records)


@needs_speech
def test_one_listener_at_a_time():
    with kelmor.Listener():
        with pytest.raises(kelmor.KelmorError, match="one listens at a time"):
            kelmor.Listener().start()
