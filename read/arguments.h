// The read-out's command line as the C run-time splits it: blanks separate, quotes group, and
// backslashes escape a quote only where they come before one.
//   SplitCommandLine: the arguments after the program's own name, their text into text (units
//   long), a pointer to each into arguments (room of them); returns how many, or a SplitFailure.
#pragma once

enum SplitFailure { lineTooLong = -1, tooManyArguments = -2 };

int SplitCommandLine(const wchar_t* line, wchar_t* text, int units, const wchar_t** arguments, int room);
