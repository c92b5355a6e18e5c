// The emulated 80x25 cell screen that stands in for the PC's text memory and
// video BIOS, the same on every host: the screen operations the program
// calls (through console.h), and below them the cells, the cursor, and how
// written bytes move it. screen.cc implements the operations on the cells;
// the host's console (console_posix.cc, console_win.cc) supplies the
// start-up and the mirror declared at the end, and reads the cells to draw
// it. Only the platform's console files use what follows the operations.
#pragma once

#include <cstdint>

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;

// Screen operations (the PC's video services and text memory).
// Mode 03h: clears every cell to a blank in attribute 0x07, cursor home.
void ScreenSetTextMode();
// Writes `count` cells (character, attribute byte pairs) from column 0 of a row.
void ScreenWriteRow(int row, const uint8_t* cells, int count);
// Writes the attribute bytes of `count` cells from column 0 of a row; the
// characters stay.
void ScreenWriteRowAttributes(int row, const uint8_t* cells, int count);
int ScreenCursorRow();
int ScreenCursorColumn();
void ScreenSetCursor(int row, int column);
// The cell at row, column: character in the low byte, attribute in the high.
uint16_t ScreenCell(int row, int column);

// --- The emulated screen itself, for the console files. ---

constexpr uint8_t kBlankAttribute = 0x07;
constexpr uint16_t kBlankCell = (uint16_t)(kBlankAttribute << 8 | 0x20);

struct EmulatedScreen {
  uint16_t cells[kScreenRows][kScreenColumns];  // character low, attribute high
  int row;
  int column;
};

// The screen. The host's console reads it to draw the mirror; only screen.cc
// changes it.
extern EmulatedScreen g_screen;

// Every cell a blank in attribute 0x07, cursor home. Draws nothing.
void BlankScreen();

// One byte of console output on the screen, as the BIOS's teletype output
// moves it: "\n" to column 0 of the next row, "\r" to column 0, 0x08 one
// column back (not past column 0), any other byte into the cell at the
// cursor (its attribute kept) and one column on, wrapping at the last column
// and scrolling at the bottom row. Draws nothing.
void PutOnScreen(uint8_t b);
// One byte of a shown name: into the cell at the cursor (its attribute kept)
// and one column on, whatever the byte, as text memory holds it; no byte
// moves the cursor otherwise. Draws nothing.
void PutGlyphOnScreen(uint8_t b);

// --- Supplied by the host's console. ---

// Runs ConsoleInit once, before the first screen operation.
void EnsureConsole();
// The mirror of the screen on the host's own display, when there is one;
// each does nothing otherwise. The screen has been changed already.
// After the mode set: the whole display cleared, cursor home.
void MirrorTextMode();
// After a row's cells changed.
void MirrorRow(int row);
// After only the attributes of a row's cells changed.
void MirrorRowAttributes(int row);
// After the cursor moved.
void MirrorCursor();
