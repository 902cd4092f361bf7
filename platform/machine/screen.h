#pragma once
// The local screen: a model of the PC text screen (80 columns, 25, 43 or 50 rows, cells of
// character and attribute, a text window, the cursor, the current attribute, the text mode).
// Everything local is written into the model; a view (terminal or headless) shows it. Tests read
// the model directly.

#include <cstdint>
#include <string_view>

namespace vestry::platform {

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
};

/// Text modes as the video BIOS numbers them. kFont8x8 added to kColor80 selects 43 lines
/// (EGA) or 50 lines (VGA).
namespace text_mode {
constexpr uint16_t kColor80 = 3;
constexpr uint16_t kMono = 7;
constexpr uint16_t kFont8x8 = 0x100;
}  // namespace text_mode

/// Aligned to a page: what a screen of 25 rows uses (see the members) fills one page of memory
/// exactly, whatever lies around the model.
class alignas(4096) Screen {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kMaxRows = 50;

  Screen();

  /// Power-on state: mode (3 or 7), 25 rows, window the whole screen, blanks in attribute 7,
  /// cursor at 1,1, underline cursor shown, a VGA adapter (50 rows with the 8x8 font).
  void Reset(uint16_t mode = text_mode::kColor80);

  // Mode and size.
  uint16_t Mode() const { return mode_; }
  int Rows() const { return rows_; }
  /// Sets a text mode: clears the screen (blanks in attribute 7, as the video BIOS does), window
  /// to the whole screen, cursor to 1,1. The current attribute survives. A low byte of 7 is
  /// monochrome, any other color; kFont8x8 gives the big-screen rows when HasEgaVga (Mode() then
  /// keeps the flag), else 25 rows.
  void SetTextMode(uint16_t mode);
  /// True when the adapter can show more than 25 rows (the answer of the EGA information call).
  bool HasEgaVga() const { return egaVga_; }
  void SetHasEgaVga(bool v) { egaVga_ = v; }
  /// Rows of the 8x8 font mode: 50 on VGA, 43 on EGA.
  void SetBigScreenRows(int rows) { bigRows_ = rows; }

  /// The text window, in absolute 1-based screen coordinates; the cursor goes to its 1,1. A
  /// window that is empty or reaches off the screen is ignored.
  void SetWindow(int x1, int y1, int x2, int y2);
  int WindowLeft() const { return wx1_; }
  int WindowTop() const { return wy1_; }
  int WindowRight() const { return wx2_; }
  int WindowBottom() const { return wy2_; }

  // The cursor, relative to the window, from 1.
  int WhereX() const { return cx_ - wx1_ + 1; }
  int WhereY() const { return cy_ - wy1_ + 1; }
  /// Moves within the window; a target outside it is ignored.
  void GotoXY(int x, int y);
  /// Places the cursor at an absolute screen position, ignoring the window (off-screen ignored).
  void BiosGotoXY(int column, int row);
  int CursorColumn() const { return cx_; }  ///< absolute
  int CursorRow() const { return cy_; }     ///< absolute

  /// Cursor shape as scan lines; bit 5 (0x20) of start hides it.
  void SetCursorShape(uint8_t start, uint8_t end);
  uint8_t CursorStart() const { return curStart_; }
  uint8_t CursorEnd() const { return curEnd_; }
  bool CursorVisible() const { return (curStart_ & 0x20) == 0; }

  uint8_t TextAttr() const { return attr_; }
  void SetTextAttr(uint8_t a) { attr_ = a; }

  /// Whole window blank in the current attribute, cursor to 1,1.
  void ClrScr();
  /// From the cursor to the window's right edge, blank in the current attribute.
  void ClrEol();
  /// One byte with the current attribute: BEL beeps, BS left unless at the left edge, CR to
  /// the left edge, LF down (scrolling the window at its bottom); any other byte is drawn as its
  /// glyph and the cursor advances, wrapping (and scrolling) after the right edge.
  void Write(uint8_t b);
  void Write(std::string_view text);

  /// Absolute 1-based cell.
  const Cell& At(int column, int row) const { return cells_.rows[row - 1][column - 1]; }
  /// Row text of an absolute row, trailing blanks kept (80 characters); empty off the screen.
  std::string_view RowText(int row) const;

  /// Bumped on every change, so a view can tell whether to redraw.
  uint64_t Generation() const { return generation_; }

 private:
  void Scroll();
  void Touch() { ++generation_; }

  // What every change touches first, then the cells row by row. The constructor leaves the
  // cells alone and a mode clears only its own rows: a screen of 25 rows uses the first page of
  // the model and never the second.
  uint16_t mode_ = text_mode::kColor80;
  int rows_ = 25;
  int bigRows_ = 50;
  bool egaVga_ = true;
  int wx1_ = 1, wy1_ = 1, wx2_ = kColumns, wy2_ = 25;
  int cx_ = 1, cy_ = 1;
  uint8_t attr_ = 7;
  uint8_t curStart_ = 6, curEnd_ = 7;
  uint64_t generation_ = 0;
  /// The cells, which the constructor leaves alone (a union's member is not initialized).
  union Cells {
    Cells() {}
    Cell rows[kMaxRows][kColumns];
  } cells_;
  mutable char rowText_[kColumns];  ///< RowText's answer, rebuilt on each call
};

/// The one local screen.
Screen& screen();

/// Shows the model somewhere: on a terminal, or nowhere (headless).
class ScreenView {
 public:
  virtual ~ScreenView() = default;
  /// Draws what changed since the last refresh; cheap when nothing did.
  virtual void Refresh() = 0;
  /// Gives the terminal back as it was (main screen, its own modes, cursor visible). Final: the
  /// view draws nothing afterwards, so a report written after the end stays on the main screen.
  /// Safe to call twice, and after the terminal has gone.
  virtual void Shutdown() = 0;
  /// Lends the terminal to a child program: main screen, the terminal's own modes (cooked
  /// input, echo), cursor shown. Nothing is drawn until Resume, which takes the terminal back
  /// and draws the whole model again. Nothing happens on a view that holds no terminal.
  virtual void Suspend() {}
  virtual void Resume() {}
  /// True when the view draws on a terminal that the reports may also be written to.
  virtual bool OnTerminal() const { return false; }
};

/// The installed view; a headless one until something is installed (nullptr puts it back).
/// A view that draws (not the headless one) is also a wake source of the idle wait while the
/// screen holds changes it has not drawn, so they reach the terminal within kRefreshMicros even
/// while the door waits (the idle hook calls RefreshViewIfDue).
ScreenView& view();
void SetView(ScreenView* v);
constexpr int64_t kRefreshMicros = 20'000;
/// Refreshes the view when the screen changed and the last refresh is at least kRefreshMicros
/// old (on MicrosNow); cheap enough to call after every text written locally.
void RefreshViewIfDue();

class HeadlessView final : public ScreenView {
 public:
  void Refresh() override {}
  void Shutdown() override {}
};

}  // namespace vestry::platform
