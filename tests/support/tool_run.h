// Runs a command-line tool as a user does and keeps its exit status and output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.h"

// The start of a shell command that runs `program`, a program of the build: 'PROGRAM', or
// 'EMULATOR' 'PROGRAM'.
inline std::string BuiltProgramCommand(const std::string& program) {
    return (kTestEmulator.empty() ? "" : "'" + kTestEmulator + "' ") + "'" + program + "'";
}

// The argument vector that runs `program`, a program of the build, with `args`: under the
// emulator, if there is one. Null-terminated; it points into the strings given.
inline std::vector<char*> BuiltProgramArgv(const std::string& program,
                                           const std::vector<std::string>& args = {}) {
    std::vector<char*> argv;
    if (!kTestEmulator.empty()) {
        argv.push_back(const_cast<char*>(kTestEmulator.c_str()));
    }
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

struct ToolRun {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Starts `program`, a program of the build, with `args` (under the emulator, if there is one),
// its stdout and stderr written to the files `out` and `err`. The child's pid, or -1.
inline pid_t StartTool(const std::string& program, const std::vector<std::string>& args,
                       const std::string& out, const std::string& err) {
    const pid_t child = fork();
    if (child == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        std::vector<char*> argv = BuiltProgramArgv(program, args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Runs `program`, a program of the build, with `args` (under the emulator, if there is one); its
// stdout and stderr pass through files in `scratch_dir`.
inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                       const std::string& scratch_dir) {
    const std::string out = scratch_dir + "/stdout.txt";
    const std::string err = scratch_dir + "/stderr.txt";
    const pid_t child = StartTool(program, args, out, err);
    int status = 0;
    ToolRun run;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    const auto read = [](const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    };
    run.out = read(out);
    run.err = read(err);
    return run;
}
