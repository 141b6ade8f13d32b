/* kelmor-c-listen: a host written in C89 against the plain C interface. It prints
 * "WAKE <count> <keyword>" on standard output for each keyword heard and the library's log lines
 * as "<LEVEL> <line>" on standard error, and listens until interrupted or for a given time.
 *
 * usage: kelmor-c-listen [--seconds N] [--log-level N]
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 199309L
#endif

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include "kelmor_c.h"

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static void sleep_50ms(void) {
#if defined(_WIN32)
    Sleep(50);
#else
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = 50000000L;
    nanosleep(&pause, NULL);
#endif
}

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

static int parse_long(const char* text, long* value) {
    char* end = NULL;
    *value = strtol(text, &end, 10);
    return end != text && *end == '\0';
}

int main(int argc, char** argv) {
    long seconds = -1;
    long log_level = KELMOR_LOG_INFO;
    long wakes = 0;
    long ticks;
    int status;
    int i;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc &&
            parse_long(argv[i + 1], &seconds) && seconds >= 0) {
            ++i;
        } else if (strcmp(argv[i], "--log-level") == 0 && i + 1 < argc &&
                   parse_long(argv[i + 1], &log_level)) {
            ++i;
        } else {
            fprintf(stderr, "usage: kelmor-c-listen [--seconds N] [--log-level N]\n");
            return 2;
        }
    }

    kelmor_set_log_handler(on_log, NULL);
    kelmor_set_log_level((int)log_level);
    kelmor_set_wake_handler(on_wake, &wakes);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    status = kelmor_start();
    if (status != KELMOR_STARTED) {
        fprintf(stderr, "kelmor-c-listen: cannot listen (%d)\n", status);
        kelmor_uninit();
        return 1;
    }
    for (ticks = 0; !stop_requested && (seconds < 0 || ticks < seconds * 20); ++ticks) {
        sleep_50ms();
    }
    kelmor_stop();
    kelmor_set_wake_handler(NULL, NULL);
    kelmor_uninit();
    return 0;
}
