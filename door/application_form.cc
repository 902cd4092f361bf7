#include "door/application_form.h"

#include <array>

#include "door/application_hook.h"
#include "door/application_log.h"
#include "door/application_record.h"
#include "door/artwork.h"
#include "kit/console/status_bar.h"
#include "kit/door_settings.h"
#include "kit/io/field_screen.h"
#include "kit/io/line_editor.h"
#include "kit/io/output.h"
#include "kit/io/text_display.h"
#include "kit/lifecycle/door_start.h"
#include "kit/lifecycle/watchdog.h"
#include "platform/machine/console_report.h"
#include "platform/machine/program_end.h"
#include "util/format.h"
#include "util/text_file.h"

namespace recruita {
namespace {

using vestry::ShortStr;

constexpr uint8_t kCyan = 3;
constexpr uint8_t kLightGrey = 7;
constexpr uint8_t kDarkGrey = 8;
constexpr uint8_t kLightBlue = 9;
constexpr char kDot = '\xFA';

/// How long the introduction stays without a key.
constexpr uint32_t kIntroductionMs = 8000;

constexpr std::string_view kTitle = "rECRUiTA v1.o fOR pC-eXPRESS bY kESTREL oF xNT";

/// One box of the form, and its answer's place in APPLY.TXT: a new box is one more row here.
/// The texts a row leaves out are "" (a view without data is no text ShortStr can copy).
/// The pieces of each form row add up to 80 characters, so the caller's terminal wraps them
/// into the form's rows without a line end; FormMatchesItsColumns checks that below.
struct Field {
  std::string_view heading = "";  ///< a whole form row drawn before the label (color 9), or empty
  std::string_view label;         ///< color 9
  std::string_view lead = "";     ///< before the box's "[" (color 8)
  uint8_t width;                  ///< the answer's maximum length: the dots in the box
  std::string_view tail = "";     ///< after the box's "]" (color 8)
  uint8_t column, row;            ///< the answer's first character, as AnsiGotoXY takes it
  std::string_view apply;         ///< what precedes the answer in APPLY.TXT; "\n" ends a line
};

constexpr std::string_view kQuizHeading = "sAY wHAT tHiS eXPRESiONS sTAND fOR:";
constexpr std::string_view kAgeTail = "                                                 ";

constexpr std::array kFields = {
    Field{.label = "hANDLE: ", .width = 28, .column = 10, .row = 14, .apply = "hANDLE   : "},
    Field{.label = " rEALNAME: ", .width = 29, .column = 51, .row = 14, .apply = "rEAL nAME: "},
    Field{.label = "aDDRESS: ", .width = 27, .column = 11, .row = 15, .apply = "aDDRESS  : "},
    Field{.label = " ziPCODE: ",
          .width = 4,
          .tail = " ",
          .column = 50,
          .row = 15,
          .apply = "ziP cODE : "},
    Field{.label = "hOMEPHONE: ", .width = 12, .column = 68, .row = 15, .apply = "hOMEPHONE: "},
    Field{.label = "wHAT aRE yOU aPPLYiNG fOR:",
          .lead = " ",
          .width = 51,
          .column = 29,
          .row = 16,
          .apply = "\nwHAT aRE yOU aPPLYiNG fOR:\n# "},
    Field{.label = "wHY dO yOU wANNA bECOME a mEMBER?: ",
          .width = 43,
          .column = 37,
          .row = 17,
          .apply = "\nwHY dO yA wANNA bECOME a mEMBER?:\n# "},
    Field{.label = "nAME sOME rEFERENCES: ",
          .width = 56,
          .column = 24,
          .row = 18,
          .apply = "\nnAME sOME rEFERENCES:\n# "},
    Field{.label = "yEARS mODEMiNG: ",
          .width = 2,
          .tail = " ",
          .column = 18,
          .row = 19,
          .apply = "\nyEARS mODEMiNG: "},
    Field{.label = " aGE: ",
          .width = 2,
          .tail = kAgeTail,
          .column = 29,
          .row = 19,
          .apply = "yOUR aGE      : "},
    Field{.label = "nAME sOME bOARDS yOU viSiT: ",
          .width = 50,
          .column = 30,
          .row = 20,
          .apply = "\nnAME sOME bOARDS yOU viSiT:\n#: "},
    Field{.heading = kQuizHeading,
          .label = "THG: ",
          .width = 17,
          .tail = " ",
          .column = 7,
          .row = 22,
          .apply = "\n\nwHAT dO tHESE eXPRESiONS sTAND fOR:\n\nTHG  : "},
    Field{.label = " D0D: ", .width = 17, .tail = " ", .column = 33, .row = 22, .apply = "D0D  : "},
    Field{
        .label = " FOOD: ", .width = 17, .tail = " ", .column = 60, .row = 22, .apply = "FOOD : "},
    Field{.label = "  RLX: ", .width = 17, .tail = " ", .column = 7, .row = 23, .apply = "RLX  : "},
    Field{.label = " RZR: ", .width = 17, .tail = " ", .column = 33, .row = 23, .apply = "RZR  : "},
    Field{
        .label = " XNT:  ", .width = 17, .tail = " ", .column = 60, .row = 23, .apply = "XNT  : "},
};

using Answers = std::array<ShortStr, kFields.size()>;

constexpr int kFormWidth = 80;
constexpr int kFormTop = 14;  ///< the title leaves the cursor at row 14, column 1

/// Walks the form as the caller's terminal wraps it and checks that every answer's column and
/// row are where its box's dots land, that no box breaks across a row end, and that a heading
/// has its row to itself.
constexpr bool FormMatchesItsColumns() {
  int x = 0;  // characters already on the current row
  int row = kFormTop;
  auto advance = [&x, &row](size_t n) {
    x += static_cast<int>(n);
    row += x / kFormWidth;
    x %= kFormWidth;
  };
  for (const Field& f : kFields) {
    if (!f.heading.empty()) {
      if (x != 0) return false;
      advance(kFormWidth);
    }
    advance(f.label.size() + f.lead.size() + 1);
    if (f.column != x + 1 || f.row != row || x + f.width + 1 > kFormWidth) return false;
    advance(f.width + 1u + f.tail.size());
  }
  return true;
}
static_assert(FormMatchesItsColumns(), "a form field's column or row does not match its pieces");

ShortStr Box(const Field& f) {
  ShortStr box(f.lead);
  box += '[';
  for (int i = 0; i < f.width; ++i) box += kDot;
  box += ']';
  box += f.tail;
  return box;
}

ShortStr Blanks(int n) {
  return vestry::PadRight("", static_cast<uint8_t>(n), ' ');
}

/// The introduction holds the form's instructions: it stays until the caller has had time to
/// read it or presses a key, which is no answer.
void ShowIntroduction() {
  vestry::AnsiClearScreen();
  vestry::DoorNewLine();
  const bool shown = vestry::DisplayFile("DEMO", vestry::MorePrompt::kNo);
  vestry::DoorNewLine();
  if (shown) (void)vestry::GetKeyWithin(kIntroductionMs);
}

void DrawTitle() {
  vestry::DoorWriteLn(" ");
  for (const char* line : kLogo) vestry::DoorWriteLn(Cp437(line));
  vestry::AnsiColor(kCyan);
  vestry::DoorWriteLn(Cp437(kLogoCompletion));
  vestry::DoorWriteLn(Blanks(64));
  vestry::DoorWriteLn("                     ^THE RECRUITA FOR EVERY GROUP!!^      ");
  vestry::DoorWriteLn("");
  vestry::DoorWriteLn("");
}

void DrawForm() {
  for (const Field& f : kFields) {
    if (!f.heading.empty()) {
      vestry::AnsiColor(kLightBlue);
      vestry::DoorWrite(vestry::PadRight(f.heading, kFormWidth, ' '));
    }
    vestry::AnsiColor(kLightBlue);
    vestry::DoorWrite(f.label);
    vestry::AnsiColor(kDarkGrey);
    vestry::DoorWrite(Box(f));
  }
}

/// The answers so far and the field being edited, for drawing the form again.
struct FormProgress {
  Answers answers;
  size_t field = 0;
};
FormProgress progress;

void StartField(const Field& f) {
  vestry::AnsiGotoXY(f.column, f.row);
  vestry::AnsiColor(kLightGrey);
}

/// An answer given, in dark grey in its box.
void ShowAnswer(const Field& f, const ShortStr& answer) {
  vestry::AnsiColor(kDarkGrey);
  vestry::AnsiGotoXY(f.column, f.row);
  vestry::DoorWrite(answer);
}

/// The whole screen again after a sysop action drew over it: the title, the boxes, the answers
/// given so far, and the cursor at the start of the field being edited.
void DrawFormAgain() {
  vestry::AnsiClearScreen();
  vestry::AnsiBackground(0);
  vestry::AnsiColor(kDarkGrey);
  DrawTitle();
  DrawForm();
  // Blanks after each answer, as the editor left them.
  for (size_t i = 0; i < progress.field; ++i) {
    ShowAnswer(kFields[i], vestry::PadRight(progress.answers[i].view(), kFields[i].width, ' '));
  }
  StartField(kFields[progress.field]);
}

void ReadAnswers() {
  // Emptied in place: a whole new FormProgress would be a 4 kB temporary on the stack, under
  // which the rest of the door would run.
  progress.answers.fill(ShortStr());
  progress.field = 0;
  vestry::SetFieldScreenRedraw(DrawFormAgain);
  for (; progress.field < kFields.size(); ++progress.field) {
    const Field& f = kFields[progress.field];
    ShortStr& answer = progress.answers[progress.field];
    StartField(f);
    vestry::InputField(answer, f.width, true, true, ' ');
    ShowAnswer(f, answer);
  }
  vestry::SetFieldScreenRedraw(nullptr);
}

void WriteApplication(vestry::TextFile& file, const Answers& a) {
  auto line = [&file](std::string_view text) { vestry::RaiseOnError(vestry::WriteLn(file, text)); };
  auto blank = [&line](int n) {
    for (int i = 0; i < n; ++i) line("");
  };
  blank(1);
  for (const char* logoLine : kLogo) line(Cp437(logoLine));
  line(Cp437(kLogoCompletion));
  blank(2);
  line("                      \"THE RECRUITA FOR EVERY GROUP\"");
  blank(2);
  line("              cODED bY kESTREL oF xNT - tHE rECRUiTER oF eVERY gROUP");
  line("              fOUND a bUG? rEPORT iT tO kESTREL oN aNY xNT bOARD");
  blank(3);
  line("[HERE iS ANOTHER FOOL APPLYiNG FOR YOUR GROUP]");
  blank(1);
  for (size_t i = 0; i < kFields.size(); ++i) {
    std::string_view before = kFields[i].apply;
    for (size_t end = before.find('\n'); end != std::string_view::npos; end = before.find('\n')) {
      line(before.substr(0, end));
      before.remove_prefix(end + 1);
    }
    line(ShortStr(before) + a[i].view());
  }
  blank(4);
  line(Cp437(kUpperBar));
  line(kArtCredit);
  line(Cp437(kLowerBar));
  vestry::RaiseOnError(vestry::Close(file));
}

/// APPLY.LOG keeps every application: the lines APPLY.TXT has, after a header of its own.
/// Returns the application as the log now holds it.
ApplicationRecord LogApplication(const Answers& answers) {
  const ShortStr header = AppendApplicationLog([&answers](vestry::TextFile& log) {
    vestry::RaiseOnError(vestry::WriteLn(log, " "));
    vestry::RaiseOnError(vestry::WriteLn(log, " "));
    WriteApplication(log, answers);
  });
  ApplicationRecord record = ParseLogHeader(header.view()).value_or(ApplicationRecord{});
  for (size_t i = 0; i < kAnswerCount; ++i) record.answers[i] = answers[i].str();
  return record;
}

void ShowClosingScreen() {
  vestry::AnsiClearScreen();
  vestry::DoorWriteLn(Blanks(26));
  vestry::AnsiColor(kLightGrey);
  vestry::DoorWriteLn("                xNT pRESENTS rECRUiTA v1.o - tHE rECRUiTER oF eVERY gROUP");
  vestry::AnsiColor(kDarkGrey);
  for (const char* line : kClosingPicture) vestry::DoorWriteLn(Cp437(line));
  vestry::AnsiColor(kLightGrey);
  vestry::DoorWriteLn(vestry::CenterText("cODED bY kESTREL oF xNT", 79, ' '));
  vestry::DoorWriteLn("");
}

}  // namespace

std::string_view AnswerLabel(size_t i) {
  std::string_view label = kFields.at(i).label;
  while (!label.empty() && (label.front() == ' ')) label.remove_prefix(1);
  while (!label.empty() && (label.back() == ' ' || label.back() == ':')) label.remove_suffix(1);
  return label;
}

namespace {

// The door's steps below are kept out of line: inlined, their temporaries (texts of 256 bytes
// each) would all stay on the stack under the whole form, and the pages the deepest call
// reaches stay with the door while it waits.

[[gnu::noinline]] void Introduce() {
  vestry::StartDoor();
  vestry::Door.DoorAboutLine = ShortStr(" ") + vestry::CenterText(kTitle, 84, ' ').view();
  vestry::ShowStatusPage(9);

  ShowIntroduction();
  // The form is drawn in color whatever the drop file and -A said; only the intro follows them.
  vestry::Door.AnsiMode = true;
}

/// APPLY.TXT begun with its two blank lines, and open to go on.
[[gnu::noinline]] void BeginApplication(vestry::TextFile& apply) {
  vestry::Assign(apply, "APPLY.TXT");
  const uint16_t made = vestry::Rewrite(apply);
  // The run-time error report names the DOS error only; the sysop is told which file it was.
  if (made != 0) {
    vestry::platform::KeepHint(
        "APPLY.TXT could not be made in the door's working directory: "
        "the door's user must be able to write it there");
  }
  vestry::RaiseOnError(made);
  vestry::AnsiClearScreen();
  vestry::AnsiBackground(0);
  vestry::AnsiColor(kDarkGrey);
  vestry::RaiseOnError(vestry::WriteLn(apply, " "));
  vestry::AnsiColor(kDarkGrey);
  vestry::RaiseOnError(vestry::WriteLn(apply, " "));
  // Closed and reopened, so the two lines are on disk should the call end before the answers.
  vestry::RaiseOnError(vestry::Close(apply));
  vestry::RaiseOnError(vestry::Append(apply));
}

[[gnu::noinline]] void FileApplication(vestry::TextFile& apply) {
  vestry::AnsiColor(kCyan);
  WriteApplication(apply, progress.answers);
  const ApplicationRecord logged = LogApplication(progress.answers);
  ShowClosingScreen();
  // The caller reads the closing screen meanwhile.
  RunApplicationHook(logged);
}

}  // namespace

void RunDoor() {
  Introduce();
  vestry::TextFile apply;
  BeginApplication(apply);
  DrawTitle();
  DrawForm();
  ReadAnswers();
  FileApplication(apply);
  vestry::platform::EndProgram(0);
}

}  // namespace recruita
