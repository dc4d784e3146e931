// The printf-style debug line that the downloads and the update checker share:
// local time, two blanks, then the text, as one message on Qt's debug output.
#pragma once

// The text is cut at 4095 bytes.
void update_log(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
