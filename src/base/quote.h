// Quote: text between double quotes with backslash escapes, byte for byte
// the form Go's strconv.Quote (and so fmt's %q) produces. The program uses
// it wherever a message shows user text in quotes: an unrecognised command
// word, a rejected flag value, a text flag's default in the flag listing.
//
// Rules, applied to the input as UTF-8:
//   - '"' and '\' get a backslash;
//   - each byte that does not start a valid UTF-8 sequence (bad lead byte,
//     bad or missing continuation, overlong form, surrogate, above U+10FFFF)
//     becomes \xNN, and decoding resumes at the next byte;
//   - \a \b \f \n \r \t \v for those seven controls; other C0 controls and
//     DEL become \xNN;
//   - printable characters are copied unchanged;
//   - any other character becomes \uXXXX (up to U+FFFF) or \UXXXXXXXX.
// Hex digits are lower case.
//
// "Printable" means Unicode letters, marks, numbers, punctuation, symbols
// and the ASCII space. Deciding that exactly needs the full Unicode
// category tables; instead the following are treated as not printable and
// everything else as printable:
//   - C1 controls U+0080..U+009F;
//   - the spaces other than U+0020 (U+00A0, U+1680, U+2000..U+200A, U+202F,
//     U+205F, U+3000) and the separators U+2028, U+2029;
//   - the format characters U+00AD, U+0600..U+0605, U+061C, U+06DD, U+070F,
//     U+0890..U+0891, U+08E2, U+180E, U+200B..U+200F, U+202A..U+202E,
//     U+2060..U+2064, U+2066..U+206F, U+FEFF, U+FFF9..U+FFFB, U+110BD,
//     U+110CD, U+13430..U+1343F, U+1BCA0..U+1BCA3, U+1D173..U+1D17A,
//     U+E0001, U+E0020..U+E007F;
//   - private use U+E000..U+F8FF and planes 15 and 16;
//   - the noncharacters U+FDD0..U+FDEF and U+xFFFE, U+xFFFF of every plane;
//   - planes 4 to 13 and plane 14 outside U+E0100..U+E01EF (unassigned
//     apart from the tags listed above).
// This agrees with Go for all of ASCII, Latin-1, every assigned control,
// space, separator and common format character, private use and
// noncharacter; it differs only for code points that are unassigned in the
// Basic Multilingual Plane and planes 1 to 3 (copied here, escaped by Go).
//
// Pure function; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns `s` quoted as described above. Never fails; any byte sequence is
// accepted.
std::string Quote(std::string_view s);

}  // namespace base
