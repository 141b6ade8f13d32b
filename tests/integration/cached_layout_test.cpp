// kelmor-pack's cached layouts: private copies of a library folder with their own keywords.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cached_layout.h"
#include "engine/model_files.h"
#include "pack.h"

namespace fs = std::filesystem;

namespace {

// Two keyword lines, each token pieces followed by an @ label; tests use them as two different
// keyword sets, with kJarvis as the default.
const char* const kJarvis = "\xE2\x96\x81HE Y \xE2\x96\x81JA R VI S @HEY_JARVIS\n";
const char* const kComputer =
    "\xE2\x96\x81HE Y \xE2\x96\x81"
    "COMP U TER @HEY_COMPUTER\n";

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Sorted because directory_iterator order is unspecified, so the results can be compared with
// fixed lists.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CachedLayoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tests need the real keyword model; without its tokens file they are skipped rather than
        // failed.
        if (!fs::exists(fs::path(KELMOR_MODEL_DIR) / "tokens.txt")) {
            GTEST_SKIP() << "keyword model not found at " KELMOR_MODEL_DIR;
        }
        // One folder per test, named after it, so tests share nothing; remove_all clears what an
        // earlier interrupted run left.
        work_ = fs::path(KELMOR_TEST_WORK_DIR) /
                ("cached-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(work_);
        fs::create_directories(work_ / "lib");
        // A library folder as a package ships it: libraries, a link to one, and a program that
        // is not copied.
        WriteFile(work_ / "lib" / "libkelmor.so.0.1", "library");
        // A relative link; the copy is expected to hold a regular file under this name.
        fs::create_symlink("libkelmor.so.0.1", work_ / "lib" / "libkelmor.so");
        WriteFile(work_ / "lib" / "kelmor_c.dll", "windows library");
        WriteFile(work_ / "lib" / "kelmor-pack", "program");
    }
    void TearDown() override { fs::remove_all(work_); }

    // Tag "1.2.3" shows up as the folder-name prefix; tests change tag, keywords or audio settings
    // to get a different key.
    CachedLayoutRequest Request(const std::string& keywords = kJarvis) const {
        CachedLayoutRequest request;
        request.library_dir = (work_ / "lib").string();
        request.cache_dir = (work_ / "cache").string();
        request.tag = "1.2.3";
        request.layout.model_dir = KELMOR_MODEL_DIR;
        request.layout.keywords_text = keywords;
        return request;
    }

    CachedLayoutResult Lay(const CachedLayoutRequest& request) const {
        CachedLayoutResult result;
        std::string reason;
        // EXPECT rather than ASSERT, so a refusal is recorded and an empty result comes back to
        // the test.
        EXPECT_TRUE(CachedLayout(request, &result, &reason)) << reason;
        return result;
    }

    fs::path work_;
};

TEST_F(CachedLayoutTest, MakesACompleteCopyOnceAndReusesItForTheSameKeywords) {
    // The expected names leave out the program file, so only libraries and the model folder are
    // copied, plus the .complete mark.
    const CachedLayoutResult made = Lay(Request());
    EXPECT_FALSE(made.reused);
    const fs::path folder(made.folder);
    EXPECT_EQ(folder.parent_path(), work_ / "cache");
    EXPECT_EQ(folder.filename().string().rfind("1.2.3-", 0), 0u) << folder;
    EXPECT_EQ(Names(folder), (std::vector<std::string>{".complete", "kelmor_c.dll", "libkelmor.so",
                                                       "libkelmor.so.0.1", "sherpa-onnx"}));
    EXPECT_FALSE(fs::is_symlink(folder / "libkelmor.so"));
    ContainerSummary summary;
    std::string reason;
    // Reads the packed configuration back; the single keyword line gives a count of 1.
    ASSERT_TRUE(CheckContainer((folder / model_files::kFolder / model_files::kConfig).string(),
                               &summary, &reason))
        << reason;
    EXPECT_EQ(summary.keywords, 1u);

    // The same request finds the complete folder and reuses it, so the cache still holds one
    // entry.
    const CachedLayoutResult again = Lay(Request());
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.folder, made.folder);
    EXPECT_EQ(Names(work_ / "cache").size(), 1u);
}

// Each thing the copy depends on gives a folder of its own; the first stays (same tag, in use).
TEST_F(CachedLayoutTest, OtherKeywordsFrontEndOrLibraryGetAFolderOfTheirOwn) {
    const std::string first = Lay(Request()).folder;
    CachedLayoutRequest front_end = Request();
    // Even default-constructed settings count as a change from none, so this gets its own folder.
    front_end.layout.audio_settings = AudioSettings{};
    const std::string other_keywords = Lay(Request(kComputer)).folder;
    const std::string with_front_end = Lay(front_end).folder;
    // Only the library's bytes change, not its name, yet the folder differs.
    WriteFile(work_ / "lib" / "libkelmor.so.0.1", "a rebuilt library");
    const std::string rebuilt = Lay(Request()).folder;
    for (const std::string& folder : {other_keywords, with_front_end, rebuilt}) {
        EXPECT_NE(folder, first);
        EXPECT_TRUE(fs::exists(fs::path(folder) / ".complete")) << folder;
    }
    EXPECT_NE(other_keywords, with_front_end);
    EXPECT_TRUE(fs::exists(fs::path(first) / ".complete"));
    EXPECT_TRUE(
        fs::exists(fs::path(with_front_end) / model_files::kFolder / model_files::kAudioSettings));
}

// Another version's folders go once unused for an hour (one just used may be about to load),
// this version's after keep_days; unfinished ones after an hour; what is not ours stays.
TEST_F(CachedLayoutTest, StaleFoldersGoAndOthersStay) {
    const fs::path cache = work_ / "cache";
    // Timestamps are set relative to now so folders look old without waiting.
    const auto now = fs::file_time_type::clock::now();
    const fs::path old_version = Lay(Request()).folder;
    // Tag 1.2.3 unused for two hours is past the one-hour limit; its kComputer sibling, just made,
    // stays.
    fs::last_write_time(old_version / ".complete", now - std::chrono::hours(2));
    const fs::path old_version_in_use = Lay(Request(kComputer)).folder;
    CachedLayoutRequest newer = Request();
    newer.tag = "1.2.4";
    newer.layout.audio_settings = AudioSettings{};
    const fs::path unused = Lay(newer).folder;
    // Thirty-one days is old enough to pass keep_days for this version, so the folder goes.
    fs::last_write_time(unused / ".complete", now - std::chrono::hours(24 * 31));
    // Abandoned .making- folders two hours old go and fresh ones stay, .trash- leftovers go, and a
    // name without our prefixes is never touched.
    fs::create_directories(cache / ".making-abandoned");
    fs::last_write_time(cache / ".making-abandoned", now - std::chrono::hours(2));
    fs::create_directories(cache / ".making-in-progress");
    fs::create_directories(cache / ".trash-left");
    fs::create_directories(cache / "not-ours");

    // Dropping the settings gives a new key under tag 1.2.4; laying it out sweeps the cache.
    newer.layout.audio_settings.reset();
    const fs::path kept = Lay(newer).folder;
    std::vector<std::string> expected = {".making-in-progress", kept.filename().string(),
                                         old_version_in_use.filename().string(), "not-ours"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(cache), expected);
}

TEST_F(CachedLayoutTest, RefusedKeywordsLeaveNothingBehind) {
    CachedLayoutResult result;
    std::string reason;
    // An unknown token piece is refused, the reason names it, and no cache entry or partial folder
    // remains.
    EXPECT_FALSE(CachedLayout(Request("\xE2\x96\x81NOT_A_PIECE @X\n"), &result, &reason));
    EXPECT_NE(reason.find("NOT_A_PIECE"), std::string::npos) << reason;
    EXPECT_TRUE(Names(work_ / "cache").empty());

    CachedLayoutRequest no_libraries = Request();
    // The empty cache folder used as the library folder leads to a refusal naming the missing
    // libraries.
    no_libraries.library_dir = (work_ / "cache").string();
    EXPECT_FALSE(CachedLayout(no_libraries, &result, &reason));
    EXPECT_NE(reason.find("no library"), std::string::npos) << reason;
}

// A folder under the final name without its completion mark (made by hand, or damaged) is not
// used: it is replaced by a complete one.
TEST_F(CachedLayoutTest, AnIncompleteFolderUnderTheNameIsReplaced) {
    const fs::path folder = Lay(Request()).folder;
    // The mark and the model folder are removed, so the next call must rebuild rather than reuse.
    fs::remove(folder / ".complete");
    fs::remove_all(folder / model_files::kFolder);
    const CachedLayoutResult again = Lay(Request());
    EXPECT_FALSE(again.reused);
    EXPECT_EQ(fs::path(again.folder), folder);
    EXPECT_TRUE(fs::exists(folder / model_files::kFolder / model_files::kConfig));
}

// Processes asking for the same keywords at once all get the one complete folder. (Processes, as
// in use: each packs its container through its own loaded AES provider.)
TEST_F(CachedLayoutTest, ConcurrentRequestsForTheSameKeywordsShareOneFolder) {
    constexpr int kRequests = 4;
    const CachedLayoutRequest request = Request();
    std::vector<pid_t> children;
    for (int i = 0; i < kRequests; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CachedLayoutResult result;
            std::string reason;
            const bool made = CachedLayout(request, &result, &reason);
            // Each child passes its folder or reason back through a file; _exit skips the
            // fixture's TearDown, which would delete work_ under the other children.
            WriteFile(work_ / ("result-" + std::to_string(i)), made ? result.folder : reason);
            _exit(made ? 0 : 1);
        }
        children.push_back(child);
    }
    std::vector<std::string> folders;
    for (int i = 0; i < kRequests; ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
        std::ifstream file(work_ / ("result-" + std::to_string(i)));
        folders.emplace_back(std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << folders.back();
        EXPECT_EQ(folders.back(), folders.front());
    }
    // Exactly one entry remains, so no losing attempt left a .making- folder behind.
    EXPECT_EQ(Names(work_ / "cache"),
              (std::vector<std::string>{fs::path(folders.front()).filename().string()}));
    EXPECT_TRUE(
        fs::exists(fs::path(folders.front()) / model_files::kFolder / model_files::kConfig));
}

}  // namespace
