// The message numbers the controls and the controller speak, and the skin's colours: the same
// in every edition.
#pragma once

#include <cstdint>

namespace brimvale::ui {

// Message numbers (as the controls and the controller know them).
inline constexpr uint32_t kWmUser = 0x0400;
inline constexpr uint32_t kWmCommand = 0x0111;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kPbmSetRange = kWmUser + 1;
inline constexpr uint32_t kPbmSetPos = kWmUser + 2;
inline constexpr uint32_t kPbmSetStep = kWmUser + 4;
inline constexpr uint32_t kPbmStepIt = kWmUser + 5;
inline constexpr uint32_t kPbmSetRange32 = kWmUser + 6;
inline constexpr uint32_t kPbmSetMarquee = kWmUser + 10;

struct Rgb {
  uint8_t r, g, b;
};

inline constexpr Rgb kBackgroundColour{11, 6, 4};        // the background brush
inline constexpr Rgb kFrameColour{109, 103, 73};         // framed panels' line
inline constexpr Rgb kLabelColour{50, 28, 19};           // the version label's brush
inline constexpr Rgb kPanelTextColour{255, 204, 0};      // progress panel text
inline constexpr Rgb kPercentTextColour{214, 176, 117};  // progress bar percentage
inline constexpr Rgb kLabelTextColour{192, 192, 192};

}  // namespace brimvale::ui
