// An ALSA capture device for tests that behaves like sound hardware: it produces frames at
// 16 kHz by the clock whether or not anyone reads them, and overruns (EPIPE) once the reader falls
// more than the buffer behind, which neither the `file` plugin nor PulseAudio does. Each sample
// is its frame's index since the first start, modulo 32768, so a reader can see where audio was
// lost and how much.
//
// Loaded by ALSA from an .asoundrc:
//   pcm_type.kelmor_paced { lib "/path/to/libasound_module_pcm_kelmor_paced.so" }
//   pcm.!default { type kelmor_paced }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

constexpr unsigned kRate = 16000;

struct Paced {
    snd_pcm_ioplug_t io{};
    int timer = -1;
    bool started_once = false;
    timespec first_start{};         // the origin of the sample values
    std::uint64_t origin = 0;       // frames since first_start when this run started
    timespec run_start{};           // this run's start
    std::uint64_t transferred = 0;  // frames handed to the reader in this run
};

Paced* Of(snd_pcm_ioplug_t* io) {
    return static_cast<Paced*>(io->private_data);
}

std::uint64_t FramesSince(const timespec& from) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = (now.tv_sec - from.tv_sec) * 1000000000LL + (now.tv_nsec - from.tv_nsec);
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) * kRate / 1000000000ULL;
}

void Tick(Paced* p, bool on) {
    const long ns = on ? 10000000 : 0;  // every 10 ms while running
    const itimerspec tick{{0, ns}, {0, ns}};
    timerfd_settime(p->timer, 0, &tick, nullptr);
}

int Start(snd_pcm_ioplug_t* io) {
    Paced* p = Of(io);
    clock_gettime(CLOCK_MONOTONIC, &p->run_start);
    if (!p->started_once) {
        p->first_start = p->run_start;
        p->started_once = true;
    }
    p->origin = FramesSince(p->first_start);
    p->transferred = 0;
    Tick(p, true);
    return 0;
}

int Stop(snd_pcm_ioplug_t* io) {
    Tick(Of(io), false);
    return 0;
}

int Prepare(snd_pcm_ioplug_t* io) {
    Of(io)->transferred = 0;
    return 0;
}

// The hardware position in the buffer; an overrun once more than a buffer is waiting.
snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
    Paced* p = Of(io);
    if (io->state != SND_PCM_STATE_RUNNING) {
        return static_cast<snd_pcm_sframes_t>(p->transferred % io->buffer_size);
    }
    const std::uint64_t produced = FramesSince(p->run_start);
    if (produced - p->transferred > io->buffer_size) {
        return -EPIPE;
    }
    return static_cast<snd_pcm_sframes_t>(produced % io->buffer_size);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Paced* p = Of(io);
    auto* frames = reinterpret_cast<std::int16_t*>(static_cast<char*>(areas[0].addr) +
                                                   (areas[0].first + areas[0].step * offset) / 8);
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        frames[i] = static_cast<std::int16_t>((p->origin + p->transferred + i) & 0x7FFF);
    }
    p->transferred += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd* fds, unsigned int nfds,
                unsigned short* revents) {
    std::uint64_t ticks = 0;
    if (read(Of(io)->timer, &ticks, sizeof ticks) < 0) {
        ticks = 0;
    }
    *revents = nfds > 0 && (fds[0].revents & POLLIN) != 0 ? POLLIN : 0;
    return 0;
}

int Close(snd_pcm_ioplug_t* io) {
    Paced* p = Of(io);
    close(p->timer);
    delete p;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = Start;
    c.stop = Stop;
    c.pointer = Pointer;
    c.transfer = Transfer;
    c.close = Close;
    c.prepare = Prepare;
    c.poll_revents = PollRevents;
    return c;
}();

int Constrain(snd_pcm_ioplug_t* io) {
    static const unsigned int kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int kFormats[] = {SND_PCM_FORMAT_S16_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, kAccess);
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, kFormats);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 65536);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 262144);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    }
    return err;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(kelmor_paced) {
    (void)root;
    (void)conf;
    if (stream != SND_PCM_STREAM_CAPTURE) {
        return -EINVAL;
    }
    auto* p = new Paced;
    p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "kelmor paced capture";
    p->io.callback = &kCallbacks;
    p->io.private_data = p;
    p->io.poll_fd = p->timer;
    p->io.poll_events = POLLIN;
    int err = p->timer < 0 ? -errno : snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        if (p->timer >= 0) {
            close(p->timer);
        }
        delete p;
        return err;
    }
    err = Constrain(&p->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&p->io);  // closes through Close
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(kelmor_paced);

}  // extern "C"
