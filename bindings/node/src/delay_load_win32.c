/* The Windows addon's Node-API imports: the napi_* functions are exported by the executable that
 * runs Node.js, which is node.exe for Node.js but electron.exe (or the application's own name) for
 * Electron. The addon imports them delay-loaded from NODE.EXE (an import library made from
 * node-api-headers' node_api.def with dlltool --output-delaylib), and this hook answers the
 * running executable when the delay-load helper is about to load "node.exe", so that the first
 * call of each napi_* function binds to the process's own exports, whatever its file is called.
 * node-gyp gives every addon the same hook.
 *
 * mingw-w64's helper (__delayLoadHelper2, in libmingwex) calls __pfnDliNotifyHook2 as MSVC's
 * does; defining it here takes the place of the runtime's empty one. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <delayimp.h>
#include <string.h>

static FARPROC WINAPI node_host_hook(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || info == NULL || info->szDll == NULL ||
        _stricmp(info->szDll, "node.exe") != 0) {
        return NULL;
    }
    return (FARPROC)GetModuleHandleW(NULL);
}

PfnDliHook __pfnDliNotifyHook2 = node_host_hook;
