/* kelmor-c-listen: a host written in C89 against the plain C interface. It prints
 * "WAKE <count> <keyword>" on standard output for each keyword heard and the library's log lines
 * as "<LEVEL> <line>" on standard error, and listens until interrupted or for a given time.
 *
 * usage: kelmor-c-listen [--seconds N] [--log-level N]
 *
 * Exit status: 0 after listening until stopped, 1 when listening could not start (after a line
 * "kelmor-c-listen: cannot listen: <why>"), 2 for a bad argument. Without libkelmor_c beside it
 * the system's loader refuses to start it (127 on Linux).
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 199309L
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <signal.h>
#include <time.h>
#endif

#include "kelmor_c.h"

/* Waiting for Ctrl-C, SIGTERM or the end of --seconds. The main thread sleeps in one wait until
 * then: nothing wakes it while it listens. */
#if defined(_WIN32)
static HANDLE stop_event;

static BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        SetEvent(stop_event);
        return TRUE;
    }
    return FALSE;
}

static void prepare_to_wait_for_stop(void) {
    stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

/* seconds < 0: until Ctrl-C. */
static void wait_for_stop(long seconds) {
    ULONGLONG deadline = GetTickCount64() + (ULONGLONG)(seconds > 0 ? seconds : 0) * 1000;
    for (;;) {
        DWORD wait_ms = INFINITE;
        if (seconds >= 0) {
            ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                return;
            }
            wait_ms = deadline - now > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)(deadline - now);
        }
        if (WaitForSingleObject(stop_event, wait_ms) != WAIT_TIMEOUT) {
            return;
        }
    }
}
#else
static void stop_signals(sigset_t* signals) {
    sigemptyset(signals);
    sigaddset(signals, SIGINT);
    sigaddset(signals, SIGTERM);
}

/* Blocks SIGINT and SIGTERM before the library starts any thread: its threads inherit the mask,
 * so the signals stay pending until the main thread takes them in wait_for_stop. */
static void prepare_to_wait_for_stop(void) {
    sigset_t signals;
    stop_signals(&signals);
    sigprocmask(SIG_BLOCK, &signals, NULL);
}

/* seconds < 0: until a signal. */
static void wait_for_stop(long seconds) {
    sigset_t signals;
    struct timespec now, deadline, left;
    stop_signals(&signals);
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
        if (seconds < 0) {
            if (sigwaitinfo(&signals, NULL) >= 0) {
                return;
            }
            continue; /* EINTR: another signal */
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = deadline.tv_sec - now.tv_sec;
        left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            left.tv_sec -= 1;
        }
        if (left.tv_sec < 0) {
            return;
        }
        if (sigtimedwait(&signals, NULL, &left) >= 0 || errno == EAGAIN) {
            return;
        }
    }
}
#endif

/* Runs on the library's worker thread, once per detection. */
static void on_wake(const char* keyword, void* user_data) {
    long* count = (long*)user_data;
    *count += 1;
    printf("WAKE %ld %s\n", *count, keyword);
    fflush(stdout);
}

static void on_log(int level, const char* line, void* user_data) {
    static const char* const names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    (void)user_data;
    fprintf(stderr, "%s %s\n", level >= 0 && level <= 3 ? names[level] : "LOG", line);
    fflush(stderr);
}

static const char usage[] =
    "usage: kelmor-c-listen [--seconds N] [--log-level N]\n"
    "\n"
    "Listens to the default microphone and prints 'WAKE <count> <keyword>' for each keyword\n"
    "heard, until interrupted or for N seconds.\n"
    "\n"
    "Exit status: 0 after listening until stopped; 1 when listening could not start (the\n"
    "library has no usable keyword model, or no capture device can be opened), after a line\n"
    "'kelmor-c-listen: cannot listen: <why>'; 2 for a bad argument.\n";

/* Why kelmor_start did not start listening. */
static const char* cannot_listen(int status) {
    switch (status) {
        case KELMOR_NOT_INITIALISED:
            return "the Kelmor library did not initialise: no usable keyword model in the "
                   "sherpa-onnx folder beside it (the library's lines above say why); lay one "
                   "out with kelmor-pack layout";
        case KELMOR_NO_DEVICE:
            return "no capture device: the default microphone could not be opened (none, or "
                   "busy)";
        default:
            return "listening did not start (the library's lines above say why)";
    }
}

static int parse_long(const char* text, long* value) {
    char* end = NULL;
    *value = strtol(text, &end, 10);
    return end != text && *end == '\0';
}

int main(int argc, char** argv) {
    long seconds = -1;
    long log_level = KELMOR_LOG_INFO;
    long wakes = 0;
    int status;
    int i;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc &&
            parse_long(argv[i + 1], &seconds) && seconds >= 0) {
            ++i;
        } else if (strcmp(argv[i], "--log-level") == 0 && i + 1 < argc &&
                   parse_long(argv[i + 1], &log_level)) {
            ++i;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        } else {
            fprintf(stderr, "kelmor-c-listen: bad argument: %s\n\n%s", argv[i], usage);
            return 2;
        }
    }

    kelmor_set_log_handler(on_log, NULL);
    kelmor_set_log_level((int)log_level);
    kelmor_set_wake_handler(on_wake, &wakes);
    prepare_to_wait_for_stop();

    status = kelmor_start();
    if (status != KELMOR_STARTED) {
        fprintf(stderr, "kelmor-c-listen: cannot listen: %s\n", cannot_listen(status));
        kelmor_uninit();
        return 1;
    }
    wait_for_stop(seconds);
    kelmor_stop();
    kelmor_set_wake_handler(NULL, NULL);
    kelmor_uninit();
    return 0;
}
