/* The maker's platform log: one entry point, Android log priorities (3 debug, 6 error). */
#ifndef PEMOLOG_H
#define PEMOLOG_H

#ifdef __cplusplus
extern "C" {
#endif

int __p_android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
