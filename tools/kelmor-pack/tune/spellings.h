// Other ways to write a phrase: respellings from a pronunciation dictionary, and how the tuner
// keeps the spellings and settings that pay.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tune {

// The words of `text`, split at white space.
std::vector<std::string> SplitWords(const std::string& text);

// A pronunciation dictionary in the CMU layout ("word PH ON ES", alternatives as "word(2)").
// Stress digits are dropped; only words of letters a-z are kept.
class Dictionary {
  public:
    bool Load(const std::string& path, std::string* reason);
    void Add(const std::string& word, const std::string& phones);
    bool Has(const std::string& word) const { return prons_.count(word) != 0; }
    const std::vector<std::string>& Prons(const std::string& word) const;
    // Words pronounced `phones`, shortest first.
    std::vector<std::string> WordsFor(const std::string& phones) const;

  private:
    std::map<std::string, std::vector<std::string>> prons_;
    std::unordered_map<std::string, std::vector<std::string>> words_;
};

// Lower-case phrases said like `phrase` (lower case, words separated by single spaces) but
// written otherwise: a word split into dictionary words by its letters ("mycroft": "my croft")
// or by its sounds, another spelling of the same sounds, two words written as one. Each differs
// from `phrase` in one place; none repeats.
std::vector<std::string> Respellings(const Dictionary& dictionary, const std::string& phrase);

// How a phrase may be said when a word of it is not in the dictionary and splits into two that
// are ("mycroft": "my croft"): a speech synthesizer guesses such a word from its letters.
std::vector<std::string> SaidAs(const Dictionary& dictionary, const std::string& phrase);

// One way of writing a keyword and what it did in the tuning decodes.
struct SpellingResult {
    int gained = 0;  // tuning positives it detected that the phrase's own spelling missed
    int alarms = 0;  // detections on the tuning background
};

// The candidates kept beside the first (the phrase's own spelling, always kept): those that
// gained detections without a single alarm, most gained first, at most `most` in all.
std::vector<std::size_t> KeepSpellings(const std::vector<SpellingResult>& results,
                                       std::size_t most);

// One boost and threshold for a keyword and what it did.
struct SettingResult {
    float boost = 0;
    float threshold = -1;  // below 0: none (the engine's check is off)
    int detections = 0;
    int alarms = 0;
};

// The setting to ship. Only settings no worse than `baseline` (the phrase as written at the fixed
// settings) on both counts are considered, when there are any: tuning data this small must not
// trade detections for alarms it cannot measure. Of those, the most detections among the ones
// within `allowed_alarms`; when none is within, the fewest alarms, then the most detections. Of
// equals, the fewer alarms, then the lower threshold and boost: a threshold costs real voices
// more than synthesized ones, so it is taken only where it removes alarms.
std::size_t ChooseSetting(const std::vector<SettingResult>& results, int allowed_alarms,
                          const SettingResult& baseline);

// The settings ChooseSetting considers, best first: where to step back to when the first
// disappoints once every keyword has its own setting.
std::vector<std::size_t> RankSettings(const std::vector<SettingResult>& results, int allowed_alarms,
                                      const SettingResult& baseline);

// How far `heard` is from `phrase` in letters (edit distance over the letters alone, divided by
// the phrase's letter count): what the model hears for a phrase must still be close to it.
double LetterDistance(const std::string& heard, const std::string& phrase);

}  // namespace tune
