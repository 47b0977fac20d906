/* Symbol export for the library's public interface, in C and C++.
 *
 * The library is built with hidden visibility: only declarations marked `ORVANE_API` are part of
 * its dynamic symbol table (a linker version script keeps the list exact). */
#ifndef ORVANE_EXPORT_H
#define ORVANE_EXPORT_H

#define ORVANE_API __attribute__((visibility("default")))

#endif /* ORVANE_EXPORT_H */
