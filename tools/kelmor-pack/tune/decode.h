// The engine run over many clips at once: the keyword spotter as the library sets it up (what
// each clip sets off), and the plain streaming recogniser (what the model hears in each clip).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tune {

struct ModelPaths {
    std::string encoder, decoder, joiner, tokens;
};

// Runs `work(thread, i)` for every i in [0, count), on up to `jobs` threads (numbered from 0).
void Parallel(std::size_t count, int jobs,
              const std::function<void(int thread, std::size_t)>& work);

// Feeds each clip to a fresh stream of a spotter holding `keywords` (the library's fixed score,
// threshold and paths; each line's own options apply), in 100 ms buffers and then the 300 ms of
// zeros the library flushes with; the stream is reset after each detection. `names[i]` gets the
// names detected in clip i, in order. False, with the reason, if the engine refuses the keywords.
bool Spot(const ModelPaths& model, const std::string& keywords,
          const std::vector<const std::vector<float>*>& clips, int jobs,
          std::vector<std::vector<std::string>>* names, std::string* reason);

// The pieces the recogniser (greedy search) emits for each clip.
bool Hear(const ModelPaths& model, const std::vector<const std::vector<float>*>& clips, int jobs,
          std::vector<std::vector<std::string>>* pieces, std::string* reason);

}  // namespace tune
