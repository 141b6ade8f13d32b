# /usr/bin/python3 -m pytest training/
"""The training data's pairs and the distillation loss, on a small cache made here."""

import os
import sys

import numpy as np
import pytest
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_train_data as mtd  # noqa: E402
import train_data  # noqa: E402
from train import segment_loss  # noqa: E402

RATE = train_data.RATE


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("cache"))
    rng = np.random.default_rng(0)
    speech, noise = [], []
    for split in ("train", "val"):
        os.makedirs(os.path.join(root, "speech", split))
        for i in range(3):
            t = np.arange(int(2.5 * RATE)) / RATE
            x = 0.3 * np.sin(2 * np.pi * (150 + 40 * i) * t) * (t > 0.5)
            mtd.write_wav(os.path.join(root, "speech", split, "u%d.wav" % i), x)
            speech.append(("u%d" % i, split, "test", "2.5", "", ""))
    for kind, folder, seconds in (("stationary", "stationary", 3), ("babble", "babble", 3),
                                  ("recorded-music", "recorded", 3), ("recorded-effect", "recorded", 0.3),
                                  ("rir", "rir", 0.5)):
        os.makedirs(os.path.join(root, "noise", folder), exist_ok=True)
        x = rng.standard_normal(int(seconds * RATE)) * 0.1
        if kind == "rir":
            x = np.exp(-np.arange(len(x)) / 800.0) * x
            x[0] = 0.9
        nid = kind.replace("-", "_")
        mtd.write_wav(os.path.join(root, "noise", folder, nid + ".wav"), x)
        noise.append((nid, kind, "test", str(seconds)))
    mtd.write_tsv(os.path.join(root, "speech", "manifest.tsv"), ["id", "split", "source", "seconds", "voice", "text"],
                  speech)
    mtd.write_tsv(os.path.join(root, "noise", "manifest.tsv"), ["id", "kind", "source", "seconds"], noise)
    return root


def test_pairs_are_aligned_seeded_and_varied(cache):
    data = train_data.TrainData(cache, seed=3)
    u = data.utterances("train")[0]
    infos = set()
    for index in range(40):
        clean, noisy, info = data.pair(u, 0, index)
        again = data.pair(u, 0, index)
        assert len(noisy) == len(clean)
        assert np.array_equal(noisy, again[1]) and info == again[2]
        assert np.abs(noisy).max() <= 0.99 + 1e-6
        infos.add(info.split()[0])
    assert "clean" in infos and len(infos) >= 4  # clean copies and several noises
    assert not np.array_equal(data.pair(u, 1, 0)[1], data.pair(u, 0, 0)[1])


@pytest.mark.parametrize("seed", range(6))
def test_sudden_sounds(seed):
    s = train_data.sudden_sound(np.random.default_rng(seed))
    assert 0.99 < np.abs(s).max() <= 1.0 and 0.005 * RATE < len(s) < 0.8 * RATE


def test_ogg_streams_cut_from_a_resource_file():
    def page(flags, payload):
        return b"OggS\x00" + bytes([flags]) + bytes(20) + bytes([1, len(payload)]) + payload
    a = page(2, b"ab") + page(0, b"cd") + page(4, b"e")
    b = page(2, b"xyz") + page(4, b"")
    blob = b"qres" + bytes(7) + a + b"junk" + b + b"tail"
    assert mtd.ogg_streams(blob) == [a, b]


@pytest.mark.parametrize("shift,zero", [(0.0, True), (0.3, False)])
def test_distillation_loss(shift, zero):
    class M:
        def join(self, e, d):
            return (e + d) @ torch.ones(e.shape[-1], 5) * torch.arange(5.0)
    g = torch.Generator().manual_seed(0)
    enc_t = torch.randn(2, 8, 4, generator=g)
    dec_t = torch.randn(2, 8, 4, generator=g)
    logp_t = torch.log_softmax(M().join(enc_t.reshape(-1, 4), dec_t.reshape(-1, 4)), -1).reshape(2, 8, 5)
    outs = [enc_t[0] + shift, enc_t[1] + shift]
    enc, kl = segment_loss(M(), outs, enc_t, dec_t, logp_t, 1.0)
    assert (float(enc) < 1e-9 and float(kl) < 1e-6) if zero else (float(enc) > 0 and float(kl) > 0)
