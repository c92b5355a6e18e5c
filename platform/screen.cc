// The emulated 80x25 cell screen and the screen operations of console.h on
// it. Nothing here depends on the host: the host's console starts the
// console and mirrors each change on its own display.
#include "platform/screen.h"

#include <string.h>

// Keeps a grid of character and attribute cells with a cursor. PutOnScreen and PutGlyphOnScreen
// change only the grid, while the Screen operations first make sure the console has started, then
// change the grid and have the host mirror the result. Each cursor change here keeps row and
// column inside the grid, which lets PutGlyphOnScreen index it unchecked.
EmulatedScreen g_screen;

namespace {

void ScrollUp() {
  // The rows overlap as they move up by one, so this needs memmove and not memcpy.
  memmove(g_screen.cells[0], g_screen.cells[1], sizeof g_screen.cells[0] * (kScreenRows - 1));
  for (uint16_t& cell : g_screen.cells[kScreenRows - 1]) cell = kBlankCell;
}

void NextRow() {
  g_screen.column = 0;
  if (g_screen.row == kScreenRows - 1) {
    ScrollUp();
  } else {
    ++g_screen.row;
  }
}

bool ValidRow(int row) { return row >= 0 && row < kScreenRows; }

int ClampCount(int count) { return count < 0 ? 0 : count > kScreenColumns ? kScreenColumns : count; }

}  // namespace

void BlankScreen() {
  for (auto& line : g_screen.cells)
    for (uint16_t& cell : line) cell = kBlankCell;
  g_screen.row = 0;
  g_screen.column = 0;
}

void PutOnScreen(uint8_t b) {
  switch (b) {
    case '\n':
      NextRow();
      break;
    case '\r':
      g_screen.column = 0;
      break;
    case 0x08:
      if (g_screen.column > 0) --g_screen.column;
      break;
    default:
      PutGlyphOnScreen(b);
      break;
  }
}

void PutGlyphOnScreen(uint8_t b) {
  uint16_t& cell = g_screen.cells[g_screen.row][g_screen.column];
  // Only the low byte changes: 'A' (0x41) written over 0x1F20 gives 0x1F41.
  cell = (uint16_t)((cell & 0xFF00) | b);
  // Wraps at once after column 79, so a glyph in the last cell of the bottom row already scrolls
  // the screen.
  if (++g_screen.column == kScreenColumns) NextRow();
}

void ScreenSetTextMode() {
  EnsureConsole();
  BlankScreen();
  MirrorTextMode();
}

void ScreenWriteRow(int row, const uint8_t* cells, int count) {
  EnsureConsole();
  if (!ValidRow(row)) return;
  // A count of 100 becomes 80 and a negative one 0; `cells` must hold two bytes for each cell
  // left.
  count = ClampCount(count);
  for (int c = 0; c < count; ++c) g_screen.cells[row][c] = (uint16_t)(cells[2 * c + 1] << 8 | cells[2 * c]);
  MirrorRow(row);
}

void ScreenWriteRowAttributes(int row, const uint8_t* cells, int count) {
  EnsureConsole();
  if (!ValidRow(row)) return;
  count = ClampCount(count);
  for (int c = 0; c < count; ++c) {
    uint16_t& cell = g_screen.cells[row][c];
    cell = (uint16_t)(cells[2 * c + 1] << 8 | (cell & 0xFF));
  }
  MirrorRowAttributes(row);
}

int ScreenCursorRow() {
  EnsureConsole();
  return g_screen.row;
}

int ScreenCursorColumn() {
  EnsureConsole();
  return g_screen.column;
}

void ScreenSetCursor(int row, int column) {
  EnsureConsole();
  // Out-of-range positions go to the nearest edge: row 30 becomes 24.
  g_screen.row = row < 0 ? 0 : row >= kScreenRows ? kScreenRows - 1 : row;
  g_screen.column = column < 0 ? 0 : column >= kScreenColumns ? kScreenColumns - 1 : column;
  MirrorCursor();
}

uint16_t ScreenCell(int row, int column) {
  EnsureConsole();
  if (!ValidRow(row) || column < 0 || column >= kScreenColumns) return 0;
  return g_screen.cells[row][column];
}
