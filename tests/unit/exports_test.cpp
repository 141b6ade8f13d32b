/*
 * Drives the library's exported entry points the way a host would: ProcessAttach with a faked
 * module file name, then RegOnKelmor, OpenListenVoice, CloseListenVoice, UninitKelmor and the
 * unload release. These tests check the model directory the engine gets, that a failed or throwing
 * init leaves the library loaded but without an engine, and that exports then only log. They also
 * cover that a second attach is ignored, that the host's wake callback is copied and replaced, and
 * the order of stop, close and release lines during teardown. State lives in Library() and the
 * fake platform singletons, which the base fixture's SetUp resets.
 */
#include <algorithm>
#include <memory>

#include "api/instance.h"
#include "kelmor.h"
#include "test_support.h"

namespace {

// Each test gets a fresh model folder holding a container with a two-token table and one keyword
// line, so an attach can find a model.
class ExportsTest : public KelmorTest {
  protected:
    void SetUp() override {
        KelmorTest::SetUp();
        model = std::make_unique<ModelFolder>();
        model->WriteContainer("a 1\nb 2\n", "a b @AB\n");
    }
    // The model folder is destroyed only after the base teardown has run.
    void TearDown() override {
        KelmorTest::TearDown();
        model.reset();
    }

    // Simulates the library being loaded from `file`.
    void Load(const std::u16string& file = u"C:\\app\\kelmor.dll") {
        fake::Module().file_name = file;
        // The fixture's own address serves as a distinct module handle that the tests can later
        // compare against the recorded one.
        ProcessAttach(reinterpret_cast<platform::ModuleHandle>(this));
    }
    // A reference to the library's own engine pointer, so tests see resets and can call into the
    // live engine.
    std::shared_ptr<kelmor>& Engine() { return Library().kelmor_obj; }

    std::unique_ptr<ModelFolder> model;
};

TEST_F(ExportsTest, LoadCreatesTheEngineWithTheModuleDirectoryAndLogsToDebugOutput) {
    Load();
    ASSERT_TRUE(Engine());
    EXPECT_EQ(Engine()->model_path, "C:\\app");
    EXPECT_NE(Engine()->spotter, nullptr);
    EXPECT_TRUE(Library().init_done);
    EXPECT_EQ(Library().module_handle, this);
    // The library asks the platform for its file name exactly once, passing the handle it was
    // attached with.
    ASSERT_EQ(fake::Module().queried_handles.size(), 1u);
    EXPECT_EQ(fake::Module().queried_handles[0], this);
    const auto& lines = fake::Console().debug_output;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[kelmor.dll] modulePath = C:\\app\n");
    EXPECT_EQ(lines[1], "[kelmor.dll] kelmor constructor, modelPath: C:\\app\n");
    // The last load-time line reports success, whatever other lines come in between.
    EXPECT_EQ(lines.back(), "[kelmor.dll] kelmor init success\n");
}

TEST_F(ExportsTest, FailedInitLeavesTheLibraryLoadedWithoutAnEngine) {
    fake::Engine().refuse_spotter = true;
    Load();
    // The attach still counts as done, so a failed init is not retried by a later attach.
    EXPECT_FALSE(Engine());
    EXPECT_TRUE(Library().init_done);
    const auto& lines = fake::Console().debug_output;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "[kelmor.dll] kelmor_obj->init() fail\n");
    EXPECT_EQ(lines[lines.size() - 2], "[kelmor.dll] kelmor destructor\n");
    EXPECT_EQ(lines[lines.size() - 1], "[kelmor.dll] kelmor resources released\n");

    log.Install();
    auto token = std::make_shared<int>(0);
    RegOnKelmor([token] { ++*token; });
    // Registering without an engine keeps no copy of the callable: only the test's own token
    // reference remains.
    EXPECT_EQ(token.use_count(), 1);
    OpenListenVoice();
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "Kelmor handler registered",
                               "OpenListenVoice failed: kelmor not initialized",
                           }));
}

TEST_F(ExportsTest, EngineExceptionDuringLoadEndsAsAFailedInit) {
    fake::Engine().throw_on_spotter = true;
    Load();
    EXPECT_FALSE(Engine());
    const auto& lines = fake::Console().debug_output;
    const auto at = std::find(lines.begin(), lines.end(),
                              "[kelmor.dll] kelmor_obj->init() exception: fake engine: cannot "
                              "load the encoder\n");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    // A throw from the engine during init is logged with its message, and then treated as an
    // ordinary failed init.
    EXPECT_EQ(*(at + 1), "[kelmor.dll] kelmor_obj->init() fail\n");
}

// The directory is the text before the last backslash or slash, whichever comes later. With no
// separator the whole name is kept, and with the separator at index 0 it is empty; a UTF-16 path
// is logged as its UTF-8 bytes.
TEST_F(ExportsTest, ModuleDirectoryIsEverythingBeforeTheLastSeparator) {
    struct Case {
        std::u16string file;
        std::string directory;
    };
    const Case cases[] = {
        {u"C:\\Program Files\\App\\kelmor.dll", "C:\\Program Files\\App"},
        {u"C:\\mixed/dir\\kelmor.dll", "C:\\mixed/dir"},
        {u"D:/forward/slashes/kelmor.dll", "D:/forward/slashes"},
        {u"kelmor.dll", "kelmor.dll"},
        {u"/libkelmor.so", ""},
        {u"C:\\\u65e5\u672c\u8a9e\\kelmor.dll", "C:\\\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    };
    for (const Case& c : cases) {
        // SetUp runs again for each case so that Load acts as a first attach;
        // SecondAttachDoesNothing shows that a repeated attach logs nothing.
        SetUp();
        Load(c.file);
        const auto& lines = fake::Console().debug_output;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[kelmor.dll] modulePath = " + c.directory + "\n");
        EXPECT_EQ(lines[1], "[kelmor.dll] kelmor constructor, modelPath: " + c.directory + "\n");
    }
}

// Whatever cut the platform makes (Windows: its 260-unit buffer), the directory is taken from
// the whole path the platform answers.
TEST_F(ExportsTest, PathLongerThan260UnitsIsTakenWhole) {
    const std::string dir = "/" + std::string(300, 'a');
    Load(u"/" + std::u16string(300, u'a') + u"/libkelmor.so");
    EXPECT_EQ(fake::Console().debug_output.at(0), "[kelmor.dll] modulePath = " + dir + "\n");
    // No model folder exists at that directory, so init fails and no engine is kept.
    EXPECT_EQ(Engine(), nullptr);  // no model there
}

TEST_F(ExportsTest, SecondAttachDoesNothing) {
    Load();
    kelmor* first = Engine().get();
    const size_t lines = fake::Console().debug_output.size();
    Load(u"D:\\other\\kelmor.dll");
    EXPECT_EQ(Engine().get(), first);
    // The second attach neither replaces the engine nor logs a line, even when given a different
    // path.
    EXPECT_EQ(fake::Console().debug_output.size(), lines);
}

TEST_F(ExportsTest, WithoutEngineOnlyLoggingExportsAct) {
    log.Install();
    OpenListenVoice();
    CloseListenVoice();
    // CloseListenVoice and UninitKelmor without an engine log nothing, so only two lines appear.
    UninitKelmor();
    auto called = std::make_shared<int>(0);
    RegOnKelmor([called] { ++*called; });
    EXPECT_EQ(called.use_count(), 1);  // nothing of the argument was kept
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "OpenListenVoice failed: kelmor not initialized",
                               "Kelmor handler registered",
                           }));
    // The "not initialized" line has level 3, and the registration line has level 0.
    EXPECT_EQ(log.Lines()[0].level, 3);
    EXPECT_EQ(log.Lines()[1].level, 0);
}

TEST_F(ExportsTest, UninitReleasesTheEngineOnceAndLaterCallsFindNone) {
    Load();
    log.Install();
    // The engine is released once: the stop line comes first, then the destructor's lines, then
    // success.
    UninitKelmor();
    EXPECT_FALSE(Engine());
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "Stop listening for kelmor",
                               "kelmor destructor",
                               "kelmor resources released",
                               "kelmor uninit success",
                           }));
    log.Clear();
    UninitKelmor();
    CloseListenVoice();
    // A second uninit and a close with no engine left log nothing at all.
    EXPECT_TRUE(log.Lines().empty());
    OpenListenVoice();
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"OpenListenVoice failed: kelmor not initialized"}));
}

// close_listen_voice stops the worker and closes the device before the engine object is released;
// the destructor's own stop and close then find nothing to do.
TEST_F(ExportsTest, UninitWhileListeningStopsAndClosesBeforeReleasing) {
    Load();
    fake::Wave().device_count = 1;
    log.Install();
    OpenListenVoice();
    ASSERT_TRUE(Engine()->worker.joinable());
    // The worker has queued every capture buffer, so it is blocked waiting for audio when uninit
    // begins.
    ASSERT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));
    log.Clear();
    UninitKelmor();
    EXPECT_FALSE(Engine());
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "mainLoop thread stopped",
                               "waveIn device closed",
                               "Stop listening for kelmor",
                               "kelmor destructor",
                               "kelmor resources released",
                               "kelmor uninit success",
                           }));
    EXPECT_EQ(fake::Wave().open_devices, 0);
    EXPECT_EQ(fake::Wave().open_events, 0);
    const auto calls = fake::WaveCalls();
    // The device and its event are closed exactly once, by the stop, not again by the destructor.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Close"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CloseEvent"), 1);
}

// The load-time lines go to the console or debug output, where the level shows only as a colour;
// a sink with a callback (which no host can have set that early) shows the levels themselves.
TEST_F(ExportsTest, LoadTimeLinesCarryTheirLevels) {
    struct Case {
        const char* name;
        bool refuse;
        std::string line;
        int level;
    };
    const Case cases[] = {
        {"module path", false, "modulePath = C:\\app", 1},
        {"failed init", true, "kelmor_obj->init() fail", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from reset state and installs the log sink before Load, so the
        // load-time lines reach it.
        SetUp();
        log.Install();
        fake::Engine().refuse_spotter = c.refuse;
        Load();
        const auto lines = log.Lines();
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const LoggedLine& l) { return Message(l) == c.line; });
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(at->level, c.level);
        // Each case is torn down here, so the next case's SetUp starts from clean state.
        TearDown();
    }
}

TEST_F(ExportsTest, RegOnKelmorKeepsOnlyItsOwnCopyAndReplacesTheOldOne) {
    Load();
    log.Install();
    auto first_token = std::make_shared<int>(0);
    {
        WakeCallback host_callable = [first_token] { ++*first_token; };
        RegOnKelmor(host_callable);
        EXPECT_EQ(first_token.use_count(), 3);  // ours, the host's callable, the library's copy
    }
    EXPECT_EQ(first_token.use_count(), 2);  // the host may destroy its callable
    // dispatch_wake calls the library's copy, which still works after the host's callable is gone.
    Engine()->dispatch_wake();
    EXPECT_EQ(*first_token, 1);

    auto second_token = std::make_shared<int>(0);
    RegOnKelmor([second_token] { ++*second_token; });
    // Registering a new callable destroys the previous copy at once, not at the next wake.
    EXPECT_EQ(first_token.use_count(), 1);  // the first copy was destroyed
    Engine()->dispatch_wake();
    EXPECT_EQ(*first_token, 1);
    EXPECT_EQ(*second_token, 1);

    RegOnKelmor(WakeCallback());  // an empty callable: detections call nothing
    EXPECT_EQ(second_token.use_count(), 1);
    Engine()->dispatch_wake();
    // Each of the three registrations logs one line; a wake with an empty callable logs nothing
    // and does not throw.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>(3, "Kelmor handler registered")));
}

TEST_F(ExportsTest, UnloadReleasesAStillHeldEngineAndItsLinesAreDelivered) {
    Load();
    log.Install();
    // Releasing at unload destroys an engine that is still held, and its destructor lines still
    // reach the installed sink.
    ReleaseAtUnload();
    EXPECT_FALSE(Engine());
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"kelmor destructor", "kelmor resources released"}));
}

}  // namespace
