#pragma once
// The sysop's two-line status bar on rows 1 and 2 of the local screen, never sent to the caller.

#include <cstdint>

#include "util/short_str.h"

namespace vestry {

struct StatusBar {
  bool BarShown = false;
  uint8_t BarPage = 0;
  bool BarHighlightOn = false;
  uint8_t BarTextColor = 0;
  uint8_t BarHighColor = 4;
  uint8_t BarBackColor = 15;
  bool BigScreen = false;
};
extern StatusBar Bar;
void ResetStatusBar();

void ShowStatusPage(uint8_t page);
void DrawStatusBar(const ShortStr& line1, const ShortStr& line2);
void RemoveStatusBar();
void DrawBarLine(const ShortStr& text);
void BarWriteAt(uint8_t colour, uint8_t background, uint8_t column, uint8_t row,
                const ShortStr& text);
void SaveScreenState();
void RestoreScreenState();
void ToggleScreenLines();
bool HasEgaVga();
void ShortBeep();

}  // namespace vestry
