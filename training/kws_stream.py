# Run with Debian's /usr/bin/python3 (python3-torch, python3-torchaudio, python3-onnx).
"""What the engine does around the three model files: features, chunks, caches, greedy search.

- fbank(): 80 log-mel bins as the engine computes them (kaldi-native-fbank with sherpa-onnx's
  settings: 16 kHz samples in [-1, 1], 25 ms Povey windows every 10 ms, no dither, frames not
  snipped at the edges, mel bins from 20 Hz to Nyquist - 400 Hz).
- chunks(): the encoder's windows: T frames (45) every decode_chunk_len frames (32).
- init_states(): the encoder's cache inputs, all zeros to start, as the engine starts a stream.
- Both the torch copy and onnxruntime (ort_c.Session) are wrapped to the same call:
  step(x, states) -> (encoder_out, new_states).
"""

import wave

import numpy as np
import torch
import torchaudio

MODEL_DIR_NAME = "sherpa-onnx-kws-zipformer-gigaspeech-3.3M-2024-01-01-mobile"
ENCODER = "encoder-epoch-12-avg-2-chunk-16-left-64.int8.patched.onnx"
DECODER = "decoder-epoch-12-avg-2-chunk-16-left-64.onnx"
JOINER = "joiner-epoch-12-avg-2-chunk-16-left-64.int8.onnx"


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != 16000:
            raise ValueError("%s: want 16 kHz mono 16-bit" % path)
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def fbank(samples):
    """samples: float32 in [-1, 1] at 16 kHz -> [frames, 80] float32."""
    wav = torch.from_numpy(np.ascontiguousarray(samples)).unsqueeze(0)
    feats = torchaudio.compliance.kaldi.fbank(
        wav,
        sample_frequency=16000,
        num_mel_bins=80,
        frame_length=25.0,
        frame_shift=10.0,
        dither=0.0,
        snip_edges=False,
        low_freq=20.0,
        high_freq=-400.0,
        energy_floor=0.0,
        window_type="povey",
        preemphasis_coefficient=0.97,
        remove_dc_offset=True,
        use_energy=False,
    )
    return feats.numpy().astype(np.float32)


def chunks(feats, T=45, shift=32):
    """The encoder's input windows; the tail is padded (as the engine pads at the stream's end)."""
    n = feats.shape[0]
    count = max(1, int(np.ceil(max(n - T, 0) / shift)) + 1)
    need = (count - 1) * shift + T
    if need > n:
        pad = np.full((need - n, feats.shape[1]), np.log(1e-10), dtype=np.float32)
        feats = np.concatenate([feats, pad])
    return [feats[i * shift : i * shift + T][None] for i in range(count)]


def state_specs(model_proto):
    """(name, shape, numpy dtype) of each encoder input after x, from the ONNX file."""
    specs = []
    for i in model_proto.graph.input[1:]:
        shape = [d.dim_value for d in i.type.tensor_type.shape.dim]
        dtype = np.int64 if i.type.tensor_type.elem_type == 7 else np.float32
        specs.append((i.name, shape, dtype))
    return specs


def init_states(specs):
    return [np.zeros(shape, dtype=dtype) for _, shape, dtype in specs]


class OrtEncoder:
    def __init__(self, session, model_proto):
        self.s = session
        self.specs = state_specs(model_proto)
        self.outs = {o.name: ([d.dim_value for d in o.type.tensor_type.shape.dim],
                              np.int64 if o.type.tensor_type.elem_type == 7 else np.float32)
                     for o in model_proto.graph.output}

    def step(self, x, states):
        inputs = {"x": x}
        inputs.update({name: s for (name, _, _), s in zip(self.specs, states)})
        r = self.s.run(inputs, self.outs)
        return r["encoder_out"], [r["new_" + name] for name, _, _ in self.specs]


class TorchEncoder:
    def __init__(self, graph):
        self.g = graph
        self.specs = [(n, None, None) for n in graph.input_names[1:]]

    def step(self, x, states):
        args = [torch.from_numpy(x)] + [torch.from_numpy(s) if isinstance(s, np.ndarray) else s for s in states]
        r = self.g(*args)
        out = r["encoder_out"]
        new = [r["new_" + n] for n in self.g.input_names[1:]]
        return out, new
