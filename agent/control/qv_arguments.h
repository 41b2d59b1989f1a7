// The daemon's command line: the reader that fills the arguments record.
#pragma once

#include "qv_arguments_record.h"

// The text -h prints.
extern const char *const help_msg;

// Fills `args` from the command line. Ends the process itself: with status 1
// after -g, -i, an unknown option, a missing, empty or unusable argument (a
// separate word that is an option, a relative directory, a -d level that is
// no number), a word that is no option, too many options, or two of the
// one-shot letters "abcefghiptuVx" (message on standard error); then, once
// the whole line passed, with status 0 after -V (version text on standard
// output) or status 1 after -h (usage on standard output). Otherwise
// returns argc.
int read_arguments(int argc, char **argv, arguments *args);
