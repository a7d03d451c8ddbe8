// The TOML reader on its own: what TOML 1.0 accepts comes out as the same
// document, keys in file order and each in its place; what it refuses is
// refused at the place of the mistake with what is wrong.
#include "Scenario/TomlDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu::scenario_file {
namespace {

// One line per value, in document order: "path = type value @line:col".
void Dump(const TomlNode &node, const std::string &path, std::string &out) {
  // Lines and columns count from 1, so the value in "a = 1" is dumped with @1:5. The place is
  // worked out once here because each form of value ends its line with it.
  const TomlPosition where = node.Where();
  const std::string place = " @" + std::to_string(where.line) + ":" + std::to_string(where.column);
  // Each case dereferences the accessor that belongs to its type without a check, so a type added
  // to the reader needs a case here with the accessor that matches it.
  switch (node.Type()) {
    case TomlType::kString:
      // The string goes out raw, with no escaping. A line feed inside the value therefore breaks
      // the dump line in two, which Values has to cope with.
      out += path + " = string \"" + std::string(*node.AsString()) + "\"" + place + "\n";
      return;
    case TomlType::kInteger:
      // The "hex" mark checks that the node remembers how the integer was written: 0xdead_BEEF
      // dumps as "3735928559 hex", while 0o755 dumps as plain 493.
      out += path + " = integer " + std::to_string(*node.AsInteger()) + (node.Hexadecimal() ? " hex" : "") + place +
             "\n";
      return;
    case TomlType::kFloat: {
      const double value = *node.AsFloat();
      char text[64];
      // Seventeen significant digits tell any two different doubles apart, so an error in the last
      // bit of a conversion shows up. The price is that 3.1415 prints as 3.1415000000000002, and
      // the expected values are written that way.
      std::snprintf(text, sizeof(text), "%.17g", value);
      // How printf spells a NaN, sign included, depends on the C library, so NaN gets a fixed
      // word. Infinities and negative zero keep what printf gives, "-inf" and "-0".
      out += path + " = float " + (std::isnan(value) ? std::string("nan") : std::string(text)) + place + "\n";
      return;
    }
    case TomlType::kBoolean:
      out += path + " = boolean " + (*node.AsBoolean() ? "true" : "false") + place + "\n";
      return;
    case TomlType::kOffsetDateTime:
    case TomlType::kLocalDateTime:
    case TomlType::kLocalDate:
    case TomlType::kLocalTime: {
      // The four date and time types share one struct and one print format. Fields a form doesn't
      // have are expected to be zero: a local time shows the date 0000-00-00 and a local date
      // shows 00:00:00.
      const TomlDateTime &value = *node.AsDateTime();
      // The type has to be spelt out because the numbers can't tell all forms apart: 07:32:00Z and
      // a local 07:32:00 on the same day both print an offset of +0.
      const char *type = node.Type() == TomlType::kOffsetDateTime  ? "offset-date-time"
                         : node.Type() == TomlType::kLocalDateTime ? "local-date-time"
                         : node.Type() == TomlType::kLocalDate     ? "local-date"
                                                                   : "local-time";
      char text[96];
      // The fraction is padded to nine digits, so .5 comes out as .500000000, and the offset is in
      // signed minutes, so -07:00 comes out as -420.
      std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%09u %+d", value.year, value.month, value.day,
                    value.hour, value.minute, value.second, value.nanosecond, value.offset_minutes);
      out += path + " = " + type + " " + text + place + "\n";
      return;
    }
    case TomlType::kArray: {
      // An array gets its own line before its elements. Elements extend the path by their index,
      // so the 'x' in a = [true, false, [1, 'x']] is a[2][1].
      out += path + " = array" + place + "\n";
      const TomlArray &array = *node.AsArray();
      for (size_t i = 0; i < array.Size(); ++i) Dump(array[i], path + "[" + std::to_string(i) + "]", out);
      return;
    }
    case TomlType::kTable:
      // Only the root is dumped with an empty path by Read, and it is shown as "(root)" so that
      // its line can be recognised and left out by Values.
      out += (path.empty() ? "(root)" : path) + " = table" + place + "\n";
      for (const TomlEntry &entry : *node.AsTable()) {
        const TomlPosition key = entry.KeyWhere();
        out += (path.empty() ? "" : path + ".") + std::string(entry.key) + " key @" + std::to_string(key.line) + ":" +
               std::to_string(key.column) + "\n";
        // The child's path is built as on the key line above it, with no dot in front at the root.
        // Keys are joined unquoted, so a dot inside a quoted key looks the same as nesting.
        Dump(*entry.value, (path.empty() ? "" : path + ".") + std::string(entry.key), out);
      }
      return;
  }
}

// Parses under the name t.toml and dumps the whole tree. The document is a named local because
// Parse returns a reference, and Dump walks the tree while the document is still alive. A
// ScenarioError passes through to the caller.
std::string Read(const std::string &text) {
  TomlDocument document;
  std::string out;
  Dump(document.Parse(text, "t.toml"), "", out);
  return out;
}

// The value lines of a dump only, for cases about values.
std::string Values(const std::string &text) {
  const std::string all = Read(text);
  std::string out;
  for (size_t at = 0; at < all.size();) {
    // Every dump line ends in a line feed, so the search finds one for as long as there is text
    // left, and at can step past it.
    const size_t end = all.find('\n', at);
    const std::string line = all.substr(at, end - at);
    // Key lines are known by " key @" and the root by its prefix, as rfind from position 0 matches
    // only at the start. Pieces of a value that spans lines are neither, so they are kept and
    // joined again: "one\ntwo" passes through as two lines and comes out unchanged.
    if (line.find(" key @") == std::string::npos && line.rfind("(root)", 0) != 0) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// One row: a TOML text and the exact output Values must give for it, places included.
struct ValueCase {
  const char *why;
  std::string text;
  std::string values;
};

// Values as TOML writes them: every form of string, number, date and
// time, with the place of each.
TEST(TomlDocument, ReadsEveryFormOfValue) {
  // Some rows turn on a single detail. In """q""""" the last three of the five quotes close the
  // string and the two before them belong to it, giving q"". The float 1_000.5_5e1_0 is 1000.55
  // times ten to the tenth, or 10005500000000. The integers f and g are the two ends of the signed
  // 64-bit range, and the lower one has no positive counterpart, so its sign has to be taken into
  // account in the range check. The time 23:59:60 is a leap second and is accepted.
  const ValueCase cases[] = {
      {"basic string with every escape", "a = \"\\b\\t\\n\\f\\r\\\"\\\\\\u00E9\\U0001F600\"\n",
       "a = string \"\b\t\n\f\r\"\\\xC3\xA9\xF0\x9F\x98\x80\" @1:5\n"},
      {"literal string keeps backslashes", "a = 'C:\\x\\y'\n", "a = string \"C:\\x\\y\" @1:5\n"},
      {"multi-line basic: first newline dropped, CRLF as LF", "a = \"\"\"\r\none\r\ntwo\"\"\"\n",
       "a = string \"one\ntwo\" @1:5\n"},
      {"line-ending backslash trims to the next character", "a = \"\"\"x \\  \n\n   \t y\"\"\"\n",
       "a = string \"x y\" @1:5\n"},
      {"one or two quotes before the closing three", "a = \"\"\"q\"\"\"\"\"\nb = '''q''''\n",
       "a = string \"q\"\"\" @1:5\nb = string \"q'\" @2:5\n"},
      {"multi-line literal keeps everything", "a = '''\n\\n \"\"\" '\n'''\n",
       "a = string \"\\n \"\"\" '\n\" @1:5\n"},
      {"a character outside ASCII in a string", "a = \"\xC3\xA9\" # \xE2\x82\xAC\nb = 1\n",
       "a = string \"\xC3\xA9\" @1:5\nb = integer 1 @2:5\n"},
      {"integers in every base with underscores",
       "a = +1_000\nb = -0\nc = 0xdead_BEEF\nd = 0o755\ne = 0b1101\nf = 9223372036854775807\n"
       "g = -9223372036854775808\n",
       "a = integer 1000 @1:5\nb = integer 0 @2:5\nc = integer 3735928559 hex @3:5\nd = integer 493 @4:5\n"
       "e = integer 13 @5:5\nf = integer 9223372036854775807 @6:5\ng = integer -9223372036854775808 @7:5\n"},
      {"floats", "a = 3.1415\nb = -1e-2\nc = 6.626E-34\nd = 1_000.5_5e1_0\ne = 0.0\nf = -0e0\n",
       "a = float 3.1415000000000002 @1:5\nb = float -0.01 @2:5\nc = float 6.6259999999999998e-34 @3:5\n"
       "d = float 10005500000000 @4:5\ne = float 0 @5:5\nf = float -0 @6:5\n"},
      {"inf and nan, signed or not", "a = inf\nb = -inf\nc = +nan\n",
       "a = float inf @1:5\nb = float -inf @2:5\nc = float nan @3:5\n"},
      {"dates and times",
       "a = 1979-05-27T07:32:00Z\nb = 1979-05-27 00:32:00.999999-07:00\nc = 1979-05-27t07:32:00\n"
       "d = 1979-05-27\ne = 07:32:00.5\nf = 2000-02-29\ng = 1990-12-31T23:59:60z\n",
       "a = offset-date-time 1979-05-27 07:32:00.000000000 +0 @1:5\n"
       "b = offset-date-time 1979-05-27 00:32:00.999999000 -420 @2:5\n"
       "c = local-date-time 1979-05-27 07:32:00.000000000 +0 @3:5\n"
       "d = local-date 1979-05-27 00:00:00.000000000 +0 @4:5\n"
       "e = local-time 0000-00-00 07:32:00.500000000 +0 @5:5\n"
       "f = local-date 2000-02-29 00:00:00.000000000 +0 @6:5\n"
       "g = offset-date-time 1990-12-31 23:59:60.000000000 +0 @7:5\n"},
      {"a fraction finer than nanoseconds is cut, not rounded", "a = 00:00:00.1234567899\n",
       "a = local-time 0000-00-00 00:00:00.123456789 +0 @1:5\n"},
      {"booleans and arrays of any values, over lines, with comments",
       "a = [ true, false, # one\n  [1, 'x'], {b = 2.5},\n]\n",
       "a = array @1:5\na[0] = boolean true @1:7\na[1] = boolean false @1:13\na[2] = array @2:3\n"
       "a[2][0] = integer 1 @2:4\na[2][1] = string \"x\" @2:7\na[3] = table @2:13\na[3].b = float 2.5 @2:18\n"},
  };
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(c.why);
    // Catching the error inside the loop turns a refused row into one failure, and the rows after
    // it still run. The trace above names the row in either case.
    try {
      EXPECT_EQ(Values(c.text), c.values);
    } catch (const ScenarioError &error) {
      ADD_FAILURE() << error.What();
    }
  }
}

// Keys stay in file order with their places; dotted keys and headers make
// the tables on their way; arrays of tables get a table per header.
TEST(TomlDocument, KeepsKeysTablesAndPlaces) {
  // The order matters here: t is first named by [t.u] and gets its own header only after h has
  // been filled, and [h.sub] stands between the two [[h]] headers.
  const std::string text =
      "z = 1\n"
      "\"quoted key\" = 2\n"
      "'' = 3\n"
      "a . b.'c' = 4\n"
      "[t.u]\n"
      "k = {x.y = 5, w = 6}\n"
      "[[h]]\n"
      "n = 7\n"
      "[h.sub]\n"
      "[[h]]\n"
      "[t]\n"
      "later = 8\n";
  // The table t keeps its key at 5:2, where it was first named, but takes its place, 11:1, from
  // its own header. It is also dumped before h, with "later" inside it, since order goes by first
  // mention. The sub-table of [h.sub] lands in h[0], the newest element when that header is read,
  // and h[1] stays empty. The empty key '' gives an empty path, hence the lines that start with a
  // space.
  EXPECT_EQ(Read(text),
            "(root) = table @1:1\n"
            "z key @1:1\nz = integer 1 @1:5\n"
            "quoted key key @2:1\nquoted key = integer 2 @2:16\n"
            " key @3:1\n = integer 3 @3:6\n"
            "a key @4:1\na = table @4:1\na.b key @4:5\na.b = table @4:5\na.b.c key @4:7\na.b.c = integer 4 @4:13\n"
            "t key @5:2\nt = table @11:1\nt.u key @5:4\nt.u = table @5:1\n"
            "t.u.k key @6:1\nt.u.k = table @6:5\nt.u.k.x key @6:6\nt.u.k.x = table @6:6\nt.u.k.x.y key @6:8\n"
            "t.u.k.x.y = integer 5 @6:12\nt.u.k.w key @6:15\nt.u.k.w = integer 6 @6:19\n"
            "t.later key @12:1\nt.later = integer 8 @12:9\n"
            "h key @7:3\nh = array @7:1\nh[0] = table @7:1\nh[0].n key @8:1\nh[0].n = integer 7 @8:5\n"
            "h[0].sub key @9:4\nh[0].sub = table @9:1\nh[1] = table @10:1\n");
}

// A dotted key of Count parts: a.a.a...
std::string Parts(size_t count) {
  // The first part is already there, so the loop starts at 1 and Parts(3) is "a.a.a". The tests
  // use it on both sides of the limit: 64 parts are accepted and 65 are refused.
  std::string key = "a";
  for (size_t i = 1; i < count; ++i) key += ".a";
  return key;
}

// One row: a text that must be refused and the start of its error. The end of the message may be
// left off, so a row states only as much as it needs.
struct BadCase {
  const char *why;
  std::string text;
  // "line:column: message" as the error starts.
  std::string error;
};

// What TOML 1.0 refuses, each at its place.
TEST(TomlDocument, RefusesWhatTomlRefusesAtItsPlace) {
  // Columns count characters, not bytes: in the comment with 0xFF the two-byte \xC3\xA9 before it
  // takes one column, so the bad byte is at 23, and a tab also counts as one. An error about a
  // number's range points at its start, but a stray character is found first: 0x and seventeen
  // digits from column 5 end at 23, so the z is reported at 24 and the range is not mentioned. Of
  // 101 opening brackets from column 5, the one too many is the last, at 105.
  const BadCase cases[] = {
      // Keys and layout.
      {"no key", "= 1\n", "1:1: expected a key, found '='"},
      {"a bare key of other characters", "a$ = 1\n", "1:2: expected '=' after the key, found '$'"},
      {"no value", "a =\n", "1:4: expected a value, found the end of the line"},
      {"two pairs on a line", "a = 1 b = 2\n", "1:7: expected the end of the line, found 'b'"},
      {"a multi-line key", "\"\"\"a\"\"\" = 1\n", "1:1: a multi-line string as a key"},
      {"an empty part of a dotted key", "a..b = 1\n", "1:3: expected a key, found '.'"},
      {"a lone carriage return", "a = 1\r\n b = 2\r", "2:7: a carriage return without a line feed"},
      {"outside ASCII outside strings", "a = 1\n\xC3\xA9 = 2\n",
       "2:1: a character outside ASCII outside a string or comment"},
      {"a control character in a comment", "# \x01\n", "1:3: the control character 0x01 in a comment"},
      {"a control character far into a comment", "# abcdefghijklmnopq\x01\n",
       "1:20: the control character 0x01 in a comment"},
      {"DEL after a tab in a comment", "a = 1 # abcdefgh\tijklmnop\x7F\n",
       "1:26: the control character 0x7F in a comment"},
      {"a lone carriage return in a comment", "# abcdefghijklmnop\rq\n",
       "1:19: a carriage return without a line feed in a comment"},
      {"invalid UTF-8 far into a comment", "# abcdefgh \xC3\xA9 ijklmnop \xFF\n",
       "1:23: invalid UTF-8 in a comment: the byte 0xFF starts no character"},
      {"DEL in a string", "a = \"\x7F\"\n", "1:6: the control character 0x7F in a string"},
      {"invalid UTF-8 in a comment", "# \xC3\x28\n", "1:3: invalid UTF-8 in a comment: a cut-off character"},
      {"an overlong encoding", "a = \"\xC0\xAF\"\n", "1:6: invalid UTF-8 in a string: the byte 0xC0 starts no"},
      {"an encoded surrogate", "a = \"\xED\xA0\x80\"\n", "1:6: invalid UTF-8 in a string: not the encoding of"},
      // Strings.
      {"unclosed string", "a = \"x\nb = 1\n", "1:7: a string without its closing quote on its line"},
      {"unclosed multi-line string", "a = '''x\n", "1:5: a multi-line string without its closing '''"},
      {"an unknown escape", "a = \"\\x41\"\n", "1:6: unknown escape \\x"},
      {"a short unicode escape", "a = \"\\u12\"\n", "1:6: \\u takes 4 hex digits"},
      {"an escaped surrogate", "a = \"\\uD800\"\n", "1:6: \\u escape of U+D800, which is not a character"},
      {"beyond Unicode", "a = \"\\U00110000\"\n", "1:6: \\U escape of U+110000, which is not a character"},
      {"a backslash and blanks before a character", "a = \"\"\"x\\  y\"\"\"\n", "1:9: unknown escape \\a space"},
      {"six quotes closing a multi-line string", "a = \"\"\"x\"\"\"\"\"\"\n", "1:14: more than two double quotes"},
      // Numbers.
      {"a leading zero", "a = 01\n", "1:5: a number with a leading zero"},
      {"a leading zero in a float", "a = 00.5\n", "1:5: a number with a leading zero"},
      {"an underscore at the end", "a = 1_\n", "1:6: an underscore in a number stands between two digits"},
      {"two underscores", "a = 1__2\n", "1:6: an underscore in a number stands between two digits"},
      {"a sign on hex", "a = +0x1\n", "1:5: a sign before a hexadecimal, octal or binary integer"},
      {"upper-case base prefix", "a = 0X1\n", "1:6: expected the end of the number, found 'X'"},
      {"an octal digit out of base", "a = 0o8\n", "1:5: 0o without digits"},
      {"decimal beyond 64 bits", "a = 9223372036854775808\n", "1:5: 9223372036854775808 is beyond the 64-bit"},
      {"negative beyond 64 bits", "a = -9223372036854775809\n", "1:5: -9223372036854775809 is beyond the 64-bit"},
      {"hex beyond 64 signed bits", "a = 0x8000000000000000\n", "1:5: 0x8000000000000000 is beyond the 64-bit"},
      {"hex beyond 64 bits with underscores", "a = 0x7FFF_FFFF_FFFF_FFFF_F\n",
       "1:5: 0x7FFF_FFFF_FFFF_FFFF_F is beyond the 64-bit"},
      {"binary beyond 64 signed bits", "a = 0b1" + std::string(63, '0') + "\n", "1:5: 0b10000"},
      {"hex beyond 64 bits, then a stray character", "a = 0x10000000000000000z\n",
       "1:24: expected the end of the number, found 'z'"},
      {"an underscore ending a hex number", "a = 0xFF_\n", "1:9: an underscore in a number stands between two digits"},
      {"an underscore after 0x", "a = 0x_1\n", "1:5: 0x without digits"},
      {"a binary digit out of base", "a = 0b012\n", "1:9: expected the end of the number, found '2'"},
      {"a float without fraction digits", "a = 1.\n", "1:5: a fraction without digits"},
      {"a float without an integer part", "a = .5\n", "1:5: expected a value, found '.'"},
      {"a float without exponent digits", "a = 1e\n", "1:5: an exponent without digits"},
      {"a float beyond binary64", "a = 1e309\n", "1:5: 1e309 is beyond the range of a 64-bit floating-point"},
      {"infinity spelt out", "a = infinity\n", "1:8: expected the end of the number, found 'i'"},
      {"a capital boolean", "a = True\n", "1:5: expected a value, found 'T'"},
      // Dates and times.
      {"a day past the month", "a = 2001-02-29\n", "1:5: 2001-02-29 is no date"},
      {"month 13", "a = 2001-13-01\n", "1:5: 2001-13-01 is no date"},
      {"hour 24", "a = 24:00:00\n", "1:5: 24:00:00 is no time of day"},
      {"no seconds", "a = 07:32\n", "1:5: a time is written HH:MM:SS (the seconds may not be left out)"},
      {"an offset on a time alone", "a = 07:32:00Z\n", "1:13: expected the end of the date or time, found 'Z'"},
      {"a short offset", "a = 1979-05-27T07:32:00+07\n", "1:5: a time offset is written Z, +HH:MM or -HH:MM"},
      {"a one-digit day", "a = 1979-05-7\n", "1:5: a date is written YYYY-MM-DD"},
      // Arrays and inline tables.
      {"an unclosed array", "a = [1, 2\n", "2:1: expected ',' or ']' in the array, found the end of the file"},
      {"a comma first in an array", "a = [,]\n", "1:6: expected a value, found ','"},
      {"an inline table over lines", "a = {b = 1,\nc = 2}\n", "1:12: an inline table continues past the end"},
      {"a trailing comma in an inline table", "a = {b = 1,}\n", "1:12: a comma before '}' in an inline table"},
      {"a key twice in an inline table", "a = {b = 1, b = 2}\n", "1:13: b: defined twice"},
      {"nested too deep", "a = " + std::string(101, '[') + std::string(101, ']') + "\n",
       "1:105: arrays and inline tables nested more than 100 deep"},
      // Defining and extending tables.
      {"a key twice", "a = 1\na = 2\n", "2:1: a: defined twice (first defined at line 1)"},
      {"a key twice under a header", "[t]\na = 1\na = 2\n", "3:1: t.a: defined twice (first defined at line 2)"},
      {"a table twice", "[t]\n[t]\n", "2:2: t: table defined twice (first defined at line 1)"},
      {"a header over a value", "a = 1\n[a]\n", "2:2: a: already defined as an integer"},
      {"a header through a value", "a = 1\n[a.b]\n", "2:2: a: already defined as an integer, not a table"},
      {"a header over dotted keys", "[f]\na.b = 1\n[f.a]\n", "3:4: f.a: table already defined by dotted keys"},
      {"dotted keys into a header's table", "[a.b]\nc = 1\n[a]\nb.d = 2\n",
       "4:1: a.b: a table defined by a header cannot be added to by a dotted key"},
      {"a header over a table a dotted key put a value in", "[a.b.c]\n[a]\nb.d = 1\n[a.b]\n",
       "4:4: a.b: table already defined by dotted keys"},
      {"dotted keys through a defined table", "[a.b.c]\n[a]\nb.c.t = 1\n",
       "3:3: a.b.c: a table defined by a header cannot be added to"},
      {"a header into an inline table", "a = {b = 1}\n[a.c]\n", "2:2: a: already defined as an inline table"},
      {"dotted keys into an inline table", "a = {b = 1}\na.c = 2\n", "2:1: a: an inline table cannot be added to"},
      {"an inline table extended inside itself", "a = {b = {c = 1}, b.d = 2}\n",
       "1:19: b: an inline table cannot be added to"},
      {"[[header]] over a table", "[a]\n[[a]]\n", "2:3: a: already defined as a table"},
      {"[[header]] over an array value", "a = []\n[[a]]\n", "2:3: a: an array given as a value cannot take"},
      {"a header through an array value", "a = [{}]\n[a.b]\n", "2:2: a: an array given as a value cannot take"},
      {"a table header over an array of tables", "[[a]]\n[a]\n", "2:2: a: already defined as an array"},
      {"an unclosed header", "[a\n", "1:3: expected ']' to close the table header, found the end of the line"},
      {"a space inside [[", "[ [a]]\n", "1:3: expected a key, found '['"},
      {"a key of 65 parts", "  " + Parts(65) + " = 1\n", "1:3: a key of more than 64 parts"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.why);
    try {
      // Each row gets a new document, so nothing left from a refused text can reach the next one.
      TomlDocument document;
      (void)document.Parse(c.text, "t.toml");
      // Reached only when Parse returns, which means that the text was accepted.
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError &error) {
      const std::string what = error.What();
      // The 7 is the length of "t.toml:", so just the beginning of the message is compared. That
      // lets the binary row stop at "1:5: 0b10000" instead of giving all 64 digits. A message
      // shorter than expected is no problem for substr, which returns what there is, and the
      // comparison then fails with the full text shown.
      EXPECT_EQ(what.substr(0, 7 + c.error.size()), "t.toml:" + c.error) << what;
    }
  }
}

// A table header is placed by the line count kept while reading: every
// kind of line end before it counts, in multi-line strings and arrays too.
TEST(TomlDocument, PlacesHeadersAfterEveryKindOfLineEnd) {
  const std::string text =
      "a = 1\r\n"
      "b = \"\"\"\none\r\ntwo \\\n   \n  three\"\"\"\n"
      "c = '''\r\nfour\r\n'''\n"
      "d = [\n  1, # one\r\n  2,\n]\n"
      "# \xC3\xA9 a comment\n"
      "\n"
      "  [t]\n"
      "[[u]]\r\n"
      "e = { f = 1 }\n"
      "[[u]]\n";
  // The document has to outlive root and the nodes reached through it, which are held by reference
  // until the end of the test.
  TomlDocument document;
  const TomlTable &root = document.Parse(text, "t.toml");
  const auto place = [](const TomlNode &node) {
    const TomlPosition where = node.Where();
    // The same place is worked out a second way, from the node's offset in the source. The two
    // must agree, so a wrong running count is caught here as well as by the literal places below.
    const TomlPosition scanned = node.Source().PositionOf(node.Offset());
    EXPECT_EQ(where.line, scanned.line);
    EXPECT_EQ(where.column, scanned.column);
    return std::to_string(where.line) + ":" + std::to_string(where.column);
  };
  EXPECT_EQ(place(*root.Get("t")), "16:3");
  const TomlArray &u = *root.Get("u")->AsArray();
  EXPECT_EQ(place(u[0]), "17:1");
  EXPECT_EQ(place(*u[0].AsTable()->Get("e")), "18:5");
  EXPECT_EQ(place(u[1]), "19:1");
}

// What TOML 1.0 allows in extending tables: a header for a table only named
// before, a sub-table under dotted keys' table, a dotted key into a table
// only named before (which a header may still define), and a header after
// its sub-tables.
TEST(TomlDocument, ExtendsTablesAsTomlAllows) {
  // The third and fourth texts have close relatives among the refused ones. After [a.b.c] and [a],
  // the key b.d puts a value straight into a.b, and a later [a.b] is refused; b.b.d only passes
  // through a.b, so [a.b] may still define it. The byte order mark is a literal of its own because
  // a hex escape takes in as many hex digits as follow, and the "a" of the key would become part
  // of it. The empty text and the comment without a line feed check the end of the file.
  for (const std::string &text : std::initializer_list<std::string>{
           "[a.b]\n[a]\nc = 1\n",
           "[fruit]\napple.color = 'red'\n[fruit.apple.texture]\nsmooth = true\n",
           "[a.b.c]\n[a]\nb.d = 1\n",
           "[a.b.c]\n[a]\nb.b.d = 1\n[a.b]\n",
           "[[a]]\n[a.b]\n[[a]]\n[a.b]\n",
           "a.b = 1\na.c = 2\n",
           "t = {a.b = 1, a.c = 2}\n",
           "\xEF\xBB\xBF" "a = 1\n",
           "",
           "# only a comment",
           Parts(64) + " = 1\n",
       }) {
    SCOPED_TRACE(text);
    TomlDocument document;
    // Only acceptance is checked here; the shape of the resulting tree is the business of
    // KeepsKeysTablesAndPlaces.
    EXPECT_NO_THROW((void)document.Parse(text, "t.toml"));
  }
}

// A table of many keys finds each of them, and a key given twice among
// many is still refused.
TEST(TomlDocument, ManyKeys) {
  std::string text;
  // Each value equals the number in its key, k0 = 0 to k499 = 499, so a lookup that lands on
  // another key's node gives a wrong number.
  for (int i = 0; i < 500; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  TomlDocument document;
  const TomlTable &root = document.Parse(text, "t.toml");
  ASSERT_EQ(root.Size(), 500u);
  for (int i = 0; i < 500; ++i) {
    const TomlNode *node = root.Get("k" + std::to_string(i));
    // This has to be an assertion that stops the test, since the next line dereferences the node.
    ASSERT_NE(node, nullptr) << i;
    EXPECT_EQ(*node->AsInteger(), i);
  }
  // The first key past the end: a missing key gives null, not an error.
  EXPECT_EQ(root.Get("k500"), nullptr);
  // A second document keeps the first one, which root points into, out of the failing parse. The
  // repeated k321 is refused for its key alone, whatever its value.
  TomlDocument again;
  EXPECT_THROW((void)again.Parse(text + "k321 = 1\n", "t.toml"), ScenarioError);
}

}  // namespace
}  // namespace quorvel::emu::scenario_file
