/* Build settings of the speexdsp preprocessor as the library builds it in: floating point, the
   FFT Debian's build uses (smallft), nothing exported, and no diagnostics written to the host
   process's standard error (they only report calls the library does not make). */
#ifndef KELMOR_SPEEXDSP_CONFIG_H
#define KELMOR_SPEEXDSP_CONFIG_H

#define FLOATING_POINT
#define USE_SMALLFT
#define EXPORT

#define OVERRIDE_SPEEX_WARNING
#define OVERRIDE_SPEEX_WARNING_INT
#define OVERRIDE_SPEEX_NOTIFY
static inline void speex_warning(const char* str) {
    (void)str;
}
static inline void speex_warning_int(const char* str, int val) {
    (void)str;
    (void)val;
}
static inline void speex_notify(const char* str) {
    (void)str;
}

#endif
