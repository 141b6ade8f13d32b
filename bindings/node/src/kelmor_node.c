/* kelmor.node: the Node-API addon of the Node.js package, in plain C.
 *
 * It does not link the Kelmor C library: it loads libkelmor_c.so / kelmor_c.dll from the folder
 * the JavaScript layer names, once per process, and looks up the functions it calls. One build
 * serves every Node.js (and Electron) that offers Node-API version 8.
 *
 * The library calls its wake and log handlers on its own threads. They copy what they are handed
 * and queue it, without waiting, on the listener's thread-safe function, which hands the calls,
 * in the order they were made, to the JavaScript callbacks on the thread of the listener's
 * environment: the worker thread never waits for JavaScript, which may itself be inside stop(),
 * joining that worker.
 *
 * A listener's handlers are registered with the library from start() to stop(). Whatever takes
 * them down (stop(), close(), the environment's teardown, the finalisation of the thread-safe
 * function) clears them with the library first: once kelmor_set_*_handler returns, they are not
 * running and will not run again, so the thread-safe function they call may go away after that.
 *
 * Exports (all called on the thread of the environment):
 *   load(file)               -> { version, path }; throws code ERR_KELMOR_LOAD
 *   create(onWake, onLog)    -> listener handle; onWake(keyword, date), onLog(level, line)
 *   start(handle)            -> { status, lines }: kelmor_start's answer, and the lines logged
 *                               on this thread meanwhile ([level, line]); throws ERR_KELMOR_BUSY
 *   stop(handle), close(handle), setLogLevel(level)
 */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE /* dladdr */
#endif

#define NAPI_VERSION 8
#include <node_api.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#endif

#include "kelmor_c.h"

#if defined(_MSC_VER)
#define KELMOR_THREAD_LOCAL __declspec(thread)
#else
#define KELMOR_THREAD_LOCAL _Thread_local
#endif

/* Log lines waiting for JavaScript; more are dropped (and counted) rather than waited for.
 * Wakes are always queued. */
#define LOG_QUEUE_LINES 1000

typedef int (*start_fn)(void);
typedef void (*stop_fn)(void);
typedef void (*set_level_fn)(int);
typedef void (*set_log_handler_fn)(kelmor_log_handler, void*);
typedef void (*set_wake_handler_fn)(kelmor_wake_handler, void*);
typedef const char* (*version_fn)(void);

#if defined(_WIN32)
typedef SRWLOCK mutex;
#define MUTEX_INIT SRWLOCK_INIT
#else
typedef pthread_mutex_t mutex;
#define MUTEX_INIT PTHREAD_MUTEX_INITIALIZER
#endif

/* A call queued for JavaScript: a wake (keyword, time) or a log line (level, line). */
typedef struct call {
    struct call* next;
    int is_wake;
    int level;
    unsigned session;
    double time_ms;
    char text[1];
} call;

typedef struct listener {
    napi_env env;
    napi_threadsafe_function fn;
    napi_ref on_wake;
    napi_ref on_log;
    /* Owners of this memory: the thread-safe function and the JavaScript handle. */
    int refs;
    /* The environment's thread only. */
    int listening;
    int closed;
    /* Bumped before each kelmor_start, read by the wake handler on the worker thread that start
     * creates: a wake queued before a stop is not delivered after a later start. */
    unsigned session;
    /* Log lines queued and not yet handed to JavaScript; under queue_lock. */
    unsigned lines_queued;
    /* Lines dropped since the last one queued; the log handler only (its calls are serialised). */
    unsigned lines_dropped;
    /* The lines logged on the starting thread while kelmor_start runs, handed back by start(). */
    call* start_lines;
    call** start_tail;
} listener;

/* The library, loaded once per process, and the listener whose handlers it calls; under
 * library_lock. */
static struct {
#if defined(_WIN32)
    HMODULE handle;
#else
    void* handle;
#endif
    start_fn start;
    stop_fn stop;
    set_level_fn set_log_level;
    set_log_handler_fn set_log_handler;
    set_wake_handler_fn set_wake_handler;
    version_fn version;
    listener* owner;
} g;

/* Held by start() and stop() while the library starts or stops its worker: never taken by the
 * handlers. */
static mutex library_lock = MUTEX_INIT;
/* Held briefly around the count of queued log lines, on any thread. */
static mutex queue_lock = MUTEX_INIT;

/* The listener whose kelmor_start runs on this thread. */
static KELMOR_THREAD_LOCAL listener* starting;

static void lock(mutex* m) {
#if defined(_WIN32)
    AcquireSRWLockExclusive(m);
#else
    pthread_mutex_lock(m);
#endif
}

static void unlock(mutex* m) {
#if defined(_WIN32)
    ReleaseSRWLockExclusive(m);
#else
    pthread_mutex_unlock(m);
#endif
}

static void lock_library(void) {
    lock(&library_lock);
}

static void unlock_library(void) {
    unlock(&library_lock);
}

/* Wall-clock milliseconds since 1970, as a JavaScript Date holds them. */
static double now_ms(void) {
#if defined(_WIN32)
    FILETIME now;
    ULARGE_INTEGER ticks;
    GetSystemTimePreciseAsFileTime(&now);
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return (double)(ticks.QuadPart - 116444736000000000ULL) / 10000.0;
#else
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
#endif
}

/* ---- The handlers, on the library's threads ---------------------------------------------- */

static call* new_call(int is_wake, int level, const char* text) {
    const size_t size = strlen(text) + 1;
    call* item = (call*)malloc(sizeof(call) + size);
    if (item != NULL) {
        item->next = NULL;
        item->is_wake = is_wake;
        item->level = level;
        item->session = 0;
        item->time_ms = 0;
        memcpy(item->text, text, size);
    }
    return item;
}

static void on_wake(const char* keyword, void* user_data) {
    listener* l = (listener*)user_data;
    call* item = new_call(1, 0, keyword != NULL ? keyword : "");
    if (item == NULL) {
        return;
    }
    item->session = l->session;
    item->time_ms = now_ms();
    if (napi_call_threadsafe_function(l->fn, item, napi_tsfn_nonblocking) != napi_ok) {
        free(item);
    }
}

/* Queues a log line unless LOG_QUEUE_LINES are waiting already; answers whether it did. */
static int queue_line(listener* l, int level, const char* line) {
    call* item;
    int room;
    lock(&queue_lock);
    room = l->lines_queued < LOG_QUEUE_LINES;
    if (room) {
        l->lines_queued += 1;
    }
    unlock(&queue_lock);
    if (!room) {
        return 0;
    }
    item = new_call(0, level, line);
    if (item != NULL &&
        napi_call_threadsafe_function(l->fn, item, napi_tsfn_nonblocking) == napi_ok) {
        return 1;
    }
    free(item);
    lock(&queue_lock);
    l->lines_queued -= 1;
    unlock(&queue_lock);
    return 0;
}

static void on_log(int level, const char* line, void* user_data) {
    listener* l = (listener*)user_data;
    if (line == NULL) {
        line = "";
    }
    if (starting == l) {
        /* On the thread inside start(): handed to JavaScript when kelmor_start returns. */
        call* item = new_call(0, level, line);
        if (item != NULL) {
            *l->start_tail = item;
            l->start_tail = &item->next;
        }
        return;
    }
    if (l->lines_dropped > 0) {
        char notice[128];
        snprintf(notice, sizeof notice,
                 "[kelmor.node] %u log lines dropped: JavaScript did not take them in time",
                 l->lines_dropped);
        if (!queue_line(l, KELMOR_LOG_WARN, notice)) {
            l->lines_dropped += 1;
            return;
        }
        l->lines_dropped = 0;
    }
    if (!queue_line(l, level, line)) {
        l->lines_dropped += 1;
    }
}

/* ---- On the environment's thread --------------------------------------------------------- */

static void release_listener(listener* l) {
    l->refs -= 1;
    if (l->refs == 0) {
        free(l);
    }
}

/* Takes the listener's handlers down: stops listening when it listens, and clears them. */
static void detach(listener* l) {
    lock_library();
    if (g.owner == l) {
        if (l->listening) {
            g.stop();
        }
        g.set_wake_handler(NULL, NULL);
        g.set_log_handler(NULL, NULL);
        g.owner = NULL;
    }
    unlock_library();
    if (l->listening && !l->closed) {
        napi_unref_threadsafe_function(l->env, l->fn);
    }
    l->listening = 0;
}

/* The thread-safe function is going away (closed, or its environment is): nothing may call it. */
static void on_function_finalized(napi_env env, void* data, void* hint) {
    listener* l = (listener*)data;
    (void)hint;
    l->closed = 1;
    detach(l);
    napi_delete_reference(env, l->on_wake);
    napi_delete_reference(env, l->on_log);
    release_listener(l);
}

static void on_handle_finalized(napi_env env, void* data, void* hint) {
    (void)env;
    (void)hint;
    release_listener((listener*)data);
}

/* Hands a queued call to its JavaScript callback; env is null when the function is torn down
 * with the call queued, the listener then possibly gone. */
static void call_js(napi_env env, napi_value unused, void* context, void* data) {
    call* item = (call*)data;
    listener* l = (listener*)context;
    napi_value callback;
    napi_value receiver;
    napi_value args[2];
    int deliver;
    (void)unused;
    if (env == NULL) {
        free(item);
        return;
    }
    if (item->is_wake) {
        /* No wake after stop() or close(), nor one of an earlier start. */
        deliver = !l->closed && l->listening && item->session == l->session;
    } else {
        lock(&queue_lock);
        l->lines_queued -= 1;
        unlock(&queue_lock);
        deliver = !l->closed;
    }
    /* The callbacks throw nothing: the JavaScript layer throws what the event's listeners throw
     * again outside this call (Node-API would only warn). */
    if (deliver &&
        napi_get_reference_value(env, item->is_wake ? l->on_wake : l->on_log, &callback) ==
            napi_ok &&
        callback != NULL && napi_get_undefined(env, &receiver) == napi_ok &&
        (item->is_wake ? napi_create_string_utf8(env, item->text, NAPI_AUTO_LENGTH, &args[0])
                       : napi_create_int32(env, item->level, &args[0])) == napi_ok &&
        (item->is_wake
             ? napi_create_date(env, item->time_ms, &args[1])
             : napi_create_string_utf8(env, item->text, NAPI_AUTO_LENGTH, &args[1])) == napi_ok) {
        napi_call_function(env, receiver, callback, 2, args, NULL);
    }
    free(item);
}

/* The environment ends (a worker thread is terminated, the process ends): its listener stops.
 * `data` is a block of its own per initialisation, as each hook's argument must be unique. */
static void on_environment_cleanup(void* data) {
    napi_env env = *(napi_env*)data;
    listener* owner;
    free(data);
    lock_library();
    owner = g.owner != NULL && g.owner->env == env ? g.owner : NULL;
    unlock_library();
    if (owner != NULL) {
        detach(owner);
    }
}

/* ---- The exports ------------------------------------------------------------------------- */

static napi_value throw_error(napi_env env, const char* code, const char* message) {
    napi_throw_error(env, code, message);
    return NULL;
}

static napi_value make_text(napi_env env, const char* text) {
    napi_value value = NULL;
    napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
    return value;
}

/* The listener handle passed as the first argument, or null with a TypeError thrown. */
static listener* handle_argument(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    napi_valuetype type = napi_undefined;
    void* data = NULL;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 1 ||
        napi_typeof(env, argv[0], &type) != napi_ok || type != napi_external ||
        napi_get_value_external(env, argv[0], &data) != napi_ok) {
        napi_throw_type_error(env, NULL, "a listener handle was expected");
        return NULL;
    }
    return (listener*)data;
}

#if defined(_WIN32)
/* The system's words for the last error, with the file named where they say "%1". */
static void last_error_text(const char* file, char* text, size_t size) {
    char message[512];
    const char* insert;
    size_t length;
    const DWORD error = GetLastError();
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0,
                       message, (DWORD)sizeof message, NULL) == 0) {
        snprintf(message, sizeof message, "error %lu", (unsigned long)error);
    }
    length = strlen(message);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r' ||
                          message[length - 1] == ' ')) {
        message[--length] = '\0';
    }
    insert = strstr(message, "%1");
    if (insert != NULL) {
        snprintf(text, size, "%.*s%s%s", (int)(insert - message), message, file, insert + 2);
    } else {
        snprintf(text, size, "%s", message);
    }
}
#endif

/* Opens the library at `file` (a path, or a bare name for the system's search); on failure,
 * writes why into `error` and answers 0. Under the library lock. */
static int open_library(const char* file, char* error, size_t error_size) {
#if defined(_WIN32)
    wchar_t* wide;
    const int length = MultiByteToWideChar(CP_UTF8, 0, file, -1, NULL, 0);
    if (length <= 0 || (wide = (wchar_t*)malloc(sizeof(wchar_t) * (size_t)length)) == NULL) {
        snprintf(error, error_size, "the file name is not valid UTF-8");
        return 0;
    }
    MultiByteToWideChar(CP_UTF8, 0, file, -1, wide, length);
    /* With a path, the DLLs it needs are looked for beside it first. */
    g.handle = LoadLibraryExW(wide, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    free(wide);
    if (g.handle == NULL) {
        last_error_text(file, error, error_size);
        return 0;
    }
#define KELMOR_SYMBOL(name) ((void*)GetProcAddress(g.handle, name))
#else
    g.handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (g.handle == NULL) {
        const char* reason = dlerror();
        snprintf(error, error_size, "%s", reason != NULL ? reason : "dlopen failed");
        return 0;
    }
#define KELMOR_SYMBOL(name) dlsym(g.handle, name)
#endif
    {
        static const char* const names[] = {"kelmor_start",
                                            "kelmor_stop",
                                            "kelmor_set_log_level",
                                            "kelmor_set_log_handler",
                                            "kelmor_set_wake_handler",
                                            "kelmor_version"};
        void* found[6];
        size_t i;
        for (i = 0; i < 6; ++i) {
            found[i] = KELMOR_SYMBOL(names[i]);
            if (found[i] == NULL) {
                snprintf(error, error_size, "%s has no function %s", file, names[i]);
#if defined(_WIN32)
                FreeLibrary(g.handle);
#else
                dlclose(g.handle);
#endif
                g.handle = NULL;
                return 0;
            }
        }
        /* Object to function pointers: what dlsym and GetProcAddress hand out. */
        memcpy(&g.start, &found[0], sizeof g.start);
        memcpy(&g.stop, &found[1], sizeof g.stop);
        memcpy(&g.set_log_level, &found[2], sizeof g.set_log_level);
        memcpy(&g.set_log_handler, &found[3], sizeof g.set_log_handler);
        memcpy(&g.set_wake_handler, &found[4], sizeof g.set_wake_handler);
        memcpy(&g.version, &found[5], sizeof g.version);
    }
#undef KELMOR_SYMBOL
    return 1;
}

/* The file the library was loaded from, UTF-8. */
static void loaded_path(char* path, size_t size) {
#if defined(_WIN32)
    wchar_t wide[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(g.handle, wide, MAX_PATH * 4);
    path[0] = '\0';
    if (length > 0 && length < MAX_PATH * 4) {
        wide[length] = L'\0';
        if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, path, (int)size, NULL, NULL) == 0) {
            path[0] = '\0';
        }
    }
#else
    Dl_info info;
    void* symbol;
    memcpy(&symbol, &g.start, sizeof symbol);
    if (dladdr(symbol, &info) != 0 && info.dli_fname != NULL) {
        snprintf(path, size, "%s", info.dli_fname);
    } else {
        path[0] = '\0';
    }
#endif
}

static napi_value js_load(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    size_t length = 0;
    char* file;
    char error[1024];
    char path[4096];
    napi_value result;
    int loaded;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 1 ||
        napi_get_value_string_utf8(env, argv[0], NULL, 0, &length) != napi_ok) {
        napi_throw_type_error(env, NULL, "the library file was expected");
        return NULL;
    }
    file = (char*)malloc(length + 1);
    if (file == NULL) {
        return throw_error(env, NULL, "out of memory");
    }
    napi_get_value_string_utf8(env, argv[0], file, length + 1, &length);

    lock_library();
    loaded = g.handle != NULL || open_library(file, error, sizeof error);
    if (loaded) {
        loaded_path(path, sizeof path);
    }
    unlock_library();
    free(file);
    if (!loaded) {
        return throw_error(env, "ERR_KELMOR_LOAD", error);
    }
    if (napi_create_object(env, &result) != napi_ok ||
        napi_set_named_property(env, result, "version", make_text(env, g.version())) != napi_ok ||
        napi_set_named_property(env, result, "path", make_text(env, path)) != napi_ok) {
        return NULL;
    }
    return result;
}

static napi_value js_set_log_level(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    int32_t level = 0;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 1 ||
        napi_get_value_int32(env, argv[0], &level) != napi_ok) {
        napi_throw_type_error(env, NULL, "a level was expected");
        return NULL;
    }
    lock_library();
    if (g.set_log_level != NULL) {
        g.set_log_level(level);
    }
    unlock_library();
    return NULL;
}

static napi_value js_create(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value argv[2];
    napi_value name;
    napi_value handle;
    listener* l;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 2) {
        napi_throw_type_error(env, NULL, "the wake and log callbacks were expected");
        return NULL;
    }
    l = (listener*)calloc(1, sizeof *l);
    if (l == NULL) {
        return throw_error(env, NULL, "out of memory");
    }
    l->env = env;
    if (napi_create_reference(env, argv[0], 1, &l->on_wake) != napi_ok ||
        napi_create_reference(env, argv[1], 1, &l->on_log) != napi_ok ||
        napi_create_string_utf8(env, "kelmor", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env, NULL, NULL, name, 0, 1, l, on_function_finalized, l,
                                        call_js, &l->fn) != napi_ok) {
        if (l->on_wake != NULL) {
            napi_delete_reference(env, l->on_wake);
        }
        if (l->on_log != NULL) {
            napi_delete_reference(env, l->on_log);
        }
        free(l);
        return NULL;
    }
    l->refs = 1;
    /* Only listening keeps the event loop alive. */
    napi_unref_threadsafe_function(env, l->fn);
    if (napi_create_external(env, l, on_handle_finalized, NULL, &handle) != napi_ok) {
        l->closed = 1;
        napi_release_threadsafe_function(l->fn, napi_tsfn_abort);
        return NULL;
    }
    l->refs = 2;
    return handle;
}

static napi_value js_start(napi_env env, napi_callback_info info) {
    listener* l = handle_argument(env, info);
    napi_value result;
    napi_value value;
    napi_value lines;
    uint32_t count = 0;
    int status;
    call* item;
    call* next;
    if (l == NULL) {
        return NULL;
    }
    if (l->closed) {
        return throw_error(env, NULL, "the listener is closed");
    }
    lock_library();
    if (g.start == NULL) {
        unlock_library();
        return throw_error(env, NULL, "the library is not loaded");
    }
    if (g.owner != NULL && g.owner != l) {
        unlock_library();
        return throw_error(env, "ERR_KELMOR_BUSY", "another listener is listening");
    }
    l->start_lines = NULL;
    l->start_tail = &l->start_lines;
    if (l->listening) {
        status = KELMOR_STARTED;
    } else {
        g.owner = l;
        l->session += 1;
        g.set_log_handler(on_log, l);
        g.set_wake_handler(on_wake, l);
        starting = l;
        status = g.start();
        starting = NULL;
        if (status == KELMOR_STARTED) {
            l->listening = 1;
            napi_ref_threadsafe_function(env, l->fn);
        } else {
            g.set_wake_handler(NULL, NULL);
            g.set_log_handler(NULL, NULL);
            g.owner = NULL;
        }
    }
    unlock_library();

    /* { status, lines: [[level, line], ...] } */
    if (napi_create_object(env, &result) != napi_ok ||
        napi_create_int32(env, status, &value) != napi_ok ||
        napi_set_named_property(env, result, "status", value) != napi_ok ||
        napi_create_array(env, &lines) != napi_ok ||
        napi_set_named_property(env, result, "lines", lines) != napi_ok) {
        result = NULL;
    }
    for (item = l->start_lines; item != NULL; item = next) {
        napi_value pair;
        napi_value level;
        next = item->next;
        if (result != NULL && napi_create_array_with_length(env, 2, &pair) == napi_ok &&
            napi_create_int32(env, item->level, &level) == napi_ok &&
            napi_set_element(env, pair, 0, level) == napi_ok &&
            napi_set_element(env, pair, 1, make_text(env, item->text)) == napi_ok) {
            napi_set_element(env, lines, count++, pair);
        }
        free(item);
    }
    l->start_lines = NULL;
    return result;
}

static napi_value js_stop(napi_env env, napi_callback_info info) {
    listener* l = handle_argument(env, info);
    if (l != NULL) {
        detach(l);
    }
    return NULL;
}

static napi_value js_close(napi_env env, napi_callback_info info) {
    listener* l = handle_argument(env, info);
    if (l != NULL && !l->closed) {
        detach(l);
        /* Calls still queued are dropped: they are handed back with no environment and freed. */
        l->closed = 1;
        napi_release_threadsafe_function(l->fn, napi_tsfn_abort);
    }
    return NULL;
}

NAPI_MODULE_INIT() {
    const napi_property_descriptor functions[] = {
        {"load", NULL, js_load, NULL, NULL, NULL, napi_enumerable, NULL},
        {"create", NULL, js_create, NULL, NULL, NULL, napi_enumerable, NULL},
        {"start", NULL, js_start, NULL, NULL, NULL, napi_enumerable, NULL},
        {"stop", NULL, js_stop, NULL, NULL, NULL, napi_enumerable, NULL},
        {"close", NULL, js_close, NULL, NULL, NULL, napi_enumerable, NULL},
        {"setLogLevel", NULL, js_set_log_level, NULL, NULL, NULL, napi_enumerable, NULL},
    };
    napi_env* hook_data = (napi_env*)malloc(sizeof(napi_env));
    if (hook_data == NULL) {
        return throw_error(env, NULL, "out of memory");
    }
    *hook_data = env;
    if (napi_add_env_cleanup_hook(env, on_environment_cleanup, hook_data) != napi_ok) {
        free(hook_data);
        return NULL;
    }
    if (napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions) !=
        napi_ok) {
        return NULL;
    }
    return exports;
}
