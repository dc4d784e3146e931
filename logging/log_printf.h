// The logger's printf-style front end, for code written without Qt (the codec module).
#pragma once

// Logs at Debug level through the logger (4095-byte buffer).
extern "C" void log_printf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
