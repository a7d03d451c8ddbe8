// The debug-message formatter of the status-code router.
#include "QuorvelEmu/MessageFormat.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "Memory/SafeMemory.h"
#include "QuorvelEmu/Report.h"

namespace quorvel::emu {
namespace {

// Shown for a string or GUID argument whose address is zero, before any read is tried.
constexpr const char *kNullText = "<null>";
constexpr const char *kMissingArgument = "<missing argument>";
constexpr size_t kPointerDigits = 16;

// One parsed directive. A width of zero means no padding. An absent precision differs from a
// precision of zero: the first leaves a string whole, the second cuts it to nothing.
struct Directive {
  bool left = false;
  bool zero = false;
  size_t width = 0;
  std::optional<size_t> precision;
  bool wide = false;  // 'l' or 'L': a 64-bit value
};

std::string BadPointer(uint64_t address) {
  return fmt::format("<bad pointer 0x{:X}>", address);
}

// Pads text to the directive's width; zero padding goes after a sign.
std::string Pad(std::string text, const Directive &d, bool numeric) {
  // Width is a minimum, so longer text passes uncut. The early return also keeps the unsigned
  // subtraction below from wrapping.
  if (text.size() >= d.width) return text;
  size_t fill = d.width - text.size();
  if (d.left) return text + std::string(fill, ' ');
  // A precision turns zero fill off: 5 under "%08.3d" becomes "005" and then gets five spaces.
  // Without one, -42 under "%06d" gives "-00042".
  if (d.zero && numeric && !d.precision) {
    size_t sign = (!text.empty() && text[0] == '-') ? 1 : 0;
    return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
  }
  return std::string(fill, ' ') + text;
}

// Applies a precision (minimum digit count) to a digit string.
std::string Digits(std::string digits, const Directive &d) {
  // Takes digits without a sign, so a minus never counts towards the precision. It only adds
  // zeros, so the value 0 with precision 0 still prints "0".
  if (d.precision && digits.size() < *d.precision) digits.insert(0, *d.precision - digits.size(), '0');
  return digits;
}

std::string CutToPrecision(std::string text, const Directive &d) {
  if (d.precision && text.size() > *d.precision) text.resize(*d.precision);
  return text;
}

std::string AsciiArgument(uint64_t address, const Directive &d) {
  if (address == 0) return kNullText;
  // The precision is applied after the read, so it shortens neither the null text nor the
  // bad-pointer text.
  auto text = SafeReadAscii(address, kMaxFormattedStringChars);
  if (!text) return BadPointer(address);
  return CutToPrecision(std::move(*text), d);
}

std::string Ucs2Argument(uint64_t address, const Directive &d) {
  if (address == 0) return kNullText;
  auto text = SafeReadUcs2(address, kMaxFormattedStringChars);
  if (!text) return BadPointer(address);
  // The cut comes before the conversion, so the precision counts UCS-2 characters and cannot split
  // a multi-byte UTF-8 sequence.
  if (d.precision && text->size() > *d.precision) text->resize(*d.precision);
  return Ucs2ToUtf8(*text);
}

std::string GuidArgument(uint64_t address) {
  if (address == 0) return kNullText;
  auto guid = SafeReadValue<EFI_GUID>(address);
  if (!guid) return BadPointer(address);
  return GuidToString(*guid);
}

}  // namespace

ArgumentSlots SlotsInMemory(uint64_t address) {
  return [address](size_t index) -> std::optional<uint64_t> {
    // With no argument list at all, each directive that needs a slot reports it as missing.
    if (address == 0) return std::nullopt;
    // Slots are 8 bytes apart, so index 3 of a list at 0x1000 is read at 0x1018. The read happens
    // when the slot is asked for, so the memory must still hold the arguments then.
    return SafeReadValue<uint64_t>(address + 8 * index);
  };
}

ArgumentSlots SlotsFromValues(std::vector<uint64_t> values) {
  // The function owns the values and may outlive the caller's vector.
  return [values = std::move(values)](size_t index) -> std::optional<uint64_t> {
    if (index >= values.size()) return std::nullopt;
    return values[index];
  };
}

std::string FormatDebugMessage(std::string_view format, const ArgumentSlots &slots) {
  std::string out;
  size_t next_slot = 0;
  // Slots are consumed strictly left to right, a '*' width before the value it applies to: "%*d"
  // with slots 6 and 42 gives 42 in six columns.
  auto take = [&]() { return slots(next_slot++); };

  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The start is kept so that a directive that is unknown or cut short can be copied out as
    // written.
    size_t start = i++;
    Directive d;
    // Flags may repeat and come in either order. Left wins over zero because Pad tests it first.
    while (i < format.size() && (format[i] == '-' || format[i] == '0')) {
      (format[i] == '-' ? d.left : d.zero) = true;
      ++i;
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      auto width = take();
      if (!width) {
        out += kMissingArgument;
        continue;
      }
      // The slot holds an int; a negative one left-justifies. Like a width
      // of digits it is capped, so a stray slot cannot make a huge line.
      int64_t signed_width = static_cast<int32_t>(*width);
      // Slot 0xFFFFFFF8 reads as -8 and becomes a left-justified width of 8. The 64-bit variable
      // lets even the smallest int be negated without overflow.
      if (signed_width < 0) {
        d.left = true;
        signed_width = -signed_width;
      }
      d.width = std::min(static_cast<size_t>(signed_width), kMaxFormattedStringChars);
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        d.width = d.width * 10 + static_cast<size_t>(format[i] - '0');
        // Capping after each digit keeps the next multiplication small, however many digits
        // follow.
        if (d.width > kMaxFormattedStringChars) d.width = kMaxFormattedStringChars;
        ++i;
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      size_t precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        precision = precision * 10 + static_cast<size_t>(format[i] - '0');
        if (precision > kMaxFormattedStringChars) precision = kMaxFormattedStringChars;
        ++i;
      }
      // A '.' without digits sets a precision of zero.
      d.precision = precision;
    }
    while (i < format.size() && (format[i] == 'l' || format[i] == 'L')) {
      d.wide = true;
      ++i;
    }
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    char conversion = format[i++];
    if (conversion == '%') {
      out.push_back('%');
      continue;
    }
    bool known = std::string_view("asSdiuxXpgrc").find(conversion) != std::string_view::npos;
    // An unknown conversion is echoed without taking a slot for its value, so "%q %d" with the
    // slot 7 prints "%q 7".
    if (!known) {
      out.append(format.substr(start, i - start));
      continue;
    }
    auto slot = take();
    if (!slot) {
      out += kMissingArgument;
      continue;
    }
    uint64_t value = *slot;
    switch (conversion) {
      case 'a':
        out += Pad(AsciiArgument(value, d), d, false);
        break;
      case 's':
      case 'S':
        out += Pad(Ucs2Argument(value, d), d, false);
        break;
      case 'd':
      case 'i': {
        // Without 'l' only the low 32 bits count: slot 0xFFFFFFFF prints as -1 for "%d" and as
        // 4294967295 for "%ld".
        int64_t number = d.wide ? static_cast<int64_t>(value) : static_cast<int32_t>(value);
        // The negation is done unsigned, since negating the smallest 64-bit value as signed would
        // overflow.
        uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
        std::string text = Digits(fmt::format("{}", magnitude), d);
        if (number < 0) text.insert(0, 1, '-');
        out += Pad(std::move(text), d, true);
        break;
      }
      case 'u':
        out += Pad(Digits(fmt::format("{}", d.wide ? value : static_cast<uint32_t>(value)), d), d, true);
        break;
      case 'x':
        out += Pad(Digits(fmt::format("{:x}", d.wide ? value : static_cast<uint32_t>(value)), d), d, true);
        break;
      case 'X':
        out += Pad(Digits(fmt::format("{:X}", d.wide ? value : static_cast<uint32_t>(value)), d), d, true);
        break;
      case 'p':
        // Pointers use the whole slot with or without 'l', and have 16 digits before any width
        // applies.
        out += Pad(fmt::format("{:0{}X}", value, kPointerDigits), d, true);
        break;
      case 'g':
        out += Pad(GuidArgument(value), d, false);
        break;
      case 'r':
        out += Pad(StatusName(value), d, false);
        break;
      case 'c': {
        std::string text;
        AppendUtf8(text, static_cast<char16_t>(value & 0xFFFF));
        out += Pad(std::move(text), d, false);
        break;
      }
    }
  }
  return out;
}

}  // namespace quorvel::emu
