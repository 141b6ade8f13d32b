// How the samples of each captured buffer become detections: the energy gate, the keyword stream
// and when it is renewed, the tail a renewed stream hears again, the stream held on after a
// renewal at an onset, and the report of a keyword to the host. The listening loop hands it each
// chunk and then ends the buffer; benches and tests drive it the same way, with no device.
//
// The state lives in the engine object (stream, held_stream, quiet_samples, keyword_latched, the
// tail) and is touched only by the worker.
//
// Renewals:
//   - after a keyword, at the end of its buffer;
//   - after a second of quiet (sample_rate quiet samples), at the end of the buffer that completes
//     it; the new stream first hears the last 100 ms the old one heard;
//   - before loud input that follows at least kOnsetRenewalQuietSamples of quiet: what begins
//     there is heard by a new stream that holds nothing from before the pause but the re-fed
//     tail, so a sudden loud sound before a keyword is not in its context. The stream it
//     replaces is not ended at once: it is held and goes on hearing the same input for
//     kHeldStreamSamples, so that a keyword said with a pause inside ("hey ... computer") is still
//     heard whole. Then it is ended like any stream (trailing zeros, a last result).
// Whichever stream reports a keyword first wakes the host, once, and is the one whose reports are
// logged until the renewal that follows: the other heard the same words.
#pragma once

#include <cstdint>

class kelmor;

namespace listening_policy {

// One chunk of `length` samples (at most 3200) at `rate`.
void FeedChunk(kelmor& engine, const float* chunk, std::int32_t length, std::int32_t rate);

// After the chunks of one buffer: the renewal after a keyword or a second of quiet.
void EndBuffer(kelmor& engine, std::int32_t rate);

// Ends listening's use of the held stream, if any, without decoding it further (listening stops).
void DropHeldStream(kelmor& engine);

}  // namespace listening_policy
