/* Preloaded (LD_PRELOAD) into every Wine process of the Windows tests.
 *
 * On processors with AMX, the Windows onnxruntime runs AMX tile instructions in its int8 kernels.
 * Linux lets a process use the tile data only after it asked for it, and that permission is
 * cleared by execve; Wine never asks, so the first tile load dies with an illegal instruction.
 * This constructor asks on the process's behalf. Where AMX is absent the request is refused and
 * nothing changes. With KELMOR_AMX_REPORT set it says on standard error what it found. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#define KELMOR_ARCH_GET_XCOMP_SUPP 0x1021
#define KELMOR_ARCH_REQ_XCOMP_PERM 0x1023
#define KELMOR_XFEATURE_XTILEDATA 18

__attribute__((constructor)) static void kelmor_request_amx_permission(void) {
    const int saved_errno = errno;
    unsigned long supported = 0;
    const int has_amx = syscall(SYS_arch_prctl, KELMOR_ARCH_GET_XCOMP_SUPP, &supported) == 0 &&
                        (supported & (1UL << KELMOR_XFEATURE_XTILEDATA)) != 0;
    const int granted =
        syscall(SYS_arch_prctl, KELMOR_ARCH_REQ_XCOMP_PERM, KELMOR_XFEATURE_XTILEDATA) == 0;
    if (getenv("KELMOR_AMX_REPORT") != NULL) {
        if (has_amx) {
            fprintf(stderr, "AMX permission preload: this processor has AMX, tile data %s\n",
                    granted ? "granted to every Wine process" : "REFUSED");
        } else {
            fprintf(stderr, "AMX permission preload: no AMX on this processor, nothing to do\n");
        }
    }
    errno = saved_errno;
}
