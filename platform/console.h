// The console: standard output as the program's text stream, the emulated
// 80x25 colour text screen, and the keystroke.
//
// The program writes code page 437 bytes. Every byte written goes to the
// emulated screen (character at the cursor, the cell keeping its attribute,
// "\n" to column 0 of the next row, 0x08 one column back, scrolling at the
// bottom) and to standard output: on POSIX hosts with bytes 0x80-0xFF as
// their UTF-8 characters, on Windows as the code page 437 bytes themselves
// with "\n" written as CR LF. Standard output is unbuffered when it is a
// terminal (a console on Windows); otherwise it is buffered and flushed at
// the end of every line, by ConsoleFlush and at process end, so a killed run
// leaves every line it printed. When it is a terminal, the screen
// operations below are also mirrored there (with ANSI escapes on POSIX; on
// Windows into the console's cells, its output code page 437 from the first
// byte written until exit); otherwise nothing is drawn and the stream carries
// only the bytes written through ConsoleWrite and ConsoleWriteName.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/screen.h"  // the screen operations

// Detects whether standard output is a terminal. Safe to call more than once.
void ConsoleInit();

// Writes bytes to the screen and the stream. False when a write to standard
// output made now failed (a buffered stream shows it only when it flushes);
// the run never treats that as a failure.
bool ConsoleWrite(const char* bytes, size_t n);
// Writes a name the program shows, as the host's text: no byte of it is
// obeyed as a control. On the screen every byte is a character in its cell
// (the cursor only moves on). In the stream a well-formed UTF-8 character
// is written as it is (to a Windows console as its wide form), and each
// byte below 0x20, 0x7F and each byte of no well-formed sequence is its
// code page 437 glyph as UTF-8 on POSIX hosts (0x01 as U+263A, 0x7F as
// U+2302, 0xE9 as U+0398), and "?" on Windows, whose console would obey or
// garble the raw byte.
bool ConsoleWriteName(const char* bytes, size_t n);
void ConsoleFlush();

// While quiet, ConsoleWrite does nothing at all (the readiness check's dry
// run and the tool use it).
void ConsoleSetQuiet(bool quiet);
bool ConsoleQuiet();

// Reads one keystroke without waiting for Enter, after flushing standard
// output. Returns the key's byte; control keys (Enter, Escape, Ctrl-C, a
// function key's sequence) come back as their first byte, the rest of a
// multi-byte key discarded; -1 at the end of input. A printable key
// (0x20-0x7E) is echoed through ConsoleWrite; a control key echoes nothing.
int ReadKeystroke();
