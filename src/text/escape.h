#pragma once

// Input shown back to a person: a selector, a path or an option in a message,
// a serial number in a listing; or written into a JSON record.

// `text` as it can stand inside one line of a message: control characters
// (and DEL, and the two-byte forms of the C1 controls) and every byte that
// is not part of valid UTF-8 become \n, \t, \r or \xHH, so that the line
// stays one line and cannot drive the terminal. At most `limit` bytes of
// `text` are shown, whole characters only; a longer text is cut and ends in
// "...". Always terminates `out`.
void escape_for_message(const char* text, char* out, int size, int limit);

// `word` written so that a POSIX shell reads it back as exactly `word`, and
// so that "-" stays free to mean "none": bare when it consists of letters,
// digits and _@%+=:,./- only (and is not "-"); else in single quotes, a
// quote inside written '\''; else, when it holds control characters, in the
// $'...' form of bash, zsh and ksh with \\, \', \n, \t, \r and \xHH. An empty
// word is ''. Always terminates `out`; a word that does not fit is cut.
void quote_word(const char* word, char* out, int size);

// `text` as a JSON string, quotes included: '"' and '\\' escaped with a
// backslash, control characters (and DEL) as \u00XX, and every byte that is
// not part of valid UTF-8 replaced by U+FFFD, so that the string is valid
// JSON and valid UTF-8 whatever `text` holds. False, with `out` empty, when
// it does not fit in `size` bytes with its terminator.
bool quote_json(const char* text, char* out, int size);
