// A printer's Capabilities record from its driver's raw answers (DeviceCapabilitiesW and
// the default DEVMODE): pure functions, so every table of the driver can be tested with
// recorded bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printer/winspool/api.h"
#include "protocol/messages.h"

namespace larkspire::printer::winspool {

// The record the driver's answers give; never fails (no answer gives the empty record).
protocol::Capabilities BuildCapabilities(const RawCaps& raw);

// Strings from fixed slots of `width` UTF-16 units, each up to its first NUL.
std::vector<std::string> utf16Fixed(std::string_view buf, int count, size_t width);

// The entries that are not blank, without repeats, in order and untrimmed.
std::vector<std::string> dedupe(const std::vector<std::string>& list);

struct DevModeFields {
  uint32_t Fields = 0;  // dmFields
  int16_t Color = 0;    // dmColor
  bool Readable = false;
};
// The two DEVMODEW fields the capabilities fall back on; unreadable when too short.
DevModeFields ParseDevMode(std::string_view devmode);

// The bytes of the DEVMODEW at `at` (its dmSize + dmDriverExtra) when they lie wholly
// inside `buf`, the spooler's answer that holds it; empty otherwise: a driver's sizes are
// not to be trusted beyond the buffer.
std::string_view DevModeIn(std::span<const std::byte> buf, const std::byte* at);

}  // namespace larkspire::printer::winspool
