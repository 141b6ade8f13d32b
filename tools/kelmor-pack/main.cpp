// kelmor-pack: writes and checks the library's encrypted configuration container.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cached_layout.h"
#include "config/config_container.h"
#include "layout.h"
#include "pack.h"
#if KELMOR_PACK_TUNE
#include "tune.h"
#endif

namespace {

// Exit statuses shared by every command handler and listed in the main help. ParseOptions and
// ReadLayoutRequest answer -1 for "carry on", a value that none of these can take.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Printed to stdout for `kelmor-pack --help` and to stderr after a missing or unknown command,
// through UsageError.
constexpr const char* kMainHelp =
    "usage: kelmor-pack pack --tokens FILE --keywords FILE --out FILE\n"
    "       kelmor-pack pack --tokens FILE --phrases FILE --bpe-model FILE --out FILE\n"
    "       kelmor-pack check FILE\n"
    "       kelmor-pack layout --model-dir DIR (--keywords FILE | --phrases FILE) --dest DIR\n"
    "       kelmor-pack cache --library-dir DIR --model-dir DIR (--keywords FILE | --phrases "
    "FILE)\n"
    "                         --cache-dir DIR --tag TEXT\n"
    "       kelmor-pack tune --model-dir DIR --phrases FILE (--out FILE | --container FILE)\n"
    "\n"
    "Writes and checks kelmor_config.bin, the encrypted container holding the keyword model's\n"
    "token table and keyword list. 'kelmor-pack COMMAND --help' tells more.\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

// Each command has its own help text. Its handler passes that text to ParseOptions and UsageError,
// so a usage error reprints only that command's usage and not the whole summary.
constexpr const char* kPackHelp =
    "usage: kelmor-pack pack --tokens FILE --keywords FILE --out FILE\n"
    "       kelmor-pack pack --tokens FILE --phrases FILE --bpe-model FILE --out FILE\n"
    "\n"
    "Checks the token table and the keyword list as the library will, and refuses them with the\n"
    "reason when the library would. Then writes both, encrypted with a fresh random IV, to the\n"
    "--out file (replaced atomically).\n"
    "\n"
    "  --tokens FILE      the model's token table (tokens.txt)\n"
    "  --keywords FILE    the keyword list: per line the pieces of one keyword, then optionally\n"
    "                     :BOOST, #THRESHOLD and @NAME\n"
    "  --phrases FILE     instead of --keywords: one plain phrase per line, optionally followed "
    "by\n"
    "                     @NAME, :BOOST and #THRESHOLD; turned into pieces with --bpe-model. A\n"
    "                     phrase without @NAME is named after itself (\"hey jarvis\" is "
    "HEY_JARVIS)\n"
    "  --bpe-model FILE   the model's SentencePiece model (bpe.model)\n"
    "  --out FILE         the container to write\n";

constexpr const char* kCheckHelp =
    "usage: kelmor-pack check FILE\n"
    "\n"
    "Loads the container as the library does and checks both texts. Prints\n"
    "'tokens=N keywords=M' (the non-blank lines of each) and exits 0, or prints the reason the\n"
    "library would refuse it and exits 1.\n";

constexpr const char* kLayoutHelp =
    "usage: kelmor-pack layout --model-dir DIR (--keywords FILE | --phrases FILE) --dest DIR\n"
    "                          [--tokens FILE] [--bpe-model FILE] [--noise-suppression MODE]\n"
    "                          [--encoder FILE] [--decoder FILE] [--joiner FILE]\n"
    "\n"
    "Makes DEST/sherpa-onnx/, the folder the library reads beside its own file: the model's\n"
    "encoder, decoder and joiner under the library's file names, and kelmor_config.bin packed\n"
    "from the model's token table and the keywords (checked as by 'pack'). Existing files are\n"
    "replaced atomically.\n"
    "\n"
    "  --model-dir DIR    the model folder (tokens.txt, bpe.model, the .onnx files)\n"
    "  --keywords FILE    the keyword list, as for 'pack'\n"
    "  --phrases FILE     instead of --keywords: plain phrases, as for 'pack'\n"
    "  --dest DIR         where sherpa-onnx/ is made: the folder of the library\n"
    "  --tokens FILE      the token table (default DIR/tokens.txt)\n"
    "  --bpe-model FILE   the SentencePiece model for --phrases (default DIR/bpe.model)\n"
    "  --noise-suppression MODE\n"
    "                     also writes kelmor_audio.ini, the library's noise suppressor between\n"
    "                     the microphone and the engine: adaptive (engaged only while the room\n"
    "                     is noisy, so quiet rooms are heard as without it), always, or off.\n"
    "                     Without it no such file is left and the library has no front end.\n"
    "  --encoder FILE, --decoder FILE, --joiner FILE\n"
    "                     the model files, when DIR holds more than one of a kind that fits;\n"
    "                     relative names are looked up in DIR. Without them each is the only\n"
    "                     top-level DIR/KIND*.onnx, or the one quantised as the library expects.\n";

constexpr const char* kCacheHelp =
    "usage: kelmor-pack cache --library-dir DIR --model-dir DIR (--keywords FILE | --phrases "
    "FILE)\n"
    "                         --cache-dir DIR --tag TEXT [--keep-days N] [--tokens FILE]\n"
    "                         [--bpe-model FILE] [--noise-suppression MODE]\n"
    "                         [--encoder FILE] [--decoder FILE] [--joiner FILE]\n"
    "\n"
    "Finds or makes a private copy of the library folder with its own keywords, and prints its\n"
    "path: CACHE/TAG-KEY/ holds the libraries of the library folder (every *.so, *.so.N and\n"
    "*.dll in it, hard-linked where possible) and sherpa-onnx/ laid out as by 'layout'. KEY\n"
    "follows the keywords, the front end and the source files, so the same set is reused and a\n"
    "new one gets a folder of its own. A folder is complete before it appears under its name.\n"
    "Folders of other tags, and of this tag unused for N days, are removed when not in use.\n"
    "Keywords are checked as by 'pack': a refused line is reported and nothing is left.\n"
    "\n"
    "  --library-dir DIR  the folder holding the library and the engine's libraries\n"
    "  --cache-dir DIR    where the copies are kept\n"
    "  --tag TEXT         what they belong to, such as a package's version\n"
    "  --keep-days N      remove copies of this tag unused for N days (default 30)\n"
    "  --keywords FILE, --phrases FILE\n"
    "                     as for 'layout'; '-' reads standard input\n"
    "  other options      as for 'layout'\n";

// In builds without tuning this text is still printed for `tune --help`, by the fallback branch of
// Tune, before that branch reports failure.
constexpr const char* kTuneHelp =
    "usage: kelmor-pack tune --model-dir DIR --phrases FILE (--out FILE | --container FILE)\n"
    "                        [--report FILE] [--target PER_HOUR] [--examples NAME=DIR]...\n"
    "                        [--background DIR]... [--background-minutes N] [--voices N]\n"
    "                        [--dict FILE] [--texts DIR] [--jobs N]\n"
    "\n"
    "Tunes keyword lines for plain phrases without recordings. Each phrase is spoken by\n"
    "espeak-ng in many voices (clean and under noise); a background is read from the texts in\n"
    "the tuning voices. Candidate spellings come from SentencePiece, from a pronunciation\n"
    "dictionary (\"mycroft\" as \"my croft\") and from what the model itself hears; a spelling\n"
    "is kept when it adds detections without adding alarms. Then each keyword's boost and\n"
    "threshold are chosen: the most detections whose alarms on the background stay within the\n"
    "keyword's share of the target. All spellings of a phrase keep its @NAME.\n"
    "\n"
    "  --model-dir DIR        the model folder (tokens.txt, bpe.model, the .onnx files)\n"
    "  --phrases FILE         one phrase per line, optionally @NAME, :BOOST and #THRESHOLD\n"
    "                         (a boost or threshold given is kept, the other is tuned)\n"
    "  --out FILE             the tuned keyword list, for 'pack --keywords'\n"
    "  --container FILE       the container, packed from the tuned list\n"
    "  --report FILE          a Markdown report: spellings kept and why, settings tried and\n"
    "                         chosen, detections and alarms, time (default: stdout summary)\n"
    "  --target PER_HOUR      false alarms per hour, all keywords together (default 0.1)\n"
    "  --examples NAME=DIR    recordings (WAV) of the phrase named @NAME, used as positives\n"
    "  --background DIR       recordings (WAV) without any of the phrases, used as background\n"
    "  --background-minutes N synthesized background (default 20; 0 with --background only)\n"
    "  --voices N             use the first N tuning voices only (default all 29)\n"
    "  --dict FILE            pronunciation dictionary, CMU layout (default Debian's, from\n"
    "                         pocketsphinx-en-us)\n"
    "  --texts DIR            what the background voices read (default the licence texts)\n"
    "  --jobs N               threads (default 2)\n"
    "\n"
    "Needs espeak-ng. Takes about 10 minutes for 5 keywords on two cores.\n";

// Writes the help text unchanged. Requested help goes to stdout; help that follows an error goes
// to stderr, so the error output stays apart from normal output.
void PrintHelp(const char* help, std::FILE* out) {
    std::fputs(help, out);
}

// The help flag is checked per argument while parsing. An unknown argument placed before it is
// refused first, and `--out --help` takes "--help" as the value of --out.
bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

// Prints "kelmor-pack: MESSAGE", a blank line, then the given help to stderr. It returns kUsage
// (2), so handlers can write `return UsageError(...)`.
int UsageError(const std::string& message, const char* help) {
    std::fprintf(stderr, "kelmor-pack: %s\n\n", message.c_str());
    PrintHelp(help, stderr);
    return kUsage;
}

// For input or files that were refused or could not be read or written, when the command line
// itself was fine. No help is printed, and it returns kFailed (1).
int Failed(const std::string& message) {
    std::fprintf(stderr, "kelmor-pack: %s\n", message.c_str());
    return kFailed;
}

// "-" reads standard input up to its end. Only badbit counts as a failure, so an empty input gives
// an empty text.
bool ReadText(const std::string& path, std::string* text, std::string* reason) {
    if (path == "-") {
        text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            *reason = "cannot read standard input";
            return false;
        }
        return true;
    }
    // Any other path goes through ReadWholeFile. Its bytes are copied into the string one for one,
    // so embedded NULs and line endings reach the checks as read.
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, reason)) {
        return false;
    }
    text->assign(bytes.begin(), bytes.end());
    return true;
}

// Parses `--option VALUE` pairs. Answers -1 when parsed, else the exit status to return.
int ParseOptions(const char* command, const std::vector<std::string>& args,
                 const std::vector<std::string>& options, const char* help,
                 std::map<std::string, std::string>& values) {
    // Makes messages read "pack: unknown argument ...", naming the command that refused them.
    const std::string prefix = std::string(command) + ": ";
    // Arguments are read strictly as option/value pairs. Positional arguments are not accepted,
    // and each pair advances `i` by two.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (IsHelp(args[i])) {
            PrintHelp(help, stdout);
            return kOk;
        }
        // Exact match against the command's allowed options; there are no abbreviations and no
        // `--opt=value` form.
        bool known = false;
        for (const std::string& option : options) {
            known = known || args[i] == option;
        }
        if (!known) {
            return UsageError(prefix + "unknown argument '" + args[i] + "'", help);
        }
        // An option as the last argument has no value. The message says "needs a DIR" only for
        // --model-dir and --dest, and "needs a FILE" for every other option.
        if (i + 1 == args.size()) {
            const bool folder = args[i] == "--model-dir" || args[i] == "--dest";
            return UsageError(prefix + args[i] + (folder ? " needs a DIR" : " needs a FILE"), help);
        }
        // A repeated option is refused rather than the last one winning. Handlers can then use
        // `count()` to tell whether an option was given.
        if (values.count(args[i]) != 0) {
            return UsageError(prefix + args[i] + " given twice", help);
        }
        // The value is taken as it stands, even if it looks like an option. For example, `--out
        // --tokens` stores "--tokens" as the output path.
        values[args[i]] = args[i + 1];
        ++i;
    }
    // -1 tells the caller that parsing finished without an exit status to return.
    return -1;
}

int Pack(const std::vector<std::string>& args) {
    std::map<std::string, std::string> values;
    const int status =
        ParseOptions("pack", args, {"--tokens", "--keywords", "--phrases", "--bpe-model", "--out"},
                     kPackHelp, values);
    if (status >= 0) {
        return status;
    }
    // Records which keyword source was given, so the pairing rules below can be checked before any
    // file is read.
    const bool keywords = values.count("--keywords") != 0;
    const bool phrases = values.count("--phrases") != 0;
    if (values.count("--tokens") == 0 || values.count("--out") == 0) {
        return UsageError("pack: --tokens and --out are required", kPackHelp);
    }
    // Equal flags catch both mistakes at once: both sources given, or neither.
    if (keywords == phrases) {
        return UsageError("pack: give either --keywords or --phrases", kPackHelp);
    }
    // For pack, --bpe-model is required exactly when --phrases is given. `--keywords --bpe-model`
    // and `--phrases` without a model are both refused. Layout and cache instead default the model
    // from the model folder.
    if (phrases != (values.count("--bpe-model") != 0)) {
        return UsageError("pack: --bpe-model goes with --phrases", kPackHelp);
    }

    std::string reason;
    std::string tokens_text;
    std::string keywords_text;
    // The token table is read as text; it is checked only inside PackContainer, together with the
    // keywords.
    if (!ReadText(values["--tokens"], &tokens_text, &reason)) {
        return Failed(reason);
    }
    if (keywords) {
        if (!ReadText(values["--keywords"], &keywords_text, &reason)) {
            return Failed(reason);
        }
    } else {
        // Phrases are converted to keyword lines before packing. The container therefore holds the
        // same kind of keyword text as with --keywords.
        std::string phrases_text;
        if (!ReadText(values["--phrases"], &phrases_text, &reason) ||
            !PhrasesToKeywords(phrases_text, values["--bpe-model"], &keywords_text, &reason)) {
            return Failed(reason);
        }
    }
    // PackContainer validates both texts and writes the file. On refusal its reason is printed
    // through Failed and nothing is written.
    if (!PackContainer(tokens_text, keywords_text, values["--out"], &reason)) {
        return Failed(reason);
    }
    // The counts come from the texts just packed, not from reading the file back.
    const ContainerSummary summary = Summarize(tokens_text, keywords_text);
    std::printf("tokens=%zu keywords=%zu\n", summary.tokens, summary.keywords);
    return kOk;
}

// `check --help` prints help even if other arguments are wrong, because help is looked for before
// the argument count is tested.
int Check(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (IsHelp(arg)) {
            PrintHelp(kCheckHelp, stdout);
            return kOk;
        }
    }
    // Exactly one positional FILE; check takes no options.
    if (args.size() != 1) {
        return UsageError("check: expects one FILE", kCheckHelp);
    }
    ContainerSummary summary;
    std::string reason;
    if (!CheckContainer(args[0], &summary, &reason)) {
        // The library's reason is printed bare, without the "kelmor-pack:" prefix that Failed
        // adds.
        std::fprintf(stderr, "%s\n", reason.c_str());
        return kFailed;
    }
    // Same line format as pack prints, so the outputs of the two commands can be compared
    // directly.
    std::printf("tokens=%zu keywords=%zu\n", summary.tokens, summary.keywords);
    return kOk;
}

// The options 'layout' and 'cache' share, from the parsed `values`, into a request with its
// keyword lines. Answers -1 when done, else the exit status to return.
int ReadLayoutRequest(const char* command, std::map<std::string, std::string>& values,
                      const char* help, LayoutRequest* request) {
    // Messages are prefixed with the calling command, since layout and cache share this code.
    const std::string prefix = std::string(command) + ": ";
    const bool phrases = values.count("--phrases") != 0;
    // Same either/or rule as pack: both sources or neither is a usage error.
    if (phrases == (values.count("--keywords") != 0)) {
        return UsageError(prefix + "give either --keywords or --phrases", help);
    }
    // Unlike pack, --bpe-model is optional with --phrases and refused only with --keywords.
    if (!phrases && values.count("--bpe-model") != 0) {
        return UsageError(prefix + "--bpe-model goes with --phrases", help);
    }
    // operator[] gives an empty string for an absent option, which LayoutRequest takes as "use the
    // default from the model folder". For the same reason `values` is taken by non-const
    // reference: absent keys are inserted as empty.
    request->model_dir = values["--model-dir"];
    request->tokens_path = values["--tokens"];
    request->encoder = values["--encoder"];
    request->decoder = values["--decoder"];
    request->joiner = values["--joiner"];
    // audio_settings is set only when the option is given. When it is left empty, the layout
    // removes any earlier settings file.
    if (values.count("--noise-suppression") != 0) {
        AudioSettings settings;
        // A mode other than adaptive, always or off is a usage error rather than a failure,
        // because it is a command-line mistake.
        if (!ParseNoiseSuppression(values["--noise-suppression"], &settings.noise_suppression)) {
            return UsageError(prefix + "--noise-suppression is adaptive, always or off", help);
        }
        request->audio_settings = settings;
    }
    std::string reason;
    if (phrases) {
        // Without --bpe-model the SentencePiece model is MODEL_DIR/bpe.model, joined with "/".
        const std::string bpe_model = values.count("--bpe-model") != 0
                                          ? values["--bpe-model"]
                                          : request->model_dir + "/bpe.model";
        std::string phrases_text;
        if (!ReadText(values["--phrases"], &phrases_text, &reason) ||
            !PhrasesToKeywords(phrases_text, bpe_model, &request->keywords_text, &reason)) {
            return Failed(reason);
        }
    } else if (!ReadText(values["--keywords"], &request->keywords_text, &reason)) {
        return Failed(reason);
    }
    // -1: the request is filled in and the caller should go on.
    return -1;
}

// Options shared by layout and cache. Layout adds --dest; cache adds its library, cache, tag and
// keep-days options instead and has no --dest.
const std::vector<std::string> kLayoutOptions = {
    "--model-dir", "--keywords", "--phrases", "--tokens",           "--bpe-model",
    "--encoder",   "--decoder",  "--joiner",  "--noise-suppression"};

int Layout(const std::vector<std::string>& args) {
    std::map<std::string, std::string> values;
    std::vector<std::string> options = kLayoutOptions;
    options.push_back("--dest");
    // `status` is reused below for ReadLayoutRequest's answer, with the same -1 convention.
    int status = ParseOptions("layout", args, options, kLayoutHelp, values);
    if (status >= 0) {
        return status;
    }
    // Required options are checked before ReadLayoutRequest reads any keyword or phrase file.
    if (values.count("--model-dir") == 0 || values.count("--dest") == 0) {
        return UsageError("layout: --model-dir and --dest are required", kLayoutHelp);
    }
    LayoutRequest request;
    // dest is set here because ReadLayoutRequest fills in only the options the two commands share.
    request.dest = values["--dest"];
    if ((status = ReadLayoutRequest("layout", values, kLayoutHelp, &request)) >= 0) {
        return status;
    }
    LayoutResult result;
    std::string reason;
    // LayoutModel does the file finding, checking and copying. Any refusal, such as a rejected
    // keyword line or an ambiguous model file, arrives here as `reason`.
    if (!LayoutModel(request, &result, &reason)) {
        return Failed(reason);
    }
    // Reports which source files were chosen, which matters when they were found in MODEL_DIR
    // rather than named.
    std::printf("laid out %s\n  encoder from %s\n  decoder from %s\n  joiner from %s\n",
                result.folder.c_str(), result.encoder.c_str(), result.decoder.c_str(),
                result.joiner.c_str());
    return kOk;
}

int Cache(const std::vector<std::string>& args) {
    std::map<std::string, std::string> values;
    std::vector<std::string> options = kLayoutOptions;
    // The shared layout options plus the cache's own. --keep-days is parsed below, since it is a
    // number.
    options.insert(options.end(), {"--library-dir", "--cache-dir", "--tag", "--keep-days"});
    int status = ParseOptions("cache", args, options, kCacheHelp, values);
    if (status >= 0) {
        return status;
    }
    // The four options every cache run needs, checked in order; the first missing one is named.
    for (const char* required : {"--library-dir", "--model-dir", "--cache-dir", "--tag"}) {
        if (values.count(required) == 0) {
            return UsageError(std::string("cache: ") + required + " is required", kCacheHelp);
        }
    }
    CachedLayoutRequest request;
    request.library_dir = values["--library-dir"];
    request.cache_dir = values["--cache-dir"];
    request.tag = values["--tag"];
    // Without --keep-days, the request's own keep_days default is left in place.
    if (values.count("--keep-days") != 0) {
        char* end = nullptr;
        // Base-10 parse. "" and "abc" leave `end` at the start; "30d" leaves `end` on 'd'. Values
        // below 0 or above 36500 are refused, and "30" gives 30.
        const long days = std::strtol(values["--keep-days"].c_str(), &end, 10);
        if (end == values["--keep-days"].c_str() || *end != '\0' || days < 0 || days > 36500) {
            return UsageError("cache: --keep-days is a whole number of days", kCacheHelp);
        }
        // The checked range fits in int, so the narrowing cannot change the value.
        request.keep_days = static_cast<int>(days);
    }
    // Keyword files and phrases are read only after the cheaper option checks have passed.
    if ((status = ReadLayoutRequest("cache", values, kCacheHelp, &request.layout)) >= 0) {
        return status;
    }
    CachedLayoutResult result;
    std::string reason;
    if (!CachedLayout(request, &result, &reason)) {
        return Failed(reason);
    }
    // Prints only the folder path on one line, so the output is just that path.
    std::printf("%s\n", result.folder.c_str());
    return kOk;
}

int Tune(const std::vector<std::string>& args) {
#if KELMOR_PACK_TUNE
    // Tune parses its own arguments because --examples and --background may be repeated, which
    // ParseOptions would refuse as "given twice".
    tune::Request request;
    std::string phrases_path;
    std::string out;
    std::string container;
    std::string report;
    // Options that may appear at most once; their values go into `values`, and duplicates are
    // refused further down.
    const std::vector<std::string> single = {
        "--model-dir",          "--phrases", "--out",  "--container", "--report", "--target",
        "--background-minutes", "--voices",  "--dict", "--texts",     "--jobs"};
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (IsHelp(args[i])) {
            PrintHelp(kTuneHelp, stdout);
            return kOk;
        }
        // Repeatable options are collected straight into the request, each occurrence adding one
        // entry.
        const bool repeatable = args[i] == "--examples" || args[i] == "--background";
        bool known = repeatable;
        for (const std::string& option : single) {
            known = known || args[i] == option;
        }
        if (!known) {
            return UsageError("tune: unknown argument '" + args[i] + "'", kTuneHelp);
        }
        if (i + 1 == args.size()) {
            return UsageError("tune: " + args[i] + " needs a value", kTuneHelp);
        }
        // Pre-increment consumes the value. From here on `args[i - 1]` is the option it belongs
        // to.
        const std::string value = args[++i];
        if (args[i - 1] == "--examples") {
            // Splits at the first '='. "jarvis=dir" is accepted; "=dir", "jarvis=" and "jarvis"
            // are refused.
            const std::size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
                return UsageError("tune: --examples takes NAME=DIR", kTuneHelp);
            }
            std::string name = value.substr(0, equals);
            // A leading '@' is dropped, so "@jarvis=dir" and "jarvis=dir" both give the name
            // "jarvis", matching the phrase's @NAME without its sign.
            if (name[0] == '@') {
                name.erase(0, 1);
            }
            request.examples.emplace_back(name, value.substr(equals + 1));
        } else if (args[i - 1] == "--background") {
            request.backgrounds.push_back(value);
        } else if (!values.emplace(args[i - 1], value).second) {
            return UsageError("tune: " + args[i - 1] + " given twice", kTuneHelp);
        }
    }
    if (values.count("--model-dir") == 0 || values.count("--phrases") == 0) {
        return UsageError("tune: --model-dir and --phrases are required", kTuneHelp);
    }
    // At least one output is required; both may be given.
    if (values.count("--out") == 0 && values.count("--container") == 0) {
        return UsageError("tune: give --out, --container or both", kTuneHelp);
    }
    // Parses one optional number. An absent option keeps the current value. `!(v >= low && v <=
    // high)` also refuses NaN, and `end` checks refuse "" and trailing text such as "4x".
    const auto number = [&](const char* option, double low, double high, double* value) {
        if (values.count(option) == 0) {
            return true;
        }
        char* end = nullptr;
        const double v = std::strtod(values[option].c_str(), &end);
        if (end == values[option].c_str() || *end != '\0' || !(v >= low && v <= high)) {
            return false;
        }
        *value = v;
        return true;
    };
    // voices stays 0 when --voices is absent and is passed on as 0; jobs starts at 2, the default
    // in the help.
    double voices = 0;
    double jobs = 2;
    // --target and --background-minutes are written straight into the request, so the request's
    // own defaults stay when they are absent.
    if (!number("--target", 1e-6, 1e6, &request.target_per_hour) ||
        !number("--background-minutes", 0, 6000, &request.background_minutes) ||
        !number("--voices", 1, 1000, &voices) || !number("--jobs", 1, 256, &jobs)) {
        return UsageError(
            "tune: --target, --background-minutes, --voices and --jobs take "
            "positive numbers",
            kTuneHelp);
    }
    // Fractions are truncated after the range check: "--jobs 4.5" passes as 4.5 and becomes 4.
    request.voices = static_cast<int>(voices);
    request.jobs = static_cast<int>(jobs);
    request.model_dir = values["--model-dir"];
    // dict and texts are replaced only when given, leaving the request's defaults otherwise.
    if (values.count("--dict") != 0) {
        request.dictionary = values["--dict"];
    }
    if (values.count("--texts") != 0) {
        request.texts = values["--texts"];
    }
    std::string reason;
    // Phrases are read as text and handed to the tuner unconverted; unlike pack, no SentencePiece
    // model is passed here.
    if (!ReadText(values["--phrases"], &request.phrases, &reason)) {
        return Failed(reason);
    }
    tune::Result result;
    if (!tune::Tune(request, &result, &reason)) {
        return Failed(reason);
    }
    // Tune has no --tokens option: the container is packed from MODEL_DIR/tokens.txt, and
    // PackContainer validates the tuned lines as pack would.
    if (values.count("--container") != 0) {
        std::string tokens;
        if (!ReadText(request.model_dir + "/tokens.txt", &tokens, &reason) ||
            !PackContainer(tokens, result.keywords, values["--container"], &reason)) {
            return Failed(reason);
        }
    }
    // --out gets the plain tuned keyword text, written atomically, for later use with `pack
    // --keywords`.
    if (values.count("--out") != 0 &&
        !WriteFileAtomically(
            values["--out"],
            std::vector<std::uint8_t>(result.keywords.begin(), result.keywords.end()), &reason)) {
        return Failed(reason);
    }
    // With --report the Markdown report goes to that file; otherwise it is printed on stdout.
    if (values.count("--report") != 0) {
        if (!WriteFileAtomically(
                values["--report"],
                std::vector<std::uint8_t>(result.report.begin(), result.report.end()), &reason)) {
            return Failed(reason);
        }
    } else {
        std::fputs(result.report.c_str(), stdout);
    }
    // The tuned keyword lines are printed on stdout in every case, after the report when it was
    // printed.
    std::fputs(result.keywords.c_str(), stdout);
    return kOk;
#else
    // Without tuning support, help is still printed when asked for, but the command then fails
    // with status 1.
    for (const std::string& arg : args) {
        if (IsHelp(arg)) {
            std::fputs(kTuneHelp, stdout);
            break;
        }
    }
    return Failed(
        "tune is not available in this build (it needs SentencePiece and espeak-ng); "
        "run it on Linux, the containers it writes work on both systems");
#endif
}

}  // namespace

// Dispatches on the first argument; everything after it is handed to the chosen command.
int main(int argc, char** argv) {
    // No command at all is a usage error with status 2.
    if (argc < 2) {
        return UsageError("missing command", kMainHelp);
    }
    const std::string command = argv[1];
    // Only the arguments after the command are passed on, so each handler sees its own options
    // from index 0.
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Only the command position is checked here. `kelmor-pack pack --help` is handled inside Pack,
    // with the pack help.
    if (IsHelp(command)) {
        PrintHelp(kMainHelp, stdout);
        return kOk;
    }
    if (command == "pack") {
        return Pack(args);
    }
    if (command == "check") {
        return Check(args);
    }
    if (command == "layout") {
        return Layout(args);
    }
    if (command == "cache") {
        return Cache(args);
    }
    if (command == "tune") {
        return Tune(args);
    }
    // An unknown command gets the main help, since no command's help applies.
    return UsageError("unknown command '" + command + "'", kMainHelp);
}
