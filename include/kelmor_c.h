/* Kelmor for any host: a plain C interface over the Kelmor library.
 *
 * libkelmor_c.so / kelmor_c.dll sits beside libkelmor.so / kelmor.dll and is linked against it.
 * Its functions take and return only C types, so hosts built with any compiler (MSVC, mingw-w64,
 * GCC, Clang) and any language with a C foreign function interface (Python ctypes, C# P/Invoke,
 * ...) can use it. The header is C89.
 *
 * Loading kelmor_c loads the Kelmor library, which initialises itself from the folder
 * "sherpa-onnx" beside its own file (see kelmor-pack layout). Lines the library logs while it
 * loads go to the console or standard error: no handler can be set before that.
 *
 * The first call of any function here (kelmor_version excepted) makes kelmor_c the owner of the
 * library's log callback and log level: it keeps the library at the "info" level or below, so
 * that it sees the library's detection line ("Keyword detected: " and the keyword's name), and
 * itself applies the level the host asked for (kelmor_set_log_level) to the lines it forwards.
 * Do not mix these functions with the library's own SetKelmorLogCallback, SetKelmorLogLevel or
 * RegOnKelmor in one process.
 *
 * Threads:
 * - Call kelmor_start, kelmor_stop and kelmor_uninit from one host thread at a time.
 * - The wake handler runs on the library's worker thread, once per detection, before the worker
 *   processes more audio: it should return promptly.
 * - The log handler may run on any thread that logs (the host's threads, the worker thread);
 *   calls are serialised.
 * - A handler must not call kelmor_start, kelmor_stop, kelmor_uninit or a kelmor_set_* function:
 *   stopping waits for the worker thread that runs the wake handler, and setting a handler waits
 *   for a running call of the one it replaces.
 * - kelmor_set_wake_handler, kelmor_set_log_handler and kelmor_set_log_level may be called at
 *   any time from any host thread, also while listening. When kelmor_set_wake_handler or
 *   kelmor_set_log_handler returns, the handler it replaced is not running and will not be
 *   called again: its user data may be released then.
 *
 * Lifetimes: the keyword and line texts handed to a handler are valid only during the call.
 */
#ifndef KELMOR_C_H
#define KELMOR_C_H

#if defined(_WIN32)
#if defined(KELMOR_C_BUILDING_LIBRARY)
#define KELMOR_C_API __declspec(dllexport)
#else
#define KELMOR_C_API __declspec(dllimport)
#endif
#else
#define KELMOR_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels: a line below the level set with kelmor_set_log_level is dropped. */
#define KELMOR_LOG_DEBUG 0
#define KELMOR_LOG_INFO 1
#define KELMOR_LOG_WARN 2
#define KELMOR_LOG_ERROR 3

/* What kelmor_start answers. */
#define KELMOR_STARTED 0
/* The library did not initialise (no usable model beside it; its load-time lines say why). */
#define KELMOR_NOT_INITIALISED (-1)
/* The default capture device could not be opened (none, or busy). */
#define KELMOR_NO_DEVICE (-2)
/* Anything else (the worker thread could not be started, ...); the log says what. */
#define KELMOR_START_FAILED (-3)

/* Called once per detection with the keyword's name: the name after "@" in the keyword's line
 * of the configuration, or, when the line has none, the words its pieces spell as the engine
 * reports them (for example "HEY COMPUTER"). UTF-8, NUL-terminated, valid during the call. */
typedef void (*kelmor_wake_handler)(const char* keyword, void* user_data);

/* Called for each log line at or above the level: the line's level (KELMOR_LOG_*), the line as
 * the library wrote it ("[kelmor.dll] " and the message; UTF-8, no line end, valid during the
 * call), and the user data. */
typedef void (*kelmor_log_handler)(int level, const char* line, void* user_data);

/* Starts listening to the default microphone (a restart when already listening). Answers
 * KELMOR_STARTED, or one of the failures above with the reason logged; after a failure nothing
 * listens. */
KELMOR_C_API int kelmor_start(void);

/* Stops listening: returns once the worker thread has ended. Harmless when not listening. */
KELMOR_C_API void kelmor_stop(void);

/* Stops listening and releases the engine; kelmor_start then answers KELMOR_NOT_INITIALISED
 * until the process loads the library again. */
KELMOR_C_API void kelmor_uninit(void);

/* The minimum level of lines handed to the log handler (default KELMOR_LOG_DEBUG). Any value
 * is accepted: 4 or more lets no line through, a negative value lets every line through. */
KELMOR_C_API void kelmor_set_log_level(int level);

/* Replaces the log handler. Null (the default) writes lines at or above the level to standard
 * error, one a line. */
KELMOR_C_API void kelmor_set_log_handler(kelmor_log_handler handler, void* user_data);

/* Replaces the wake handler; null (the default) means detections call nothing. */
KELMOR_C_API void kelmor_set_wake_handler(kelmor_wake_handler handler, void* user_data);

/* The version of kelmor_c and of the library it was built with, "MAJOR.MINOR.PATCH". */
KELMOR_C_API const char* kelmor_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KELMOR_C_H */
