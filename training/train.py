#!/usr/bin/python3
# Run with Debian's /usr/bin/python3 (python3-torch, python3-torchaudio, python3-onnx).
"""Teacher-student training of the keyword model's encoder for noise.

    nice -n 19 /usr/bin/python3 training/train.py --data CACHE --run RUN [--max-cpu-hours H]

The teacher is the shipped model as the float torch copy, frozen, fed the clean utterance. The
student is a trainable copy of the encoder fed the noisy version of the same samples (time
aligned, train_data.py); the decoder and joiner are the shipped ones, frozen and shared (they
never see audio: only the encoder has to change for noise, and the joiner keeps reading the
student's frames as it reads the teacher's).

Both stream the utterance as the engine does (fbank, 45-frame windows every 32 frames, caches
from zero). The teacher's greedy search over its own frames gives, for every frame, the
decoder output the frame is joined with. Per chunk of 8 encoder frames the loss is

    enc:  |student_out - teacher_out|^2 / |teacher_out|^2   (encoder_out, 320 values a frame)
    kl:   KL(teacher || student) of the joiner's 500-way distributions, each joined with the
          teacher's decoder output at that frame

L = enc + kl on the noisy audio, plus --clean-weight times the same on the clean audio (the
student keeps hearing a quiet room as the teacher does). The student's caches run on through
the utterance; the gradient is cut every --chunks chunks (truncated backpropagation), where the
optimizer (Adam with each tensor's step size scaled by its RMS, linear warm-up, gradient norm
clipped) takes a step.

RUN gets last.pt (written atomically every --checkpoint-minutes, and on SIGTERM/SIGINT), a few
numbered checkpoints, best.pt (lowest validation loss), log.jsonl and val.jsonl. A run restarts
from RUN/last.pt: same data order (the epoch's permutation and each pair come from the seed),
same optimizer state and counters. Each checkpoint holds encoder/decoder/joiner weights as
training/export_onnx.py --checkpoint reads them.
"""

import argparse
import json
import os
import re
import signal
import sys
import time

import numpy as np
import onnx
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kws_stream as ks  # noqa: E402
import train_data  # noqa: E402
from onnx_to_torch import DEFAULT_MODEL_DIR, FILES, load_copies  # noqa: E402

CONTEXT = [-1, 0]  # the decoder's first input: no token, then blank (id 0)
VAL_EPOCH = 1_000_000  # the seed's epoch for the validation pairs, apart from any training epoch


class Models:
    def __init__(self, model_dir):
        teacher = load_copies(model_dir)
        student = load_copies(model_dir)
        for g in teacher.values():
            g.requires_grad_(False)
            g.eval()
        self.teacher = ks.TorchEncoder(teacher["encoder"])
        self.student_graph = student["encoder"]
        self.student = ks.TorchEncoder(self.student_graph)
        self.decoder = teacher["decoder"]
        self.joiner = teacher["joiner"]
        self.specs = ks.state_specs(onnx.load(os.path.join(model_dir, FILES["encoder"])))

    def zero_states(self):
        return [torch.from_numpy(s) for s in ks.init_states(self.specs)]

    def dec(self, ctx):
        return self.decoder(torch.tensor([ctx], dtype=torch.int64))["decoder_out"]

    def join(self, e, d):
        return self.joiner(e, d)["logit"]


def chunks_of(samples):
    return ks.chunks(ks.fbank(samples))  # numpy windows, as TorchEncoder.step takes them


@torch.no_grad()
def teacher_targets(m, clean_chunks, temperature):
    """Teacher frames per chunk, the decoder output joined at each frame, its log-probabilities."""
    states = m.zero_states()
    frames = []
    for x in clean_chunks:
        out, states = m.teacher.step(x, states)
        frames.append(out[0])
    enc = torch.stack(frames)  # [chunks, 8, 320]
    flat = enc.reshape(-1, enc.shape[-1])
    ctx = list(CONTEXT)
    d = m.dec(ctx)
    decs, logits = [], []
    for t in range(flat.shape[0]):
        lg = m.join(flat[t : t + 1], d)
        decs.append(d[0])
        logits.append(lg[0])
        k = int(lg[0].argmax())
        if k != 0:
            ctx = ctx[1:] + [k]
            d = m.dec(ctx)
    dec = torch.stack(decs).reshape(enc.shape[0], enc.shape[1], -1)
    logp = F.log_softmax(torch.stack(logits) / temperature, dim=-1).reshape(enc.shape[0], enc.shape[1], -1)
    return enc, dec, logp


def segment_loss(m, outs, enc_t, dec_t, logp_t, temperature):
    """(enc, kl) over a run of chunks: outs [k, 8, 320] against the teacher's."""
    e_s = torch.stack(outs)
    enc = ((e_s - enc_t) ** 2).sum() / (enc_t ** 2).sum()
    logits = m.join(e_s.reshape(-1, e_s.shape[-1]), dec_t.reshape(-1, dec_t.shape[-1]))
    logp_s = F.log_softmax(logits / temperature, dim=-1)
    lp_t = logp_t.reshape(-1, logp_t.shape[-1])
    kl = (lp_t.exp() * (lp_t - logp_s)).sum(-1).mean() * temperature ** 2
    return enc, kl


def atomic_save(obj, path):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        torch.save(obj, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


class Trainer:
    def __init__(self, args):
        self.a = args
        self.m = Models(args.model_dir)
        self.data = train_data.TrainData(args.data, seed=args.seed)
        self.train = self.data.utterances("train")
        # --train-only: the tensors whose names match are trained, the rest stay the shipped ones.
        only = re.compile(args.train_only) if args.train_only else None
        params = []
        for name, p in self.m.student_graph.named_parameters():
            if only is None or only.search(name):
                params.append(p)
            else:
                p.requires_grad_(False)
        print("training %d of the encoder's tensors, %d values" %
              (len(params), sum(p.numel() for p in params)), flush=True)
        # Step sizes relative to each tensor's size: the encoder's tensors range from RMS 0.007
        # (output biases) to 1.3 (scales), and one absolute rate either freezes the small ones or
        # throws the large ones about (as icefall's ScaledAdam also scales its steps).
        self.scales = [max(float(p.detach().pow(2).mean().sqrt()), args.min_scale) for p in params]
        self.opt = torch.optim.Adam([{"params": [p], "scale": sc} for p, sc in zip(params, self.scales)],
                                    lr=args.lr)
        self.params = params
        self.st = {"step": 0, "epoch": 0, "index": 0, "cpu_s": 0.0, "audio_s": 0.0, "best_val": None,
                   "checkpoints": []}
        self.val_cache = None
        self.stop = False

    # ---- checkpoints ----

    def state(self):
        return {
            "encoder": self.m.student_graph.state_dict(),
            "decoder": self.m.decoder.state_dict(),
            "joiner": self.m.joiner.state_dict(),
            "optimizer": self.opt.state_dict(),
            "trainer": dict(self.st),
            "torch_rng": torch.get_rng_state(),
            "args": vars(self.a),
        }

    def resume(self, path):
        c = torch.load(path)
        self.m.student_graph.load_state_dict(c["encoder"])
        self.opt.load_state_dict(c["optimizer"])
        self.st = c["trainer"]
        torch.set_rng_state(c["torch_rng"])
        print("resumed from %s: step %d, epoch %d, utterance %d, %.0f CPU s"
              % (path, self.st["step"], self.st["epoch"], self.st["index"], self.st["cpu_s"]), flush=True)

    def checkpoint(self, cpu_now):
        self.st["cpu_s"] = cpu_now
        val = self.validate()
        self.st["cpu_s"] = self.cpu()  # validation's CPU counts too
        rec = {"step": self.st["step"], "epoch": self.st["epoch"], "index": self.st["index"],
               "cpu_s": round(self.st["cpu_s"], 1), "audio_h": round(self.st["audio_s"] / 3600, 4),
               "time": time.strftime("%Y-%m-%d %H:%M:%S")}
        rec.update(val)
        best = self.st["best_val"] is None or val["val"] < self.st["best_val"]
        if best:
            self.st["best_val"] = val["val"]
        name = "ckpt-%07d.pt" % self.st["step"]
        rec["checkpoint"] = name
        state = self.state()
        atomic_save(state, os.path.join(self.a.run, name))
        if best:
            atomic_save(state, os.path.join(self.a.run, "best.pt"))
        self.st["checkpoints"].append(name)
        while len(self.st["checkpoints"]) > self.a.keep:
            old = self.st["checkpoints"].pop(0)
            try:
                os.remove(os.path.join(self.a.run, old))
            except FileNotFoundError:
                pass
        atomic_save(self.state(), os.path.join(self.a.run, "last.pt"))
        with open(os.path.join(self.a.run, "val.jsonl"), "a") as f:
            f.write(json.dumps(rec) + "\n")
        print("checkpoint %s %s" % (name, json.dumps(val)), flush=True)

    def cpu(self):
        return self.cpu_base + time.process_time() - self.cpu_t0

    # ---- validation ----

    def val_set(self):
        utts = self.data.utterances("val")
        order = np.random.default_rng([self.a.seed, 13]).permutation(len(utts))
        chosen, secs = [], 0.0
        for i in order:
            if secs >= self.a.val_seconds:
                break
            chosen.append(int(i))
            secs += utts[i].seconds
        cache = []
        for i in sorted(chosen):
            clean, noisy, _ = self.data.pair(utts[i], VAL_EPOCH, i)
            cc, nc = chunks_of(clean), chunks_of(noisy)
            cache.append((cc, nc, teacher_targets(self.m, cc, self.a.temperature)))
        return cache

    @torch.no_grad()
    def validate(self):
        if self.val_cache is None:
            self.val_cache = self.val_set()
        sums = {"noisy_enc": 0.0, "noisy_kl": 0.0, "clean_enc": 0.0, "clean_kl": 0.0}
        n = 0
        for cc, nc, (enc_t, dec_t, logp_t) in self.val_cache:
            for kind, chs in (("noisy", nc), ("clean", cc)):
                states = self.m.zero_states()
                outs = []
                for x in chs:
                    out, states = self.m.student.step(x, states)
                    outs.append(out[0])
                e, k = segment_loss(self.m, outs, enc_t, dec_t, logp_t, self.a.temperature)
                sums[kind + "_enc"] += float(e) * len(chs)
                sums[kind + "_kl"] += float(k) * len(chs)
            n += len(cc)
        r = {k: round(v / n, 5) for k, v in sums.items()}
        r["val"] = round(r["noisy_enc"] + r["noisy_kl"] + self.a.clean_weight * (r["clean_enc"] + r["clean_kl"]), 5)
        r["val_chunks"] = n
        return r

    # ---- training ----

    def lr(self):
        """The step size: a linear warm-up, then halved every --half-life hours of audio heard."""
        warm = min(1.0, (self.st["step"] + 1) / self.a.warmup)
        decay = 0.5 ** (self.st["audio_s"] / 3600 / self.a.half_life) if self.a.half_life > 0 else 1.0
        return self.a.lr * warm * decay

    def train_utterance(self, utt, epoch, index, log):
        a, m = self.a, self.m
        clean, noisy, info = self.data.pair(utt, epoch, index)
        cc, nc = chunks_of(clean), chunks_of(noisy)
        enc_t, dec_t, logp_t = teacher_targets(m, cc, a.temperature)
        s_noisy, s_clean = m.zero_states(), m.zero_states()
        use_clean = a.clean_weight > 0 and (index % a.clean_every == 0)
        for start in range(0, len(cc), a.chunks):
            sl = slice(start, min(len(cc), start + a.chunks))
            outs = []
            for x in nc[sl]:
                out, s_noisy = m.student.step(x, s_noisy)
                outs.append(out[0])
            ne, nk = segment_loss(m, outs, enc_t[sl], dec_t[sl], logp_t[sl], a.temperature)
            loss = a.enc_weight * ne + nk
            ce = ck = torch.zeros(())
            if use_clean:
                outs = []
                for x in cc[sl]:
                    out, s_clean = m.student.step(x, s_clean)
                    outs.append(out[0])
                ce, ck = segment_loss(m, outs, enc_t[sl], dec_t[sl], logp_t[sl], a.temperature)
                loss = loss + a.clean_weight * (a.enc_weight * ce + ck)
            for g in self.opt.param_groups:
                g["lr"] = self.lr() * g["scale"]
            self.opt.zero_grad(set_to_none=True)
            loss.backward()
            gn = float(torch.nn.utils.clip_grad_norm_(self.params, a.clip))
            self.opt.step()
            s_noisy = [s.detach() for s in s_noisy]
            s_clean = [s.detach() for s in s_clean]
            self.st["step"] += 1
            log.append({"loss": float(loss), "noisy_enc": float(ne), "noisy_kl": float(nk),
                        "clean_enc": float(ce), "clean_kl": float(ck), "grad_norm": gn,
                        "chunks": sl.stop - sl.start})
        self.st["audio_s"] += len(clean) / train_data.RATE
        return info

    def run(self):
        a = self.a
        os.makedirs(a.run, exist_ok=True)
        last = os.path.join(a.run, "last.pt")
        if os.path.exists(last):
            self.resume(last)
        self.cpu_base, self.cpu_t0 = self.st["cpu_s"], time.process_time()
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: setattr(self, "stop", True))
        if self.st["step"] == 0 and not os.path.exists(os.path.join(a.run, "val.jsonl")):
            self.checkpoint(self.cpu())  # the shipped model's validation loss, step 0
        last_ckpt = time.time()
        log, t_log = [], self.cpu()
        start_step = self.st["step"]
        while not self.stop:
            if self.cpu() >= a.max_cpu_hours * 3600 or (a.max_steps and self.st["step"] - start_step >= a.max_steps):
                break
            order = np.random.default_rng([a.seed, self.st["epoch"], 11]).permutation(len(self.train))
            if self.st["index"] >= len(order):
                self.st["epoch"] += 1
                self.st["index"] = 0
                continue
            i = self.st["index"]
            utt = self.train[int(order[i])]
            info = self.train_utterance(utt, self.st["epoch"], i, log)
            self.st["index"] += 1
            if len(log) >= a.log_every:
                cpu = self.cpu()
                chunks = sum(r["chunks"] for r in log)
                rec = {k: round(float(np.mean([r[k] for r in log])), 5) for k in log[0] if k != "chunks"}
                rec.update({"step": self.st["step"], "epoch": self.st["epoch"], "index": self.st["index"],
                            "lr": self.lr(), "cpu_s": round(cpu, 1),
                            "cpu_s_per_step": round((cpu - t_log) / len(log), 3),
                            "cpu_s_per_audio_s": round((cpu - t_log) / (chunks * 0.32), 3),
                            "audio_h": round(self.st["audio_s"] / 3600, 4), "last": utt.id + " " + info})
                with open(os.path.join(a.run, "log.jsonl"), "a") as f:
                    f.write(json.dumps(rec) + "\n")
                print(json.dumps(rec), flush=True)
                log, t_log = [], cpu
            if time.time() - last_ckpt >= a.checkpoint_minutes * 60:
                self.checkpoint(self.cpu())
                last_ckpt = time.time()
        self.checkpoint(self.cpu())
        print("stopped at step %d, %.0f CPU s" % (self.st["step"], self.st["cpu_s"]), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--data", required=True, help="the cache of make_train_data.py")
    ap.add_argument("--run", required=True, help="folder for checkpoints and logs (resumes from it)")
    ap.add_argument("--model-dir", default=DEFAULT_MODEL_DIR)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lr", type=float, default=2e-4,
                    help="Adam's step size relative to each tensor's RMS in the shipped model")
    ap.add_argument("--min-scale", type=float, default=0.01, help="the RMS below which steps are not smaller")
    ap.add_argument("--warmup", type=int, default=200, help="steps of linear warm-up")
    ap.add_argument("--half-life", type=float, default=2.0,
                    help="hours of audio heard after which the step size is halved (0: constant)")
    ap.add_argument("--clip", type=float, default=1.0, help="gradient norm clipping")
    ap.add_argument("--chunks", type=int, default=4, help="chunks per truncated backpropagation")
    ap.add_argument("--enc-weight", type=float, default=1.0)
    ap.add_argument("--clean-weight", type=float, default=1.0)
    ap.add_argument("--clean-every", type=int, default=1, help="the clean term on every Nth utterance")
    ap.add_argument("--temperature", type=float, default=1.0)
    ap.add_argument("--val-seconds", type=float, default=90.0)
    ap.add_argument("--checkpoint-minutes", type=float, default=10.0)
    ap.add_argument("--keep", type=int, default=4, help="numbered checkpoints kept")
    ap.add_argument("--log-every", type=int, default=20, help="steps")
    ap.add_argument("--train-only", default="",
                    help="train only the encoder tensors whose names match this regular expression")
    ap.add_argument("--max-cpu-hours", type=float, default=1e9)
    ap.add_argument("--max-steps", type=int, default=0, help="stop after this many steps (0: no limit)")
    args = ap.parse_args()
    torch.set_num_threads(1)
    torch.manual_seed(args.seed)
    Trainer(args).run()


if __name__ == "__main__":
    main()
