/*
 * Tests kelmor::init, which resolves the model directory, loads and checks the encrypted
 * configuration container and reads the optional audio settings file. It then creates the keyword
 * spotter, its stream and a display through the fake engine. Each test gets a ModelFolder, a real
 * temporary folder registered in the fake paths, and config_buffer_alloc can be swapped to make
 * the copies of the configuration texts fail. The tests check the log lines, the order of engine
 * calls and which handles and paths are left set.
 */
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/engine_object.h"
#include "engine/spotter_init.h"
#include "test_support.h"

namespace {

class SpotterInitTest : public KelmorTest {
  protected:
    // The folder is made after the base SetUp, whose reset clears the fake platform, so its
    // short-name registration survives; the capture is installed after the logger reset.
    void SetUp() override {
        KelmorTest::SetUp();
        model = std::make_unique<ModelFolder>();
        log.Install();
    }
    // The allocator is restored before the library reset, and the folder is deleted after it.
    void TearDown() override {
        config_buffer_alloc = std::malloc;
        KelmorTest::TearDown();
        model.reset();
    }

    std::unique_ptr<ModelFolder> model;
    // A token table and one keyword line whose pieces are all in the table, so both texts pass
    // validation.
    const std::string tokens = "<blk> 0\n\xE2\x96\x81HE 1\nY 2\n";
    const std::string keywords = "\xE2\x96\x81HE Y :2.0 #0.3 @HEY\n";
};

TEST_F(SpotterInitTest, SuccessLogsInOrderAndHandsTheEngineItsFixedSettings) {
    model->WriteContainer(tokens, keywords);
    kelmor engine(ModelFolder::kModuleDir);
    // Construction may log, so the log is cleared to keep only the lines of init.
    log.Clear();
    ASSERT_TRUE(engine.init());

    // Success logs three lines in order: the resolved root, the byte sizes of the two texts, and
    // the success note.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "sherpa_root_path (short): " + model->root,
                               "config loaded, tokens=" + std::to_string(tokens.size()) +
                                   ", keywords=" + std::to_string(keywords.size()),
                               "kelmor init success",
                           }));
    EXPECT_EQ(log.Lines()[0].level, 0);
    EXPECT_EQ(log.Lines()[1].level, 0);
    EXPECT_EQ(log.Lines()[2].level, 1);

    const fake::EngineState& e = fake::Engine();
    // Each engine function is called once, in this order, and the display width is fixed at 50.
    EXPECT_EQ(e.calls, (std::vector<std::string>{"CreateKeywordSpotter", "CreateKeywordStream",
                                                 "CreateDisplay"}));
    EXPECT_EQ(e.display_width, 50);
    EXPECT_NE(engine.spotter, nullptr);
    EXPECT_NE(engine.stream, nullptr);
    EXPECT_NE(engine.display, nullptr);

    // The texts reach the engine byte for byte, without terminators.
    EXPECT_EQ(e.tokens, tokens);
    EXPECT_EQ(e.keywords, keywords);
    // Model paths are the root followed by the file name, and the object keeps the same encoder
    // path.
    EXPECT_EQ(e.encoder, model->root + engine.encoder_file);
    EXPECT_EQ(e.decoder, model->root + engine.decoder_file);
    EXPECT_EQ(e.joiner, model->root + engine.joiner_file);
    EXPECT_EQ(engine.encoder_path, model->root + engine.encoder_file);
    EXPECT_EQ(e.provider, "cpu");

    const SherpaOnnxKeywordSpotterConfig& c = e.config;
    // Fixed settings: feature fields left zero, one thread, debug on, and the file-name fields
    // null because tokens and keywords go by buffer, with buffer sizes equal to the text lengths.
    EXPECT_EQ(c.feat_config.sample_rate, 0);
    EXPECT_EQ(c.feat_config.feature_dim, 0);
    EXPECT_EQ(c.model_config.num_threads, 1);
    EXPECT_EQ(c.model_config.debug, 1);
    EXPECT_EQ(c.model_config.tokens, nullptr);
    EXPECT_EQ(c.model_config.model_type, nullptr);
    EXPECT_EQ(c.model_config.modeling_unit, nullptr);
    EXPECT_EQ(c.model_config.bpe_vocab, nullptr);
    EXPECT_EQ(c.model_config.paraformer.encoder, nullptr);
    EXPECT_EQ(c.model_config.zipformer2_ctc.model, nullptr);
    EXPECT_EQ(c.model_config.tokens_buf_size, static_cast<std::int32_t>(tokens.size()));
    EXPECT_EQ(c.max_active_paths, 8);
    EXPECT_EQ(c.num_trailing_blanks, 0);
    EXPECT_FLOAT_EQ(c.keywords_score, 1.5f);
    // The threshold is compared by its exact bit pattern, so any change to the float fails.
    std::uint32_t threshold_bits = 0;
    std::memcpy(&threshold_bits, &c.keywords_threshold, 4);
    EXPECT_EQ(threshold_bits, 0xC0000000u);
    EXPECT_EQ(c.keywords_file, nullptr);
    EXPECT_EQ(c.keywords_buf_size, static_cast<std::int32_t>(keywords.size()));
}

// A missing container, a malformed token line and a keyword piece absent from the table each fail
// init with a level 3 message before any engine call, leaving encoder_path empty.
TEST_F(SpotterInitTest, RejectedInputsEndBeforeAnyEngineCall) {
    struct Case {
        const char* name;
        bool write;
        std::string tokens, keywords;
        std::string error;  // with "{config}" for the container's path
    };
    const Case cases[] = {
        {"no container", false, "", "",
         "LoadEncryptedConfig failed: failed to open file: {config}"},
        {"token line the engine cannot parse", true, "a 1 2\n", "a\n",
         "tokens validation failed, abort init to avoid sherpa exit(): malformed tokens line 1: "
         "a 1 2"},
        {"keyword piece missing from the table", true, "a 1\n", "a b @AB\n",
         "keywords validation failed, abort init to avoid sherpa exit(): "},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.write) {
            model->WriteContainer(c.tokens, c.keywords);
        }
        kelmor engine(ModelFolder::kModuleDir);
        log.Clear();
        EXPECT_FALSE(engine.init()) << c.name;
        std::string error = c.error;
        // The container's path is only known at run time, so the placeholder, 8 characters long,
        // is replaced by it.
        const size_t at = error.find("{config}");
        if (at != std::string::npos) {
            error.replace(at, 8, model->config_path);
        }
        const auto lines = log.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, 3) << c.name;
        // Only the start of the message is compared, since the keyword reason after the colon is
        // left open here.
        EXPECT_EQ(Message(lines.back()).rfind(error, 0), 0u)
            << c.name << ": " << Message(lines.back());
        EXPECT_TRUE(fake::Engine().calls.empty()) << c.name;
        EXPECT_TRUE(engine.encoder_path.empty()) << c.name;
    }
}

// The audio settings file beside the container chooses the front end. Without it the library
// has none and says nothing (the exact lines above); what it cannot understand leaves it off.
TEST_F(SpotterInitTest, AudioSettingsFileChoosesTheFrontEnd) {
    // Each case writes kelmor_audio.ini beside the container; off or an unreadable file leave
    // front_end null, and the unreadable case is logged at level 2 with the file name and the
    // parser's reason.
    const struct {
        const char* text;
        bool front_end;
        int level;
        const char* line;
    } cases[] = {
        {"noise_suppression = adaptive\n", true, 1,
         "audio front end: noise suppression adaptive, -15 dB, engaged above -50 dBFS"},
        {"noise_suppression = always\nsuppression_db = -20\n", true, 1,
         "audio front end: noise suppression always, -20 dB"},
        {"noise_suppression = off\n", false, 1, "audio front end: noise suppression off"},
        {"noise_suppression = loud\n", false, 2,
         "audio settings ignored: kelmor_audio.ini: line 1: bad value \"loud\" for "
         "noise_suppression"},
    };
    for (const auto& c : cases) {
        SetUp();
        model->WriteContainer(tokens, keywords);
        std::ofstream(model->root + "kelmor_audio.ini", std::ios::binary) << c.text;
        kelmor engine(ModelFolder::kModuleDir);
        log.Clear();
        ASSERT_TRUE(engine.init()) << c.text;
        EXPECT_EQ(engine.front_end != nullptr, c.front_end) << c.text;
        const auto lines = log.Lines();
        // Four lines: the root, the sizes, the audio line and the success note.
        ASSERT_EQ(lines.size(), 4u) << c.text;
        EXPECT_EQ(lines[2].level, c.level) << c.text;
        EXPECT_EQ(Message(lines[2]), c.line);
        EXPECT_EQ(Message(lines[3]), "kelmor init success");
    }
}

// When the engine refuses the configuration only CreateKeywordSpotter is called and init fails,
// yet the model paths already assigned stay set.
TEST_F(SpotterInitTest, RefusedConfigurationKeepsPathsButCreatesNoHandles) {
    model->WriteContainer(tokens, keywords);
    fake::Engine().refuse_spotter = true;
    kelmor engine(ModelFolder::kModuleDir);
    EXPECT_FALSE(engine.init());
    EXPECT_EQ(log.Texts().back(),
              "SherpaOnnxCreateKeywordSpotter failed, please check your config!");
    EXPECT_EQ(fake::Engine().calls, (std::vector<std::string>{"CreateKeywordSpotter"}));
    EXPECT_EQ(engine.encoder_path, model->root + engine.encoder_file);
    EXPECT_EQ(engine.spotter, nullptr);
    EXPECT_EQ(engine.stream, nullptr);
    EXPECT_EQ(engine.display, nullptr);
}

// With the directory conversion failing the root is empty, so the container is looked for under
// its bare name and is not found.
TEST_F(SpotterInitTest, EmptyRootPathLeavesBareFileNames) {
    fake::Text().fail_utf8_to_utf16 = true;  // the model directory cannot be converted
    kelmor engine(ModelFolder::kModuleDir);
    log.Clear();
    EXPECT_FALSE(engine.init());
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "sherpa_root_path (short): ",
                               "LoadEncryptedConfig failed: failed to open file: kelmor_config.bin",
                           }));
}

// Both copies are asked for before either is tested; the one obtained is released.
TEST_F(SpotterInitTest, CopiesNotObtainedEndBeforeAnyEngineCall) {
    // Static so the lambda stays captureless and converts to the allocator's function pointer;
    // failing is the zero-based index of the request that returns null.
    static int allocations;
    static int failing;
    const int cases[] = {0, 1};  // which request fails: the token copy, the keyword copy
    for (const int which : cases) {
        SCOPED_TRACE(which);
        model->WriteContainer(tokens, keywords);
        fake::ResetEngine();
        allocations = 0;
        failing = which;
        // Counts every request and fails only the chosen one; the others go to malloc.
        config_buffer_alloc = [](std::size_t size) -> void* {
            return allocations++ == failing ? nullptr : std::malloc(size);
        };
        kelmor engine(ModelFolder::kModuleDir);
        log.Clear();
        EXPECT_FALSE(engine.init());
        // Both requests are made even when the first fails; init then ends with the level 3
        // message and no engine call.
        EXPECT_EQ(allocations, 2);
        ASSERT_FALSE(log.Lines().empty());
        EXPECT_EQ(log.Texts().back(), "malloc failed for config buffers");
        EXPECT_EQ(log.Lines().back().level, 3);
        EXPECT_TRUE(fake::Engine().calls.empty());
        EXPECT_TRUE(engine.encoder_path.empty());
        EXPECT_EQ(engine.spotter, nullptr);
        // Restored in each iteration as well as in TearDown, so the next case starts with malloc.
        config_buffer_alloc = std::malloc;
    }
}

// With no root path the container and the three model files are looked for by their bare names,
// in the current directory.
TEST_F(SpotterInitTest, EmptyRootPathGivesBareModelPaths) {
    // The container is copied into a fresh working directory and the directory conversion fails,
    // so init finds the container by its bare name.
    model->WriteContainer(tokens, keywords);
    const std::filesystem::path here = MakeTempDir("kelmor-cwd-");
    std::filesystem::copy_file(model->config_path, here / "kelmor_config.bin");
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(here);
    fake::Text().fail_utf8_to_utf16 = true;
    kelmor engine(ModelFolder::kModuleDir);
    log.Clear();
    const bool initialised = engine.init();
    // The working directory is restored and the folder removed before any check runs.
    std::filesystem::current_path(saved);
    std::filesystem::remove_all(here);

    EXPECT_TRUE(initialised);
    EXPECT_EQ(log.Texts().front(), "sherpa_root_path (short): ");
    // With an empty root each path is the bare file name, both on the object and as passed to the
    // engine.
    EXPECT_EQ(engine.encoder_path, engine.encoder_file);
    EXPECT_EQ(engine.decoder_path, engine.decoder_file);
    EXPECT_EQ(engine.joiner_path, engine.joiner_file);
    EXPECT_EQ(fake::Engine().encoder, engine.encoder_file);
    EXPECT_EQ(fake::Engine().decoder, engine.decoder_file);
    EXPECT_EQ(fake::Engine().joiner, engine.joiner_file);
}

}  // namespace
