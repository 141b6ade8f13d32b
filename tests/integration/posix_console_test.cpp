// The Linux console layer and the log sink on top of it, with standard output pointed at a
// pseudo-terminal, a pipe, or nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <string>

#include "log/logger.h"
#include "platform/console.h"

namespace {

// Puts `fd` (or nothing, for -1) in place of descriptor `target` while it lives.
class Redirect {
  public:
    // Saves a duplicate of `target` first so the destructor can put it back; flushing both the C++
    // and the C buffers before the swap keeps output already written from landing on the new
    // descriptor.
    Redirect(int target, int fd) : target_(target), saved_(dup(target)) {
        std::cout.flush();
        std::fflush(nullptr);
        if (fd >= 0) {
            dup2(fd, target_);
        } else {
            // With -1 the descriptor is closed outright, so the code under test sees a missing
            // stream rather than an open one.
            close(target_);
        }
    }
    // Flushes what was written while redirected into the redirected descriptor and clears any
    // error state std::cout picked up from writing to a closed descriptor, since later output
    // through it would otherwise be dropped. It then restores and releases the saved copy.
    ~Redirect() {
        std::cout.flush();
        std::cout.clear();
        std::fflush(nullptr);
        dup2(saved_, target_);
        close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

  private:
    int target_;
    int saved_;
};

// Everything readable from `fd` now, without waiting.
std::string Drain(int fd) {
    // Non-blocking mode turns an empty descriptor into a failed read instead of a wait; the loop
    // stops on that or on end of file, and the original flags are put back afterwards.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    fcntl(fd, F_SETFL, flags);
    return text;
}

// A pseudo-terminal in raw mode, so that what is written arrives unchanged.
struct Terminal {
    // Raw attributes handed to openpty switch off output processing, so a newline written to the
    // slave is read from the master as a bare newline and the expected strings need no carriage
    // returns.
    Terminal() {
        termios raw{};
        cfmakeraw(&raw);
        // On failure both descriptors stay -1 and the destructor closes nothing; each test asserts
        // ok before use.
        ok = openpty(&master, &slave, nullptr, &raw, nullptr) == 0;
    }
    ~Terminal() {
        if (ok) {
            close(master);
            close(slave);
        }
    }
    int master = -1;
    int slave = -1;
    bool ok = false;
};

// fds[0] is the read end and fds[1] the write end. The write end stays open here while a Redirect
// holds a copy, so Drain on fds[0] ends on an empty read rather than end of file.
struct Pipe {
    Pipe() { ok = pipe(fds) == 0; }
    ~Pipe() {
        if (ok) {
            close(fds[0]);
            close(fds[1]);
        }
    }
    int fds[2] = {-1, -1};
    bool ok = false;
};

class PosixConsoleTest : public ::testing::Test {
  protected:
    // Clears any log callback so Log falls through to the console path under test, and sets level
    // 0 so the Debug line in the coloured-lines test is written too.
    void SetUp() override {
        Logger::instance().set_callback(nullptr, nullptr);
        Logger::instance().level = 0;
    }
};

// Each kind is sampled inside its own scope and compared only after standard output is restored,
// so any failure message gtest prints reaches the real output.
TEST_F(PosixConsoleTest, StandardOutputIsAConsoleOnlyWhenItIsATerminal) {
    Terminal terminal;
    Pipe pipe;
    ASSERT_TRUE(terminal.ok && pipe.ok);
    platform::StdOutput on_terminal, on_pipe, closed;
    {
        const Redirect out(STDOUT_FILENO, terminal.slave);
        on_terminal = platform::StandardOutputKind();
    }
    {
        const Redirect out(STDOUT_FILENO, pipe.fds[1]);
        on_pipe = platform::StandardOutputKind();
    }
    {
        const Redirect out(STDOUT_FILENO, -1);
        closed = platform::StandardOutputKind();
    }
    EXPECT_EQ(on_terminal, platform::StdOutput::Console);
    EXPECT_EQ(on_pipe, platform::StdOutput::NotConsole);
    EXPECT_EQ(closed, platform::StdOutput::Missing);
}

// Attributes 8, 10, 14 and 12 yield the four colour sequences in that order, 7 and an unlisted
// value such as 99 both yield the reset, and WriteConsoleLine itself adds only the newline.
TEST_F(PosixConsoleTest, EachConsoleAttributeHasItsColourAndTheDefaultResets) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    {
        const Redirect out(STDOUT_FILENO, pipe.fds[1]);
        for (const std::uint16_t attribute : {8, 10, 14, 12, 7, 99}) {
            platform::SetConsoleAttribute(attribute);
        }
        platform::WriteConsoleLine("line");
    }
    EXPECT_EQ(Drain(pipe.fds[0]), "\033[90m\033[92m\033[93m\033[91m\033[0m\033[0mline\n");
}

// On a terminal each line is coloured by its level, stamped, and followed by the reset.
TEST_F(PosixConsoleTest, LinesOnATerminalAreColouredStampedAndReset) {
    Terminal terminal;
    ASSERT_TRUE(terminal.ok);
    {
        const Redirect out(STDOUT_FILENO, terminal.slave);
        Log(LogLevel::Debug, "quiet");
        Log(LogLevel::Info, "fine");
        Log(LogLevel::Warn, "careful");
        Log(LogLevel::Error, "broken \xC3\xA9");
    }
    // Matches the opening bracket and an HH:MM:SS.mmm time; each following piece closes the
    // bracket, so the level tag sits right after it. Brackets and dots are escaped because the
    // pattern is a regex.
    const std::string stamp = R"(\[\d\d:\d\d:\d\d\.\d\d\d)";
    const std::regex expected(
        "\033\\[90m" + stamp + R"(\]\[DEBUG\] \[kelmor\.dll\] quiet)" + "\n\033\\[0m" +
        "\033\\[92m" + stamp + R"(\]\[INFO\] \[kelmor\.dll\] fine)" + "\n\033\\[0m" + "\033\\[93m" +
        stamp + R"(\]\[WARN\] \[kelmor\.dll\] careful)" + "\n\033\\[0m" + "\033\\[91m" + stamp +
        R"(\]\[ERROR\] \[kelmor\.dll\] broken \xC3\xA9)" + "\n\033\\[0m");
    // Read after the redirect ends. regex_match must cover the whole output, so any stray byte
    // fails the test.
    const std::string text = Drain(terminal.master);
    EXPECT_TRUE(std::regex_match(text, expected)) << ::testing::PrintToString(text);
}

// Not a terminal, or no standard output at all: plain lines on standard error.
TEST_F(PosixConsoleTest, WithoutATerminalLinesGoPlainToStandardError) {
    // The same expectations must hold whether standard output is a pipe or closed outright.
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "standard output closed" : "standard output a pipe");
        Pipe out_pipe;
        Pipe err_pipe;
        ASSERT_TRUE(out_pipe.ok && err_pipe.ok);
        {
            const Redirect err(STDERR_FILENO, err_pipe.fds[1]);
            // Standard error is redirected first so it is restored last. In the closed case
            // out_pipe is never attached, so it stays empty by construction.
            const Redirect out(STDOUT_FILENO, closed ? -1 : out_pipe.fds[1]);
            Log(LogLevel::Error, "plain");
        }
        // No colour, timestamp or level tag here: only the library tag and the message.
        EXPECT_EQ(Drain(err_pipe.fds[0]), "[kelmor.dll] plain\n");
        EXPECT_EQ(Drain(out_pipe.fds[0]), "");
    }
}

}  // namespace
