// Angle constants and conversions shared by the terrain algorithms. The
// constants are the doubles the algorithms are defined with: changing one in
// its last digit changes results in their last bits.
#pragma once

namespace velmora::core {

inline constexpr double kDegreesPerRadian = 57.29577951308232;     // the double nearest 180 / pi
inline constexpr double kRadiansPerDegree = 0.017453292519943295;  // the double nearest pi / 180
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kTwoPi = 6.283185307179586;

// An angle from atan2 moved into [0, 2 pi) by adding a full turn when
// negative; -0.0 is not negative and stays -0.0.
inline double full_turn(double angle) noexcept { return angle < 0.0 ? angle + kTwoPi : angle; }

}  // namespace velmora::core
