#include "text/escape.h"

#include <cstdio>
#include <cstring>

namespace {
// Appends to a fixed buffer, dropping what does not fit whole.
struct text_out {
    char* out;
    int size;
    int used = 0;
    bool full = false;

    void add(const char* piece, int length) {
        if (full || used + length >= size) {
            full = true;
            return;
        }
        std::memcpy(out + used, piece, static_cast<std::size_t>(length));
        used += length;
        out[used] = '\0';
    }
    void add(const char* piece) { add(piece, static_cast<int>(std::strlen(piece))); }
    void add(char c) { add(&c, 1); }
};

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// U+0080 to U+009F in UTF-8: C1 controls, which some terminals obey.
bool is_c1_control(const unsigned char* at) {
    return at[0] == 0xC2 && at[1] >= 0x80 && at[1] <= 0x9F;
}

// The length of the UTF-8 character at `at` (1 to 4), or 0 when the bytes
// there are none: a stray or missing continuation byte, an overlong form, a
// surrogate or a value beyond U+10FFFF. A lone byte such as 0x9B is one a
// terminal may take for a control (CSI). Reads no further than a zero byte.
int utf8_length(const unsigned char* at) {
    const unsigned char lead = at[0];
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80;  // the range of the first continuation byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below
        if (lead == 0xED) high = 0x9F;  // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF above
    } else {
        return 0;
    }
    if (at[1] < low || at[1] > high) return 0;
    for (int i = 2; i < length; ++i) {
        if ((at[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}

// The C-style escape of byte `c`: \n, \t, \r or \xHH.
void add_escaped(text_out& to, unsigned char c) {
    switch (c) {
        case '\n':
            to.add("\\n");
            return;
        case '\t':
            to.add("\\t");
            return;
        case '\r':
            to.add("\\r");
            return;
        default:
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            to.add(hex);
    }
}

bool is_plain_shell_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_@%+=:,./-", c) != nullptr;
}
}  // namespace

void escape_for_message(const char* text, char* out, int size, int limit) {
    out[0] = '\0';
    text_out to{out, size};
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    int shown = 0;
    while (*at != 0) {
        const int length = utf8_length(at);
        // A character is shown whole or not at all; a byte that is none alone.
        const int bytes = length == 0 ? 1 : length;
        if (shown + bytes > limit) break;
        const bool escaped = length == 0 || is_control(*at) || is_c1_control(at);
        for (int i = 0; i < bytes; ++i) {
            if (escaped) {
                add_escaped(to, at[i]);
            } else {
                to.add(static_cast<char>(at[i]));
            }
        }
        at += bytes;
        shown += bytes;
    }
    if (*at != 0) to.add("...");
}

void quote_word(const char* word, char* out, int size) {
    out[0] = '\0';
    text_out to{out, size};
    bool plain = *word != '\0' && std::strcmp(word, "-") != 0;
    bool control = false;
    for (const char* c = word; *c != '\0'; ++c) {
        plain = plain && is_plain_shell_character(*c);
        control = control || is_control(static_cast<unsigned char>(*c));
    }
    if (plain) {
        to.add(word);
        return;
    }
    to.add(control ? "$'" : "'");
    for (const char* c = word; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (control && is_control(byte)) {
            add_escaped(to, byte);
        } else if (control && (*c == '\\' || *c == '\'')) {
            to.add('\\');
            to.add(*c);
        } else if (*c == '\'') {
            to.add("'\\''");  // out of the quotes, an escaped quote, back in
        } else {
            to.add(*c);
        }
    }
    to.add('\'');
}

bool quote_json(const char* text, char* out, int size) {
    out[0] = '\0';
    text_out to{out, size};
    to.add('"');
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    while (*at != 0) {
        const int length = utf8_length(at);
        if (length == 0) {
            to.add("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
            ++at;
            continue;
        }
        if (*at == '"' || *at == '\\') {
            to.add('\\');
            to.add(static_cast<char>(*at));
        } else if (is_control(*at)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", *at);
            to.add(escape);
        } else {
            to.add(reinterpret_cast<const char*>(at), length);
        }
        at += length;
    }
    to.add('"');
    if (to.full) out[0] = '\0';
    return !to.full;
}
